#pragma once
// A count of the bytes the parsers examine, compiled in only for the fuzz targets that
// check that parsing costs time linear in the input however it is split across reads.
// Elsewhere TALLY_COUNT_WORK expands to nothing and its argument is not evaluated.
#ifdef TALLY_FUZZ_COST
#include <cstddef>

namespace tally::http::work {
// Bytes examined since the fuzz target last set it to zero. One thread only.
inline std::size_t bytes_examined = 0;
}  // namespace tally::http::work

#define TALLY_COUNT_WORK(n) (::tally::http::work::bytes_examined += (n))
#else
#define TALLY_COUNT_WORK(n) ((void)0)
#endif
