#pragma once
#include "web/router.hpp"

namespace tally::api {

// Registers the five routes in their fixed order.
void register_routes(web::Router& front);

}  // namespace tally::api
