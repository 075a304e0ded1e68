// Error: the outcome of a failed operation, passed around as a value.
//
// It carries either a system error (an errno value, described by the system library) or a fixed
// description, and optionally what was being done when it happened (its context: the call and its
// object, "bind 127.0.0.1:45510"). `text()` is the form used in console lines; `diagnostic()` the
// one-line form used after "Error: " when the process ends with a failure; the context, when
// there is one, comes first in both, followed by ": ". Cheap to copy, safe to pass between
// threads.
//
// Results come in two shapes: an operation with nothing to give back on success returns
// std::optional<Error> (empty means success); one that gives a value returns Result<T>.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace orvane {

inline constexpr std::string_view kUnspecifiedSystemError = "unspecified system error";

class Error {
 public:
  // errno 0 names no failure: a caller that has it lost the cause (it read errno where no call had
  // set it). The error then says only what is known, with the fixed description
  // kUnspecifiedSystemError (is_system() false), never "Success (os error 0)".
  static Error system(int errno_value);
  static Error fixed(std::string_view description) { return Error(0, std::string(description)); }
  // The one conversion from std::error_code (Asio's codes included). Codes of the system
  // categories (Asio's own and the standard one) and the generic one are errno values and become
  // system errors; any other category (Asio's end of file, a resolver code) keeps its message as
  // a fixed description. A code that holds no error (value 0, whatever its category) is taken as
  // system(0) is.
  static Error from(const std::error_code& ec);

  // The same error, done while `context` (fixed text, never a peer's: a call and what it was
  // called on, or the step a library named). A context already there stays after the new one, so
  // the outermost step reads first. The cause (is_system(), code()) is unchanged.
  Error in_context(std::string_view context) const;

  bool is_system() const { return code_ != 0; }
  int code() const { return code_; }

  // "Connection refused (os error 111)" for a system error, the description otherwise; with a
  // context, "bind 127.0.0.1:45510: Address already in use (os error 98)".
  std::string text() const;
  // Os { code: 98, kind: AddrInUse, message: "Address already in use" } for a system error,
  // Custom { message: "..." } otherwise; with a context, that context and ": " before it.
  std::string diagnostic() const;

 private:
  Error(int code, std::string description) : code_(code), description_(std::move(description)) {}

  std::string context_prefix() const { return context_.empty() ? context_ : context_ + ": "; }

  int code_;
  std::string description_;
  std::string context_;
};

// Result<T>: a value or the Error that kept it from being made. Test it before taking the value:
// value() on an error (or error() on a value) is a programming fault.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace orvane
