/*
 * Maps a caught exception to an Error, keeping the error code where the exception has one.
 */
#include "orvane_helper/exception_error.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace orvane {

Error error_from_exception(const std::exception_ptr& thrown) {
  try {
    // Needs a non-null pointer. std::system_error must be caught before std::exception, its base.
    std::rethrow_exception(thrown);
  } catch (const std::system_error& failure) {
    return Error::from(failure.code());
  } catch (const std::bad_alloc&) {
    return Error::system(ENOMEM);
  } catch (const std::exception& failure) {
    return Error::fixed(failure.what());
  } catch (...) {
    return Error::fixed("unknown failure");
  }
}

}  // namespace orvane
