#pragma once
// Every end-to-end test program enters a network namespace of its own before its first
// test (a global test environment in private_network.cpp does it), so the tallyd it
// starts has 127.0.0.1:8080 to itself whatever else runs on the machine: as root through
// a new network namespace, otherwise through a new user namespace that maps only our own
// uid and gid. Loopback is brought up in it. TALLY_E2E_SHARED_NETWORK set in the
// environment keeps the machine's network (to watch a test's tallyd from outside, say).
//
// The file is built into every end-to-end program as an object of its own (see
// tests/CMakeLists.txt): from a static library the linker would leave it out of a
// program that calls none of its functions, and the environment would never run.
#include <string>

namespace tally::testing {

// "" when the process has its own network, else why it does not (it then shares the
// machine's).
const std::string& private_network_failure();

// For a test that listens on 127.0.0.1:port. In a private network it does nothing. In
// the machine's network it fails the test at once, naming the port and what to do,
// when another program listens there. Call it from SetUp: a fatal failure there keeps
// the test body from running.
void require_port(int port);

}  // namespace tally::testing
