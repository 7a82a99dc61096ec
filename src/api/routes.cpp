/*
 * Ties each method and path to its handler on the router it is given, along with the handler's
 * qualified name as text. No handler runs during registration.
 */
#include "api/routes.hpp"

#include "api/history.hpp"
#include "api/login.hpp"
#include "api/tasks.hpp"

namespace tally::api {

void register_routes(web::Router& front) {
  front.handle("POST", "/login", login, "tally::api::login");
  front.handle("POST", "/completeTask", completeTask, "tally::api::completeTask");
  front.handle("POST", "/addTask", addTask, "tally::api::addTask");
  front.handle("GET", "/getTasks", getTasks, "tally::api::getTasks");
  front.handle("GET", "/getHistory", getHistory, "tally::api::getHistory");
}

}  // namespace tally::api
