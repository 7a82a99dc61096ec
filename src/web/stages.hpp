#pragma once
// The two stages that run in front of every handler.
#include "web/context.hpp"

namespace tally::web {

// Notes the start time, runs the rest of the chain, then writes the request log line
// to standard output in one write. Never changes the reply.
HandlerFunc request_log_stage(bool colour);

// Runs the rest of the chain under a guard: a failure raised below becomes a fault
// report on standard error and, unless the client has gone, an empty 500 reply.
HandlerFunc fault_recovery_stage();

}  // namespace tally::web
