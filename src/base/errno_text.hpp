#pragma once
// The system's text for an errno value.
#include <string>

namespace tally {

// The C library's message for err, as it words it ("Broken pipe"), or "unknown error".
// Thread-safe (strerror_r), unlike strerror. Callers that print it choose its case.
std::string errno_text(int err);

// The same message lower-cased ("broken pipe"), the case of the console and log lines
// that quote a system call's failure after a colon.
std::string lower_errno_text(int err);

}  // namespace tally
