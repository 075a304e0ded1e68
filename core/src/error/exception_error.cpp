#include "orvane_helper/exception_error.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

Error error_from_exception(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& failure) {
    return error_from_system_error(failure);
  } catch (const std::bad_alloc&) {
    return Error::system(ENOMEM);
  } catch (const std::exception& failure) {
    return Error::fixed(failure.what());
  } catch (...) {
    return Error::fixed("unknown failure");
  }
}

Error error_from_system_error(const std::system_error& failure) {
  Error error = Error::from(failure.code());
  // what() is "STEP: MESSAGE" when the thrower named its step, the message alone otherwise.
  const std::string_view what = failure.what();
  const std::string message = ": " + failure.code().message();
  if (what.size() > message.size() && what.ends_with(message)) {
    return error.in_context(what.substr(0, what.size() - message.size()));
  }
  return error;
}

}  // namespace orvane
