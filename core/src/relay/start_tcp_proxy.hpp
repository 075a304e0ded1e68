// start_tcp_proxy: how the control server (server/router.cpp) gets a relay from the relay service.
//
// It takes the lowest free port of the range (its listener bound and held) and gives it back as a
// PendingRelay, for `owner`: the uid of the user who asked for it, the only one whose connection
// the relay will take (see relay/proxy_once.hpp); the relay itself starts only when the caller
// launches it, once the answer naming the port has been written. A pending relay dropped
// unlaunched (the request was abandoned) closes its listener, so its port is free again at once.
//
// An absent result means no relay was started and no socket is left open: either every port of
// the range is taken (nothing is printed), or the process ran out of descriptors or kernel memory
// while opening a listener. The latter is said once on standard error,
// "Error opening relay port: REASON", when such a shortage begins; the next relay that gets a port
// ends the episode. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "orvane_helper/relay_service.hpp"
#include "relay/pending_relay.hpp"

namespace orvane {
namespace detail {

struct RelayServiceAccess {
  static std::optional<PendingRelay> start_tcp_proxy(RelayService& relays, std::string host,
                                                     uid_t owner);
};

}  // namespace detail

inline std::optional<PendingRelay> start_tcp_proxy(RelayService& relays, std::string host,
                                                   uid_t owner) {
  return detail::RelayServiceAccess::start_tcp_proxy(relays, std::move(host), owner);
}

}  // namespace orvane
