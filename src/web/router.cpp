/*
 * Answers each request from a table of routes that is searched in registration order. The
 * constructor fills the list of stages, and registration copies that list into each route's own
 * chain with the handler at its end. Dispatch then tries an exact match, the trailing-slash
 * redirect and the 404 reply, in that order. Matching compares method and path byte for byte, with
 * no patterns or parameters.
 */
#include "web/router.hpp"

#include <fmt/format.h>

#include "log/mode.hpp"
#include "log/request_line.hpp"
#include "log/startup.hpp"
#include "web/redirect.hpp"
#include "web/stages.hpp"

namespace tally::web {

Router::Router() {
  log::print_startup_warnings();
  // The log stage goes first so that it wraps the recovery stage: a handler's fault has already
  // become status 500 when the log line is written.
  stages_.push_back(request_log_stage(log::decide_colour()));
  stages_.push_back(fault_recovery_stage());
}

void Router::handle(std::string method, std::string path, HandlerFunc handler,
                    std::string_view handler_name) {
  Chain chain = stages_;
  chain.push_back(std::move(handler));
  if (log::debug_enabled()) {
    // Must come before the push below, which moves method and path away. The size counts the
    // handler too, so it is 3 with the two stages.
    log::debug(log::route_line(method, path, handler_name, chain.size()));
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(chain)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    // With a duplicate registration the earlier route wins.
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

bool Router::method_has_routes(std::string_view method) const {
  for (const Route& route : routes_) {
    if (route.method == method) return true;
  }
  return false;
}

void Router::dispatch(http::Request& request, http::ReplyTransport& transport) const {
  Context ctx(request, transport);
  if (const Route* route = find(request.method, request.path)) {
    // The context gets a pointer into routes_, so a route added during a dispatch could reallocate
    // the vector and leave it dangling.
    ctx.set_chain(&route->chain);
    ctx.next();
    // Covers a handler that set a status but wrote no body.
    ctx.reply().send_header_now();
    return;
  }
  if (method_has_routes(request.method) && redirected(ctx)) return;
  serve_unmatched(ctx);
}

// The redirect answers on its own: no stage runs and no request log line is written.
bool Router::redirected(Context& ctx) const {
  const http::Request& request = ctx.request();
  auto has_route = [&](std::string_view path) { return find(request.method, path) != nullptr; };
  if (!redirect_applies(request.method, request.path, has_route)) return false;

  Redirect r = make_redirect(request.method, request.path, request.query,
                             request.headers.get("X-Forwarded-Prefix"), request.scheme_host);
  log::debug(fmt::format("redirecting request {}: {} --> {}", r.status, r.new_path, r.target));
  ReplyWriter& reply = ctx.reply();
  reply.header().set("Location", r.location);
  if (!r.content_type.empty()) reply.header().set("Content-Type", r.content_type);
  reply.set_status(r.status);
  if (r.body.empty()) {
    reply.send_header_now();
  } else {
    (void)reply.write_body(r.body);
  }
  return true;
}

// The status is set before the stages run so that the request log line shows 404.
void Router::serve_unmatched(Context& ctx) const {
  ctx.set_chain(&stages_);
  ctx.reply().set_status(404);
  ctx.next();
  ReplyWriter& reply = ctx.reply();
  if (reply.header_sent() || reply.status() != 404) {
    reply.send_header_now();
    return;
  }
  reply.header().set("Content-Type", "text/plain");
  auto written = reply.write_body("404 page not found");
  if (!written) {
    log::debug(
        fmt::format("cannot write message to writer during serve error: {}", written.error()));
  }
}

}  // namespace tally::web
