/*
 * Runs a request's handlers in order and keeps the reply's header ahead of its body. A handler may
 * call next() itself to run the rest of the chain before finishing its own work; nested calls
 * share one position, so the outer loop does not repeat them. Stopping moves that position beyond
 * any chain.
 */
#include "web/context.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "log/mode.hpp"

namespace tally::web {

void ReplyWriter::set_status(int code) {
  if (code <= 0 || code == status_) return;
  if (header_sent()) {
    log::debug(fmt::format(
        "[WARNING] Headers were already written. Wanted to override status code {} with {}",
        status_, code));
    return;
  }
  status_ = code;
}

void ReplyWriter::send_header_now() {
  if (header_sent()) return;
  // Leaving -1 is what marks the header as sent, so a second call does nothing.
  size_ = 0;
  transport_.start(status_, header_);
}

std::expected<std::size_t, std::string> ReplyWriter::write_body(std::string_view bytes) {
  send_header_now();
  auto written = transport_.write(bytes);
  if (written) size_ += static_cast<std::int64_t>(*written);
  return written;
}

void Context::set_chain(const Chain* chain) {
  chain_ = chain;
  position_ = static_cast<std::size_t>(-1);
}

void Context::next() {
  // On the first call the largest size_t wraps to 0, the first element.
  ++position_;
  while (chain_ && position_ < chain_->size()) {
    (*chain_)[position_](*this);
    ++position_;
  }
}

// Loops still running add to this position as they unwind; it lies far enough below the largest
// size_t not to wrap to 0.
void Context::stop() { position_ = stopped_position; }

bool Context::stopped() const { return position_ >= stopped_position; }

void Context::stop_with_status(int code) {
  reply_.set_status(code);
  reply_.send_header_now();
  stop();
}

// The reference holds only until the next call, which may move the entries.
ErrorEntry& Context::record_error(std::string text) {
  errors_.push_back(ErrorEntry{std::move(text), ErrorKind::logged});
  return errors_.back();
}

namespace {

// Splits "host:port" or "[v6]:port"; gives the host part.
std::string_view host_of(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string_view::npos ? std::string_view{} : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace

// Parsing and printing again gives one spelling per address.
std::string Context::client_address() const {
  std::string host(host_of(trim_blanks(request_.peer)));
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return inet_ntop(AF_INET, buf, text, sizeof text) ? std::string(text) : std::string();
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return inet_ntop(AF_INET6, buf, text, sizeof text) ? std::string(text) : std::string();
  }
  return {};
}

}  // namespace tally::web
