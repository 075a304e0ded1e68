// Name lookup for relay targets, run on the runtime's blocking pool so that a slow resolver never
// holds up a worker thread, nor one relay's lookup another's (the pool grows a thread per waiting
// lookup, up to its limit).
//
// lookup_host is the blocking call: getaddrinfo on `host` with no service name, socket type
// SOCK_STREAM and any address family; every IPv4 and IPv6 address returned, in the resolver's
// order, with `port`. A failure reads "failed to lookup address information: " and the resolver's
// description of its error code; a host with a NUL inside fails as a name that does not exist.
// lookup_failure makes that error from the resolver's code and errno as the call left it: for
// EAI_SYSTEM, whose description ("System error") names no cause, ": " and errno's error follow.
//
// async_lookup_host is the same as an Asio asynchronous operation completing with
// void(LookupResult). The handler's executor is kept busy (tracked work) while the lookup runs,
// and the completion is always posted to that executor, never run on the pool thread. When the
// runtime stops, the pool destroys the handler unrun, whether the lookup has started or not; a
// lookup already running is not waited for, and its result is dropped whenever it comes. (A
// completion posted just before the stop is destroyed with the stopped context.) A cancellation
// through the handler's slot (any type) completes it at once with "operation aborted", posted
// like a result; the lookup itself cannot be stopped, and its result is dropped when it comes.
#pragma once

#include <sys/types.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_helper/error.hpp"
#include "runtime/blocking_pool.hpp"

namespace orvane {

using LookupResult = Result<std::vector<asio::ip::tcp::endpoint>>;

LookupResult lookup_host(const std::string& host, std::uint16_t port);

Error lookup_failure(int resolver_code, int errno_value);

namespace detail {

// One lookup's handler, shared by the pool's deliver and the handler's cancellation slot: the
// first of the result and a cancellation takes it, the other finds nothing. Both finish it on the
// handler's executor. The deliver holds it; the slot only refers to it, so that a stop that
// destroys the deliver destroys the handler too.
template <typename Handler>
class HostLookupWait : public std::enable_shared_from_this<HostLookupWait<Handler>> {
 public:
  explicit HostLookupWait(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // On the pool thread, once.
  void deliver(LookupResult result) {
    auto executor = std::move(work_);
    asio::post(executor, [self = this->shared_from_this(), result = std::move(result)]() mutable {
      self->finish(std::move(result));
    });
  }
  // On the handler's executor, from its slot. Posted: the slot's emitter may not be resumed from
  // within its own emit.
  void cancel() {
    if (!handler_) return;
    asio::post(asio::get_associated_executor(*handler_), [self = this->shared_from_this()] {
      self->finish(Error::from(asio::error::operation_aborted));
    });
  }

 private:
  void finish(LookupResult result) {
    if (!handler_) return;
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(result));
  }

  std::optional<Handler> handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
};

}  // namespace detail

// `user`: whose queue the lookup waits in (runtime/blocking_pool.hpp).
template <typename CompletionToken>
auto async_lookup_host(BlockingPool& pool, uid_t user, std::string host, std::uint16_t port,
                       CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(LookupResult)>(
      [&pool, user](auto handler, std::string name, std::uint16_t p) {
        using Wait = detail::HostLookupWait<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<Wait>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Wait>(wait)](asio::cancellation_type) {
            if (auto waiting = weak.lock()) waiting->cancel();
          });
        }
        // The call owns its copy of the name: it may outlive the runtime.
        pool.submit(
            user, [name = std::move(name), p] { return lookup_host(name, p); },
            [wait = std::move(wait)](LookupResult result) { wait->deliver(std::move(result)); });
      },
      token, std::move(host), port);
}

}  // namespace orvane
