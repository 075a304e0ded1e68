// error_from: an Asio error code as this process's error value. Codes of the system categories
// (Asio's own and the standard one) are errno values and become system errors ("Connection
// refused (os error 111)"); any other category keeps its message as a fixed description.
#pragma once

#include <asio/error.hpp>
#include <system_error>

#include "orvane_helper/error.hpp"

namespace orvane {

inline Error error_from(const std::error_code& ec) {
  bool is_errno = ec.category() == asio::error::get_system_category() ||
                  ec.category() == std::system_category();
  if (is_errno && ec.value() != 0) return Error::system(ec.value());
  return Error::fixed(ec.message());
}

}  // namespace orvane
