// Requester: who asked for something of the helper, as the accept of their control connection
// found them: the user at the other end (their uid) and the account everything they hold is
// charged to (shares/user_shares.hpp: their own, or the owner of the subordinate range the uid
// is in). A relay's owner is the requester who asked for it: only a client of `uid` is taken.
#pragma once

#include <sys/types.h>

namespace orvane {

struct Requester {
  uid_t uid = 0;
  uid_t account = 0;

  bool operator==(const Requester&) const = default;
};

}  // namespace orvane
