#pragma once
// The HTTP front: the pipeline stages, the route table and dispatch. Routes and stages
// are registered before serving starts and only read afterwards, so dispatch needs no
// lock. The router knows no server: whoever serves it must outlive every dispatch.
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "web/context.hpp"

namespace tally::web {

class Router {
 public:
  // Prints the start-up warnings (debug mode), then builds and attaches the request log
  // stage (deciding its colour flag once, here) and the fault recovery stage.
  Router();

  // Registers a route whose chain is the stages followed by handler; prints its route
  // line in debug mode. handler_name is the qualified name that line shows.
  void handle(std::string method, std::string path, HandlerFunc handler,
              std::string_view handler_name);

  // Dispatches one request: the matching route's chain, the trailing-slash redirect, or
  // the 404 reply after the two stages.
  void dispatch(http::Request& request, http::ReplyTransport& transport) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Chain chain;
  };

  const Route* find(std::string_view method, std::string_view path) const;
  bool method_has_routes(std::string_view method) const;
  bool redirected(Context& ctx) const;
  void serve_unmatched(Context& ctx) const;

  Chain stages_;
  std::vector<Route> routes_;
};

}  // namespace tally::web
