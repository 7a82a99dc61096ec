#pragma once
// A per-thread note that the request just served gave back a large buffer. The code that
// frees it (bind and render) and the code that can ask the allocator to return memory to
// the system (the connection, between requests) live in different layers; this note is
// how the first tells the second, without either knowing the other.

namespace tally {

// Records, for this thread, that a buffer of more than a mebibyte was given back.
void note_large_release();

// True when note_large_release() was called on this thread since the last call; clears
// the note.
bool take_large_release();

}  // namespace tally
