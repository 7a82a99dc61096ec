#pragma once
// The system's text for an errno value.
#include <string>

namespace tally {

// The C library's message for err, as it words it ("Broken pipe"), or "unknown error".
// Thread-safe (strerror_r), unlike strerror. Callers that print it choose its case.
std::string errno_text(int err);
// The same message with its first letter in lower case ("broken pipe", "remote I/O
// error"), for a text that goes on after a colon: the console lines and the socket errors
// a handler sees quote a system call's failure so.
std::string errno_text_uncapitalised(int err);

}  // namespace tally
