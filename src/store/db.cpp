#include "store/store.hpp"

namespace tally::store {

Handle* db = nullptr;

// The handle lives as long as the process; it is never closed, so it is never freed.
void init() { db = new Handle(database_path); }

}  // namespace tally::store
