// Errors returned as values: a Status is ok or carries a message; Result<T> is a value or a
// failed Status. Nothing here throws across a component border.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace agent::common {

class Status {
 public:
  Status() = default;  // ok
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), false); }
  // End of input: the one failure that readers use to stop rather than to report.
  static Status Eof() { return Status("EOF", true); }
  // A failure that the agent's own stop caused (a command refused or ended by it): no fault of
  // the host, so its callers do not report it as one.
  static Status Stopping(std::string message) {
    Status s(std::move(message), false);
    s.stopping_ = true;
    return s;
  }

  // Done, but without part of what was asked, which no try could bring (points that the server
  // refuses even alone): ok for a caller that only asks whether to try again, yet no success to
  // judge the server by.
  static Status Partial(std::string message) {
    Status s;
    s.message_ = std::move(message);
    s.partial_ = true;
    return s;
  }

  bool ok() const { return !failed_; }
  bool IsEof() const { return eof_; }
  bool IsStopping() const { return stopping_; }
  bool IsPartial() const { return partial_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool eof) : message_(std::move(message)), failed_(true), eof_(eof) {}
  std::string message_;
  bool failed_ = false;
  bool eof_ = false;
  bool stopping_ = false;
  bool partial_ = false;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Status error) : v_(std::move(error)) { assert(!std::get<Status>(v_).ok()); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // The failure; an ok result gives an ok Status.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace agent::common
