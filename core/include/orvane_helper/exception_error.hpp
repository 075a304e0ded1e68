// error_from_exception: an exception caught at a task's edge (a relay's, the control server's),
// as an Error value: a system error
// keeps its code (std::bad_alloc reads as ENOMEM), any other std::exception its what() text, and
// anything else reads "unknown failure". `thrown` must not be null.
#pragma once

#include <exception>

#include "orvane_helper/error.hpp"

namespace orvane {

Error error_from_exception(const std::exception_ptr& thrown);

}  // namespace orvane
