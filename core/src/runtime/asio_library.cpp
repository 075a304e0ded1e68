// Asio's own compiled functions (its scheduler, reactor, error categories, ...), built once for the
// whole program. Everything that links the library is built with ASIO_SEPARATE_COMPILATION, so no
// other file compiles them again: on two cores that is much of a build's time.
#include <asio/impl/src.hpp>
