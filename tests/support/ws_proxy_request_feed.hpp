// Ways to hand a body of POST "/wsproxy" to WsProxyRequestReader as a socket would: whole, one
// byte at a time, or in a split of pseudo-random chunk lengths. Shared by the unit tests and the
// fuzz target, which both check that the answer does not depend on the split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_request/ws_proxy_request.hpp"

namespace orvane::test {

// The 64-bit FNV-1a hash of `text`: a seed that stays the same for the same text.
std::uint64_t fnv1a(std::string_view text);

// Chunk lengths of every size a socket read gives: mostly short, sometimes empty, sometimes long.
// The same seed always gives the same lengths. A small generator of its own (xorshift64*), as one
// is made per split of every body.
class RandomSplit {
 public:
  explicit RandomSplit(std::uint64_t seed);
  // A split derived from the body itself, so that a fuzz input always has the same one.
  static RandomSplit for_body(std::string_view body);

  std::size_t next_length();

 private:
  std::uint64_t next();
  std::uint64_t state_;
};

// Feeds `body` to a fresh reader in the chunks `split` gives (an empty chunk included), then
// finishes. Each chunk is copied into a buffer of exactly its size, so that under
// AddressSanitizer a read past the end of a chunk is reported. `refused_before_end`, when given,
// tells whether refused() was true after some chunk.
std::optional<WsProxyRequest> read_in_chunks(std::string_view body, RandomSplit split,
                                             bool* refused_before_end = nullptr);

// Each byte is fed from a variable of its own on the stack, where AddressSanitizer also reports a
// read past it, at a fraction of the cost of a heap copy per byte.
std::optional<WsProxyRequest> read_byte_by_byte(std::string_view body);

// The host of an accepted body; nullopt for a refused one.
std::optional<std::string> host_of(const std::optional<WsProxyRequest>& request);

}  // namespace orvane::test
