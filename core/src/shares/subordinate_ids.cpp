/*
 * Turns the text of a subuid file into a table of uid ranges and finds which user owns a given
 * uid. Reading gathers the bytes and hands them to the parser, which keeps the well-formed lines,
 * sorts their ranges by first uid and then stores in each the furthest end seen so far. The owner
 * search depends on both the order and those ends: they let it stop early even when ranges
 * overlap.
 */
#include "shares/subordinate_ids.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "orvane_helper/owned_fd.hpp"

namespace orvane {
namespace {

// A file larger than this is not a subuid file anyone wrote: its rest is passed over.
constexpr std::size_t kMostRead = 1 << 20;

// The whole text must be digits: "12x" stops the conversion before its end and gives nullopt, as
// do a sign, a space or a value past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uid_t> user_database_lookup(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> room(4096);
  // An unknown name returns 0 with a null result, so both are tested.
  if (::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

SubordinateIds SubordinateIds::read(const std::string& path) {
  std::string text;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got <= 0 || text.size() >= kMostRead) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return parse(text, user_database_lookup);
}

SubordinateIds SubordinateIds::parse(std::string_view text, const NameLookup& lookup) {
  SubordinateIds ids;
  constexpr std::uint64_t kUidEnd = std::uint64_t{1} << 32;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t first_colon = line.find(':');
    // Without a first colon, npos + 1 wraps to 0; the test below still rejects the line.
    const std::size_t second_colon = line.find(':', first_colon + 1);
    if (line.empty() || line.front() == '#' || first_colon == std::string_view::npos ||
        second_colon == std::string_view::npos) {
      continue;
    }
    const std::string_view owner_text = line.substr(0, first_colon);
    auto first = decimal(line.substr(first_colon + 1, second_colon - first_colon - 1));
    auto count = decimal(line.substr(second_colon + 1));
    // Checking the first uid before the count keeps the subtraction from wrapping.
    if (owner_text.empty() || !first || !count || *count == 0 || *first >= kUidEnd ||
        *count > kUidEnd - *first) {
      continue;
    }
    std::optional<uid_t> owner;
    // Digits are taken as a uid before any name lookup.
    if (auto number = decimal(owner_text); number && *number < kUidEnd) {
      owner = static_cast<uid_t>(*number);
    } else {
      owner = lookup(std::string(owner_text));
    }
    if (!owner) continue;
    ids.ranges_.push_back({static_cast<uid_t>(*first), static_cast<uid_t>(*count), *owner, 0});
  }
  std::sort(ids.ranges_.begin(), ids.ranges_.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::uint64_t reach = 0;
  for (Range& range : ids.ranges_) {
    // Summed in 64 bits, since a range may end at 2^32. Ranges 1000:5000 and 2000:10 both get
    // reach 6000, so a search for 3000 misses the second but goes on to the first.
    reach = std::max(reach, std::uint64_t{range.first} + range.count);
    range.reach = reach;
  }
  return ids;
}

uid_t SubordinateIds::owner_of(uid_t uid) const {
  // The nearest range that starts at or below `uid`; ranges may overlap (nothing checks the file),
  // so earlier ones are looked at too, until none before reaches `uid`.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                [](uid_t value, const Range& r) { return value < r.first; });
  for (auto it = after; it != ranges_.begin();) {
    --it;
    if (it->reach <= uid) break;
    if (uid - it->first < it->count) return it->owner;
  }
  return uid;
}

}  // namespace orvane
