#pragma once
// The one exception type of the service. A handler raises it when the data store cannot
// run a query; the fault recovery stage catches it and reports it with the call stack
// captured here, at the point of the raise.
#include <exception>
#include <string>
#include <utility>

#include <boost/stacktrace.hpp>

namespace tally {

class Failure : public std::exception {
 public:
  // text: what the fault report prints.
  explicit Failure(std::string text) : text_(std::move(text)), stack_() {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const boost::stacktrace::stacktrace& stack() const noexcept { return stack_; }

 private:
  std::string text_;
  boost::stacktrace::stacktrace stack_;
};

}  // namespace tally
