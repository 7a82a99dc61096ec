#pragma once
// Orders this process's writers to one database file: one insert steps at a time, in
// the order the writers arrived. Without it, concurrent writers meet SQLite's file lock
// and back off in the busy wait, which under 64 concurrent writers both lowered
// throughput and let some inserts run out of the busy time-out while the disk was idle.
// Each wait here is bounded by the same time-out, and suspends a request's fiber
// instead of holding its thread (base/suspend.hpp).
#include "base/suspend.hpp"

namespace tally::store {

// A gate of one place: enter(deadline) waits for this writer's turn (true when it is
// ours, call leave() after; false when the deadline passed first, and the writer is then
// out of the queue), leave() gives the turn straight to the writer who waited longest,
// and waiting() counts the writers waiting now (for tests and measurements).
//
// The turn goes straight to the next writer, waking that one thread or fiber only.
// The queue used to wake every waiter at each hand-off, because handing the turn
// straight on let inserts hold the file's write lock back to back, and readers in
// rollback-journal mode then starved past the busy time-out in SQLite's own busy
// handler, whose sleeps grow to 100 ms (bench/soak.sh at 256 connections: 13 replies
// of 500 or 304, slowest 8.9 s). Readers now wait in our own busy wait, whose pauses
// stop at 10 ms, so they find the gaps between writers: the same soak in rollback
// mode on 4 cores gave 0 replies other than 200 of 9,034, slowest 2.8 s (5.0 s with
// the old queue). And waking every waiter is what cost 64 writers most of the rate
// of 8: POST /completeTask at 64 connections went from 1,800-2,200/s to 8,100/s.
struct WriterQueue : FifoGate {
  WriterQueue() : FifoGate(1) {}
};

// A turn held for the scope that took it: take(queue, deadline) as enter() above.
using WriterTurn = GatePlace;

}  // namespace tally::store
