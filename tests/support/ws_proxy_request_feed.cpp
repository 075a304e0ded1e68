/*
 * Feeds a body in order, in pieces, to a fresh reader and takes the result from finish() after the
 * last byte. Piece lengths are drawn from a generator seeded by a number or the body's hash. It is
 * passed by value, so the caller's copy does not advance.
 */
#include "ws_proxy_request_feed.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace orvane::test {

// The low bit is forced on because xorshift never leaves a zero state; seed 0 starts at 1.
RandomSplit::RandomSplit(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15u | 1) {}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  // Without the cast, a negative char would sign-extend and flip the hash's upper bits.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

RandomSplit RandomSplit::for_body(std::string_view body) { return RandomSplit(fnv1a(body)); }

std::size_t RandomSplit::next_length() {
  const std::uint64_t r = next();
  // The remainder picks the kind of length, the bits above the lowest eight its size: 1 to 4097 or
  // 1 to 9.
  switch (r % 10) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 3:
      return 1;
    case 4:
      return 1 + (r >> 8) % 4097;
    default:
      return 1 + (r >> 8) % 9;
  }
}

std::uint64_t RandomSplit::next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545F4914F6CDD1Du;
}

std::optional<WsProxyRequest> read_in_chunks(std::string_view body, RandomSplit split,
                                             bool* refused_before_end) {
  WsProxyRequestReader reader;
  bool refused = false;
  while (!body.empty()) {
    const std::size_t n = std::min(body.size(), split.next_length());
    const std::unique_ptr<char[]> chunk(new char[n]);
    std::memcpy(chunk.get(), body.data(), n);
    reader.feed(std::string_view(chunk.get(), n));
    body.remove_prefix(n);
    // Sampled before finish(), so a refusal that only finish() finds leaves this false.
    refused = refused || reader.refused();
  }
  if (refused_before_end != nullptr) *refused_before_end = refused;
  return reader.finish();
}

std::optional<WsProxyRequest> read_byte_by_byte(std::string_view body) {
  WsProxyRequestReader reader;
  for (const char c : body) {
    const char byte[1] = {c};
    reader.feed(std::string_view(byte, 1));
  }
  return reader.finish();
}

std::optional<std::string> host_of(const std::optional<WsProxyRequest>& request) {
  if (!request) return std::nullopt;
  return request->host;
}

}  // namespace orvane::test
