/*
 * Turns a set of parked relays into named descriptors that can be stored, and turns such a store
 * back into relays. pack() writes one text line per relay into pipes and passes on their read ends
 * together with the relays' own descriptors; the text carries the numbers and the host, the
 * descriptor names tie each socket to its line. unpack() drains the pipes in index order, parses
 * the lines and claims sockets by port and role. Both directions build names with the same
 * helpers, so a change to a name or to the line format must be made on both sides.
 */
#include "relay/hand_over_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {
namespace {

// unpack() resumes nothing unless the joined text begins with this line and ends with kLastLine,
// so a state that lost its tail is not half believed.
constexpr std::string_view kFirstLine = "orvane-relays 1\n";
constexpr std::string_view kLastLine = "end\n";

std::string_view phase_name(RelayPhase phase) {
  switch (phase) {
    case RelayPhase::waiting:
      return "waiting";
    case RelayPhase::connecting:
      return "connecting";
    case RelayPhase::copying:
      return "copying";
  }
  return "waiting";
}

// Compares against phase_name(), so the spelling lives in one place; a new phase must be added to
// this list as well as to that switch.
std::optional<RelayPhase> phase_named(std::string_view name) {
  for (RelayPhase phase : {RelayPhase::waiting, RelayPhase::connecting, RelayPhase::copying}) {
    if (phase_name(phase) == name) return phase;
  }
  return std::nullopt;
}

// Port 8080 and role "client" give the prefix followed by "8080-client". The port is the only key,
// so two relays in one store must not share one.
std::string descriptor_name(std::uint16_t port, std::string_view role) {
  return std::string(kHandOverNamePrefix) + std::to_string(port) + "-" + std::string(role);
}

std::string state_name(std::size_t index) {
  return std::string(kHandOverNamePrefix) + "state-" + std::to_string(index);
}

bool is_state_name(std::string_view name) {
  return is_hand_over_name(name) && name.substr(kHandOverNamePrefix.size()).starts_with("state-");
}

// The host is the page's text, any bytes: written as hex so that a line stays one line.
std::string hex(std::string_view bytes) {
  // An empty host still needs a visible mark: without it the line would end in a space and
  // parse_record() would count seven fields, not eight.
  if (bytes.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::string();
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The end check matters: for "6g" from_chars succeeds after the 6 and stops at the g.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// The deadline is written as raw steady_clock ticks, which mean something only to a process
// reading that same clock.
std::string record(const ParkedRelay& relay) {
  return "relay " + std::to_string(relay.port) + " " + std::string(phase_name(relay.phase)) + " " +
         std::to_string(relay.owner.uid) + " " + std::to_string(relay.owner.account) + " " +
         std::to_string(relay.deadline.time_since_epoch().count()) + " " +
         std::to_string(relay.target.port) + " " + hex(relay.target.host) + "\n";
}

// Writes `lines` into as many pipes as they need, each line whole in one pipe.
std::optional<std::vector<OwnedFd>> write_pipes(const std::vector<std::string>& lines) {
  std::vector<OwnedFd> pipes;
  OwnedFd writing;
  // The index moves on only after a whole line is written, so a line that met a full pipe is
  // written again, from its start, to the next one.
  for (std::size_t i = 0; i < lines.size();) {
    if (!writing.valid()) {
      int ends[2];
      // Nothing reads these pipes while they are filled, so a blocking write to a full one would
      // hang; O_NONBLOCK makes it fail with EAGAIN instead.
      if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
      pipes.emplace_back(ends[0]);
      writing = OwnedFd(ends[1]);
    }
    const std::string& line = lines[i];
    ssize_t put = ::write(writing.get(), line.data(), line.size());
    if (put == static_cast<ssize_t>(line.size())) {
      ++i;
      continue;
    }
    // A pipe takes a write of up to a page whole or not at all; a longer line may go in part.
    if (put > 0 || (put < 0 && errno != EAGAIN) || line.size() > 4096) return std::nullopt;
    writing.reset();  // full: the next line starts the next pipe
  }
  return pipes;
}

// Everything a pipe holds, its writer gone; nullopt when it cannot be read.
std::optional<std::string> read_pipe(const OwnedFd& pipe) {
  // Reading drains the pipe, so a stored state can be unpacked only once.
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(pipe.get(), chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno == EAGAIN) return text;
    return std::nullopt;
  }
}

bool is_socket(const OwnedFd& fd) {
  struct stat status {};
  return fd.valid() && ::fstat(fd.get(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The whole text must be the number: "80x", an empty field and a value too large for Number all
// fail.
template <typename Number>
bool parse(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fills in all but the descriptors, which unpack() adds. For example "relay 9000 copying 1000 7
// 123 443 61" has eight fields, the last being the host "a" in hex.
std::optional<ParkedRelay> parse_record(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  if (fields.size() != 8 || fields[0] != "relay") return std::nullopt;
  ParkedRelay relay;
  auto phase = phase_named(fields[2]);
  std::int64_t deadline = 0;
  auto host = unhex(fields[7]);
  if (!phase || !host || !parse(fields[1], relay.port) || !parse(fields[3], relay.owner.uid) ||
      !parse(fields[4], relay.owner.account) || !parse(fields[5], deadline) ||
      !parse(fields[6], relay.target.port)) {
    return std::nullopt;
  }
  relay.phase = *phase;
  relay.target.host = std::move(*host);
  relay.deadline =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline));
  return relay;
}

}  // namespace

HandOver pack(std::vector<ParkedRelay> relays) {
  HandOver packed;
  if (relays.empty()) return packed;
  // The relays whose streams carry bytes first, then those still reaching their targets, then
  // those waiting for a client: a store cut short keeps the ones it would cost most to lose.
  std::stable_sort(relays.begin(), relays.end(), [](const ParkedRelay& a, const ParkedRelay& b) {
    // Relies on the numeric order of RelayPhase; the stable sort keeps relays of equal phase in
    // the order given.
    return static_cast<int>(a.phase) > static_cast<int>(b.phase);
  });
  std::vector<std::string> lines{std::string(kFirstLine)};
  for (const ParkedRelay& relay : relays) lines.push_back(record(relay));
  lines.emplace_back(kLastLine);
  auto pipes = write_pipes(lines);
  if (!pipes) return {};
  // The state goes ahead of the sockets, since without it no socket could be matched to a relay.
  for (std::size_t i = 0; i < pipes->size(); ++i) {
    packed.push_back({state_name(i), std::move((*pipes)[i])});
  }
  for (ParkedRelay& relay : relays) {
    const std::pair<std::string_view, OwnedFd*> roles[] = {
        {"listener", &relay.listener}, {"client", &relay.client}, {"target", &relay.upstream}};
    for (auto [role, fd] : roles) {
      if (fd->valid()) packed.push_back({descriptor_name(relay.port, role), std::move(*fd)});
    }
  }
  return packed;
}

Unpacked unpack(HandOver stored) {
  Unpacked result;
  std::map<std::string, OwnedFd> by_name;
  std::size_t relay_fds = 0;  // every descriptor found but the state's pipes
  for (StoredDescriptor& entry : stored) {
    if (!is_state_name(entry.name)) ++relay_fds;
    by_name.try_emplace(entry.name, std::move(entry.fd));  // a second of a name is closed
  }

  // The state, its pipes in order.
  std::string state;
  bool readable = true;
  for (std::size_t i = 0;; ++i) {
    auto pipe = by_name.find(state_name(i));
    // The first missing index ends the state. If a middle pipe is gone, the last line is never
    // reached and the state counts as incomplete.
    if (pipe == by_name.end()) break;
    auto text = read_pipe(pipe->second);
    if (!text) readable = false;
    state += text.value_or("");
    by_name.erase(pipe);
  }
  const bool complete = readable && state.starts_with(kFirstLine) && state.ends_with(kLastLine);
  if (complete) {
    std::string_view lines(state);
    lines.remove_prefix(kFirstLine.size());
    lines.remove_suffix(kLastLine.size());
    while (!lines.empty()) {
      std::size_t end = lines.find('\n');
      if (end == std::string_view::npos) break;
      auto relay = parse_record(lines.substr(0, end));
      lines.remove_prefix(end + 1);
      // A line that does not parse costs only its own relay, whose descriptors stay in by_name and
      // count as closed.
      if (!relay) continue;
      // Taking a descriptor removes its name, so a second record for the same port finds no
      // listener and is dropped.
      auto take = [&](std::string_view role) {
        auto entry = by_name.find(descriptor_name(relay->port, role));
        if (entry == by_name.end()) return OwnedFd();
        OwnedFd fd = std::move(entry->second);
        by_name.erase(entry);
        return fd;
      };
      relay->listener = take("listener");
      relay->client = take("client");
      relay->upstream = take("target");
      // Each phase needs the sockets of the one before: waiting a listener, connecting also a
      // client, copying also a target.
      const bool whole = is_socket(relay->listener) &&
                         (relay->phase == RelayPhase::waiting || is_socket(relay->client)) &&
                         (relay->phase != RelayPhase::copying || is_socket(relay->upstream));
      if (whole) result.relays.push_back(std::move(*relay));
    }
  }
  std::size_t resumed_fds = 0;
  for (const ParkedRelay& relay : result.relays) {
    resumed_fds += relay.listener.valid() + relay.client.valid() + relay.upstream.valid();
  }
  // Everything else is closed as it goes out of scope.
  result.closed = relay_fds - resumed_fds;
  return result;
}

}  // namespace orvane
