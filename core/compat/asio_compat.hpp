// The Asio completion tokens whose home moved between the Asio releases the helper builds with:
// as_tuple and deferred live in asio::experimental up to Asio 1.22 (Debian 12) and in asio from
// 1.24 on (Debian 13 has 1.30), where the experimental names are deprecated and so hidden by
// ASIO_NO_DEPRECATED. Code names them through orvane::asio_compat so one source builds with both.
#pragma once

#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif

namespace orvane::asio_compat {

#if ASIO_VERSION >= 102400
using asio::as_tuple;
using asio::deferred;
#else
using asio::experimental::as_tuple;
using asio::experimental::deferred;
#endif

}  // namespace orvane::asio_compat
