// HandOver: what a stopping helper leaves for the next start of the helper, and what that start
// finds: descriptors, each under a name, kept meanwhile by the service manager (systemd's
// descriptor store). The relays live on in them: each relay's sockets, and the state that says
// what each one is (written into pipes, since the helper may not create memory files).
//
// Every name begins with kHandOverNamePrefix, so that the control listener, passed beside them
// under a name of the manager's, is never taken for one. The helper packs and unpacks them
// (relay/hand_over_state.hpp); the service manager only stores and returns them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvane_helper/owned_fd.hpp"

namespace orvane {

inline constexpr std::string_view kHandOverNamePrefix = "relay-";

struct StoredDescriptor {
  std::string name;  // at most 255 printable ASCII characters, no ':' (the store's rule)
  OwnedFd fd;
};

using HandOver = std::vector<StoredDescriptor>;

inline bool is_hand_over_name(std::string_view name) {
  return name.substr(0, kHandOverNamePrefix.size()) == kHandOverNamePrefix;
}

}  // namespace orvane
