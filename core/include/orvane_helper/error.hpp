// Error: the outcome of a failed operation, passed around as a value.
//
// It carries either a system error (an errno value, described by the system library) or a fixed
// description. `text()` is the form used in console lines; `diagnostic()` the one-line form used
// after "Error: " when the process ends with a failure. Cheap to copy, safe to pass between
// threads.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

class Error {
 public:
  static Error system(int errno_value) { return Error(errno_value, {}); }
  static Error fixed(std::string_view description) { return Error(0, std::string(description)); }

  bool is_system() const { return code_ != 0; }
  int code() const { return code_; }

  // "Connection refused (os error 111)" for a system error, the description otherwise.
  std::string text() const;
  // Os { code: 98, kind: AddrInUse, message: "Address already in use" } for a system error,
  // Custom { message: "..." } otherwise.
  std::string diagnostic() const;

 private:
  Error(int code, std::string description) : code_(code), description_(std::move(description)) {}

  int code_;
  std::string description_;
};

// Kind name for an errno value, as shown in the diagnostic form ("Uncategorized" when unnamed).
std::string_view error_kind_name(int errno_value);

}  // namespace orvane
