// error_from_exception: an exception caught at a task's edge (a relay's, the control server's),
// as an Error value: a system error keeps its code and, as the context, the step the thrower named
// ("epoll", "signal_set_service pipe"); std::bad_alloc reads as ENOMEM, any other std::exception
// keeps its what() text, and anything else reads "unknown failure". `thrown` must not be null.
#pragma once

#include <exception>
#include <system_error>

#include "orvane_helper/error.hpp"

namespace orvane {

Error error_from_exception(const std::exception_ptr& thrown);
// The same for a system error caught where it was thrown.
Error error_from_system_error(const std::system_error& failure);

}  // namespace orvane
