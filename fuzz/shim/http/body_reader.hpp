#pragma once
// Stand-in for the body reader's header while http/request.hpp still includes it: the
// real one uses std::expected, which clang 14 cannot compile against libstdc++ 12. The
// head parser needs only the name of the class. fuzz/CMakeLists.txt puts this directory
// on the include path only while request.hpp has that include.
#ifndef TALLY_FUZZ_NO_EXPECTED
#error "the body_reader stand-in is for the clang fuzz build only"
#endif

namespace tally::http {
class BodyReader;
}
