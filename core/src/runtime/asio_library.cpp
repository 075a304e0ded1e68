// Asio's own compiled functions (its scheduler, reactor, error categories, ...), built once for the
// whole program. Everything that links the library is built with ASIO_SEPARATE_COMPILATION, so no
// other file compiles them again (about a second less for each file that includes Asio).
#include <asio/impl/src.hpp>
