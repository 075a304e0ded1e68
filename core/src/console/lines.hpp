// console::lines: the catalogue of console lines, the one list of every line the helper prints.
//
// Users' scripts and log filters match these lines and the manual page (orvane_helper(1),
// DIAGNOSTICS) quotes each under its stream, so their text is fixed: change none without changing
// the page and saying so to users. Each line has a function here that composes it; the console
// calls (orvane_helper/console.hpp) print nothing else. The install checks read this catalogue
// through a program that lists it (tests/install/list_console_lines.cpp), and the tests fail on any
// printed line that none of its entries matches.
//
// A template is fixed text with each part that varies in braces, named by its placeholder
// (kPlaceholders). Text a peer chose is escaped (console_escape.hpp) by the caller before it goes
// in. Header-only and free of the library, so that the process entry and the tests' harness can
// use it alone.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane::console::lines {

// The stream a line goes to; the dropped-lines notice goes to whichever stream lost lines.
enum class Stream { out, err, either };

struct Line {
  std::string_view name;  // the function that composes it
  Stream stream;
  std::string_view text;  // the template
};

// What a placeholder stands for: a decimal number or some text, and how the manual page shows
// it. The control address and the target port are the helper's fixed ones there.
struct Placeholder {
  std::string_view name;
  bool number;
  std::string_view shown;
};
inline constexpr Placeholder kPlaceholders[] = {
    {"N", true, "N"},                       // a port or a count
    {"U", true, "U"},                       // a user's uid
    {"ADDRESS", false, "127.0.0.1:45510"},  // the control server's address and port
    {"TARGET", false, "H:8083"},            // a relay's target: the host as the page sent it,
                                            // escaped, and the port relays connect to
    {"REASON", false, "REASON"},            // an error's description (Error::text)
    {"DIAGNOSTIC", false, "DIAGNOSTIC"},    // an error's one-line diagnostic (Error::diagnostic)
};

// A template with each placeholder replaced by what `part_for` gives for its name.
template <typename PartFor>
std::string compose(std::string_view text, PartFor&& part_for) {
  std::string line;
  for (;;) {
    const auto open = text.find('{');
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      line += text;
      return line;
    }
    line += text.substr(0, open);
    line += part_for(text.substr(open + 1, close - open - 1));
    text.remove_prefix(close + 1);
  }
}

// The line's template with its placeholders replaced by `parts`, in order.
inline std::string fill(const Line& line, std::initializer_list<std::string_view> parts) {
  const std::string_view* part = parts.begin();
  return compose(line.text, [&](std::string_view) {
    return part != parts.end() ? *part++ : std::string_view();
  });
}

// --- The templates, in the order the manual page describes them ---
inline constexpr Line kListening{"listening", Stream::out,
                                 "Orvane helper listening on http://{ADDRESS}"};
inline constexpr Line kClientConnected{"client_connected", Stream::out,
                                       "Client connected on proxy port {N}"};
inline constexpr Line kClientDisconnected{"client_disconnected", Stream::out,
                                          "Client disconnected from proxy port {N}"};
inline constexpr Line kFailedToReach{"failed_to_reach", Stream::out,
                                     "Failed to reach {TARGET}: {REASON}"};
inline constexpr Line kProxyEndedWithError{"proxy_ended_with_error", Stream::out,
                                           "Proxy on port {N} ended with error: {REASON}"};
inline constexpr Line kRefusedOtherUser{"refused_other_user", Stream::out,
                                        "Refused a client of another user on proxy port {N}"};
inline constexpr Line kRefusedUnknownUser{
    "refused_unknown_user", Stream::out,
    "Refused a client on proxy port {N}: cannot tell which user it is ({REASON})"};
inline constexpr Line kRefusedOwnConnection{
    "refused_own_connection", Stream::out,
    "Refused the helper's own connection as a client on proxy port {N}"};
inline constexpr Line kRefusingUserConnections{
    "refusing_user_connections", Stream::out,
    "Refusing control connections of user {U}: it holds its share of {N}"};
inline constexpr Line kRefusingConnections{
    "refusing_connections", Stream::out,
    "Refusing control connections: the helper holds its limit of {N}"};
inline constexpr Line kRefusingUserRelays{"refusing_user_relays", Stream::out,
                                          "Refusing relays of user {U}: it holds its share of {N}"};
inline constexpr Line kRefusingUserHeadBytes{
    "refusing_user_head_bytes", Stream::out,
    "Refusing long request heads of user {U}: they hold its share of {N} bytes"};
