// start_tcp_proxy: turns one relay request into a running relay. Allocates the lowest free port
// from 8000 to 8999 (its listener bound and kept), starts the detached one-shot relay to host:8083
// on its own strand and returns the port at once; nullopt when no port could be had. Nothing is
// printed on any path. Called from a connection task on a worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

class Runtime;

std::optional<std::uint16_t> start_tcp_proxy(std::string host, Runtime& runtime);

}  // namespace orvane
