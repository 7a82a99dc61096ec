// Must not compile: the pool is the store's own, and the api module reaches the store
// only through its public headers. tests/CMakeLists.txt builds this as tally_api code and
// expects the include itself to fail.
#include "store/pool.hpp"
