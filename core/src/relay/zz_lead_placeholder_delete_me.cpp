// TEMPORARY placeholder written by the lead so the router links before the relay lands.
// Whoever adds core/src/relay/tcp_proxy.cpp: delete this file.
#include "relay/tcp_proxy.hpp"
namespace orvane {
std::optional<std::uint16_t> start_tcp_proxy(std::string, Runtime&) { return std::nullopt; }
}  // namespace orvane