inline constexpr Line kLeftOutLines{"left_out_lines", Stream::out,
                                    "Left out {N} console lines of user {U}"};
inline constexpr Line kShutdownSignal{"shutdown_signal", Stream::out,
                                      "Shutdown signal received, stopping Orvane helper"};
inline constexpr Line kHandingRelaysOver{"handing_relays_over", Stream::out,
                                         "Handing {N} relays over to the next start"};
inline constexpr Line kResumedRelays{"resumed_relays", Stream::out,
                                     "Resumed {N} relays handed over by the previous helper"};
inline constexpr Line kClosedHandedRelays{
    "closed_handed_relays", Stream::out,
    "Closed {N} relays handed over by the previous helper: their ports or shares are taken"};
inline constexpr Line kClosedStrayDescriptors{
    "closed_stray_descriptors", Stream::out,
    "Closed {N} descriptors left by a previous helper that did not hand them over in order"};
// Said once at start, with each step that fell short and why; scripts match its start.
inline constexpr Line kNotFullyConfined{
    "not_fully_confined", Stream::err,
    "This system's kernel cannot fully confine the Orvane helper ({REASON}): it runs with more "
    "access to files, ports and processes than it needs"};
inline constexpr Line kIdleStop{
    "idle_stop", Stream::out,
    "No requests for a while, stopping Orvane helper until the next request"};

inline constexpr Line kErrorServingConnection{"error_serving_connection", Stream::err,
                                              "Error serving connection: {REASON}"};
inline constexpr Line kErrorAcceptingConnection{"error_accepting_connection", Stream::err,
                                                "Error accepting connection: {REASON}"};
inline constexpr Line kAcceptingAgain{"accepting_again", Stream::out,
                                      "Accepting connections again"};
inline constexpr Line kErrorOpeningRelayPort{"error_opening_relay_port", Stream::err,
                                             "Error opening relay port: {REASON}"};
inline constexpr Line kErrorInRelay{"error_in_relay", Stream::err,
                                    "Error in relay on port {N}: {REASON}"};
inline constexpr Line kErrorInIdleExit{"error_in_idle_exit", Stream::err,
                                       "Error in idle exit: {REASON}"};
inline constexpr Line kErrorInSignalWatcher{"error_in_signal_watcher", Stream::err,
                                            "Error in signal watcher: {REASON}"};
// The reason is the helper's own text, never the peer's.
inline constexpr Line kRefusedUnknownRequester{
    "refused_unknown_requester", Stream::err,
    "Refused a relay: cannot tell which user asked ({REASON})"};
inline constexpr Line kErrorHandingRelaysOver{"error_handing_relays_over", Stream::err,
                                              "Error handing relays over: {DIAGNOSTIC}"};
inline constexpr Line kFatalError{"fatal_error", Stream::err, "Error: {DIAGNOSTIC}"};
inline constexpr Line kRuntimeFailed{"runtime_failed", Stream::err,
                                     "Failed building the Runtime: {DIAGNOSTIC}"};
inline constexpr Line kSigtermHandlerFailed{"sigterm_handler_failed", Stream::err,
                                            "install SIGTERM handler: {DIAGNOSTIC}"};
inline constexpr Line kSigintHandlerFailed{"sigint_handler_failed", Stream::err,
                                           "install SIGINT handler: {DIAGNOSTIC}"};
inline constexpr Line kDroppedLines{"dropped_lines", Stream::either,
                                    "Dropped {N} console lines while output was blocked"};

// Every line.
inline constexpr Line kCatalogue[] = {
    kListening,
    kClientConnected,
    kClientDisconnected,
    kFailedToReach,
    kProxyEndedWithError,
    kRefusedOtherUser,
    kRefusedUnknownUser,
    kRefusedOwnConnection,
    kRefusingUserConnections,
    kRefusingConnections,
    kRefusingUserRelays,
    kRefusingUserHeadBytes,
    kLeftOutLines,
    kShutdownSignal,
    kHandingRelaysOver,
    kResumedRelays,
    kClosedHandedRelays,
    kClosedStrayDescriptors,
    kNotFullyConfined,
    kIdleStop,
    kErrorServingConnection,
    kErrorAcceptingConnection,
    kAcceptingAgain,
    kErrorOpeningRelayPort,
    kErrorInRelay,
    kErrorInIdleExit,
    kErrorInSignalWatcher,
    kRefusedUnknownRequester,
    kErrorHandingRelaysOver,
    kFatalError,
    kRuntimeFailed,
    kSigtermHandlerFailed,
    kSigintHandlerFailed,
    kDroppedLines,
};

