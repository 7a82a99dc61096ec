#pragma once
// The real binaries of this build, and tallyd started on 127.0.0.1:8080.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace tally::testing {

// The paths of the tallyd and tally-admin this build made.
extern const std::string tallyd_program;
extern const std::string admin_program;

// tallyd run in dir, with TALLY_MODE set to mode (nullopt: not set at all).
ChildOptions tallyd_options(const std::string& dir,
                            std::optional<std::string> mode = std::string("release"));

// What each open descriptor of pid points at ("socket:[123]", a path, ...); none when
// /proc cannot tell.
std::vector<std::string> fd_targets(pid_t pid);

// True when pid holds the socket listening on 127.0.0.1:8080.
bool listens_on_port(pid_t pid);

// Starts the child options describe and waits until this very process listens on
// 127.0.0.1:8080, so that a test never talks to a tallyd somebody else runs there. While
// another program holds the port it waits for it, up to a minute. nullptr when it never
// came to listen, at once when the child exits while the port is free.
std::unique_ptr<Child> start_listening(const ChildOptions& options);

}  // namespace tally::testing
