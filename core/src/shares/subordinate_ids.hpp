// SubordinateIds: who owns each range of subordinate uids (/etc/subuid, subuid(5)).
//
// Any user may be given a range of uids (65,536 by default) to map in a user namespace of its own,
// and a process in such a namespace shows the helper one of those uids. Each range belongs to the
// user named on its line, so a connection from a subordinate uid is charged to that user: a user
// cannot multiply its shares by connecting from its ranges.
//
// Lines are "OWNER:FIRST:COUNT", OWNER a login name or a uid in decimal; other lines (comments,
// blanks, malformed ones, names that name no user) are passed over. Read once, when the helper
// starts; a missing or unreadable file means no ranges. Immutable after that: thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class SubordinateIds {
 public:
  // The uid a login name names; nullopt when none.
  using NameLookup = std::function<std::optional<uid_t>(const std::string&)>;

  SubordinateIds() = default;
  // The file's ranges, names looked up in the system's user database.
  static SubordinateIds read(const std::string& path);
  static SubordinateIds parse(std::string_view text, const NameLookup& lookup);

  // The owner of the range holding `uid`; `uid` itself when it is in no range (or in a range
  // of its own).
  uid_t owner_of(uid_t uid) const;
  std::size_t ranges() const { return ranges_.size(); }

 private:
  struct Range {
    uid_t first;
    uid_t count;
    uid_t owner;
    std::uint64_t reach;  // the end of the furthest range up to this one
  };
  std::vector<Range> ranges_;  // by first uid
};

}  // namespace orvane
