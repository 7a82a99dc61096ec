// Must not compile: the api module does not link the server, so none of the server's
// headers resolve for it. tests/CMakeLists.txt builds this as tally_api code and expects
// the include itself to fail.
#include "server/server.hpp"