// --- The lines, composed ---
inline std::string listening(std::string_view address_and_port) {
  return fill(kListening, {address_and_port});
}
inline std::string client_connected(std::uint16_t port) {
  return fill(kClientConnected, {std::to_string(port)});
}
inline std::string client_disconnected(std::uint16_t port) {
  return fill(kClientDisconnected, {std::to_string(port)});
}
inline std::string failed_to_reach(std::string_view escaped_target, std::string_view reason) {
  return fill(kFailedToReach, {escaped_target, reason});
}
inline std::string proxy_ended_with_error(std::uint16_t port, std::string_view reason) {
  return fill(kProxyEndedWithError, {std::to_string(port), reason});
}
inline std::string refused_other_user(std::uint16_t port) {
  return fill(kRefusedOtherUser, {std::to_string(port)});
}
inline std::string refused_unknown_user(std::uint16_t port, std::string_view reason) {
  return fill(kRefusedUnknownUser, {std::to_string(port), reason});
}
inline std::string refused_own_connection(std::uint16_t port) {
  return fill(kRefusedOwnConnection, {std::to_string(port)});
}
inline std::string refusing_user_connections(std::uint32_t user, std::uint64_t share) {
  return fill(kRefusingUserConnections, {std::to_string(user), std::to_string(share)});
}
inline std::string refusing_connections(std::uint64_t limit) {
  return fill(kRefusingConnections, {std::to_string(limit)});
}
inline std::string refusing_user_relays(std::uint32_t user, std::uint64_t share) {
  return fill(kRefusingUserRelays, {std::to_string(user), std::to_string(share)});
}
inline std::string refusing_user_head_bytes(std::uint32_t user, std::uint64_t share) {
  return fill(kRefusingUserHeadBytes, {std::to_string(user), std::to_string(share)});
}
inline std::string left_out_lines(std::uint64_t count, std::uint32_t user) {
  return fill(kLeftOutLines, {std::to_string(count), std::to_string(user)});
}
inline std::string shutdown_signal() { return fill(kShutdownSignal, {}); }
inline std::string handing_relays_over(std::uint64_t count) {
  return fill(kHandingRelaysOver, {std::to_string(count)});
}
inline std::string resumed_relays(std::uint64_t count) {
  return fill(kResumedRelays, {std::to_string(count)});
}
inline std::string closed_handed_relays(std::uint64_t count) {
  return fill(kClosedHandedRelays, {std::to_string(count)});
}
inline std::string closed_stray_descriptors(std::uint64_t count) {
  return fill(kClosedStrayDescriptors, {std::to_string(count)});
}
inline std::string not_fully_confined(std::string_view reasons) {
  return fill(kNotFullyConfined, {reasons});
}
inline std::string idle_stop() { return fill(kIdleStop, {}); }
inline std::string error_serving_connection(std::string_view reason) {
  return fill(kErrorServingConnection, {reason});
}
inline std::string error_accepting_connection(std::string_view reason) {
  return fill(kErrorAcceptingConnection, {reason});
}
inline std::string accepting_again() { return fill(kAcceptingAgain, {}); }
inline std::string error_opening_relay_port(std::string_view reason) {
  return fill(kErrorOpeningRelayPort, {reason});
}
inline std::string error_in_relay(std::uint16_t port, std::string_view reason) {
  return fill(kErrorInRelay, {std::to_string(port), reason});
}
inline std::string error_in_idle_exit(std::string_view reason) {
  return fill(kErrorInIdleExit, {reason});
}
inline std::string error_in_signal_watcher(std::string_view reason) {
  return fill(kErrorInSignalWatcher, {reason});
}
inline std::string refused_unknown_requester(std::string_view reason) {
  return fill(kRefusedUnknownRequester, {reason});
}
inline std::string error_handing_relays_over(std::string_view diagnostic) {
  return fill(kErrorHandingRelaysOver, {diagnostic});
}
inline std::string fatal_error(std::string_view diagnostic) {
  return fill(kFatalError, {diagnostic});
}
inline std::string runtime_failed(std::string_view diagnostic) {
  return fill(kRuntimeFailed, {diagnostic});
}
inline std::string sigterm_handler_failed(std::string_view diagnostic) {
  return fill(kSigtermHandlerFailed, {diagnostic});
}
inline std::string sigint_handler_failed(std::string_view diagnostic) {
  return fill(kSigintHandlerFailed, {diagnostic});
}
inline std::string dropped_lines(std::uint64_t count) {
  return fill(kDroppedLines, {std::to_string(count)});
}

}  // namespace orvane::console::lines
