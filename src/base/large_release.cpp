/*
 * Keeps one flag per thread, so no lock is needed; repeated notes collapse into one.
 */
#include "base/large_release.hpp"

#include <utility>

namespace tally {
namespace {

thread_local bool released_large = false;

}  // namespace

void note_large_release() { released_large = true; }

bool take_large_release() { return std::exchange(released_large, false); }

}  // namespace tally
