// Name lookup for relay targets, run on the runtime's blocking pool so that a slow resolver never
// holds up a worker thread, nor one relay's lookup another's (the pool grows a thread per waiting
// lookup, up to its limit).
//
// lookup_host is the blocking call: getaddrinfo on `host` with no service name, socket type
// SOCK_STREAM and any address family; every IPv4 and IPv6 address returned, in the resolver's
// order, with `port`. A failure reads "failed to lookup address information: " and the resolver's
// description of its error code.
//
// async_lookup_host is the same as an Asio asynchronous operation completing with
// void(LookupResult). The handler's executor is kept busy (tracked work) while the lookup runs,
// and the completion is always posted to that executor, never run on the pool thread. When the
// runtime stops, a lookup not yet started is dropped with its handler; one already running
// finishes, and its completion lands in the stopped worker context, which destroys it unrun.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_helper/error.hpp"
#include "runtime/blocking_pool.hpp"

namespace orvane {

struct LookupResult {
  std::optional<Error> error;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

LookupResult lookup_host(const std::string& host, std::uint16_t port);

namespace detail {

template <typename Handler>
struct HostLookupOp {
  using WorkExecutor =
      decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                            asio::execution::outstanding_work.tracked));

  HostLookupOp(Handler h, std::string name, std::uint16_t p)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)),
        host(std::move(name)),
        port(p) {}

  void complete(LookupResult result) {
    WorkExecutor executor = std::move(work);
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Handler handler;
  WorkExecutor work;
  std::string host;
  std::uint16_t port;
};

}  // namespace detail

template <typename CompletionToken>
auto async_lookup_host(BlockingPool& pool, std::string host, std::uint16_t port,
                       CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(LookupResult)>(
      [&pool](auto handler, std::string name, std::uint16_t p) {
        using Op = detail::HostLookupOp<decltype(handler)>;
        // Shared so that the pool's copyable job can carry a move-only handler.
        auto op = std::make_shared<Op>(std::move(handler), std::move(name), p);
        bool queued = pool.submit([op] { op->complete(lookup_host(op->host, op->port)); });
        // Only a stopping runtime refuses work; the completion then lands in a stopped context.
        if (!queued) op->complete(LookupResult{Error::system(ECANCELED), {}});
      },
      token, std::move(host), port);
}

}  // namespace orvane
