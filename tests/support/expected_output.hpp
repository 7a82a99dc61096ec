#pragma once
// Bytes that tests at more than one level compare exactly: kept once here, so that a
// change to them is made in one place and every test that shows them follows.
#include <string_view>

namespace tally::testing {

// The warning debug mode prints at start-up, with the blank line that ends it.
inline constexpr std::string_view debug_mode_warning =
    "[TALLY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
    "production.\n"
    " - using env:\texport TALLY_MODE=release\n"
    " - using code:\ttally::log::set_mode(tally::log::Mode::release)\n"
    "\n";

// The listing of two tasks as the service lays it out: tid 7 "Sweep <hall> & stairs"
// worth 5, its <, > and & escaped, then tid 8 "Dust" worth 2. The writer's test makes it
// from records, the routes' test from rows.
inline constexpr std::string_view two_tasks_listing =
    "{\n"
    "    \"tasks\": [\n"
    "        {\n"
    "            \"tid\": 7,\n"
    "            \"name\": \"Sweep \\u003chall\\u003e \\u0026 stairs\",\n"
    "            \"points\": 5\n"
    "        },\n"
    "        {\n"
    "            \"tid\": 8,\n"
    "            \"name\": \"Dust\",\n"
    "            \"points\": 2\n"
    "        }\n"
    "    ]\n"
    "}";

}  // namespace tally::testing
