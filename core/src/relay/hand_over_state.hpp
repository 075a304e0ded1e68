// Packing parked relays (relay/parked_relay.hpp) into the named descriptors the service manager
// keeps between two processes of the helper, and unpacking them in the next.
//
// Each relay's sockets go under "relay-PORT-listener", "relay-PORT-client" and "relay-PORT-target".
// What each relay is goes into pipes ("relay-state-0", "relay-state-1", ...), one text line per
// relay, as many pipes as the lines need (a pipe holds at least a page, a line at most about
// 2 KiB); the last line of the last pipe says the state is complete. The pipes are written and
// their writing ends closed before anything is stored, and are packed first, the relays' sockets
// after them, copying relays before connecting ones before waiting ones: every relay was parked
// before it was packed, so a store cut short (its time ran out, or the process was killed) loses
// only the relays whose sockets it had not reached, and the next process resumes the others. (A
// manager that stores thousands of descriptors may take seconds: systemd 252 compares each new one
// with every one it holds.)
//
// unpack resumes only a complete state, the one an orderly stop leaves: anything else found (after
// a crash, or a stop cut short) is closed, since the next process cannot know which bytes of those
// streams were lost. It reads the pipes once: what it has read is gone from them. A relay whose
// descriptors are missing or are not sockets is closed too.
#pragma once

#include <cstddef>
#include <vector>

#include "orvane_helper/hand_over.hpp"
#include "relay/parked_relay.hpp"

namespace orvane {

// Empty when no pipe could be made: the relays are then closed (they end as without a hand-over).
HandOver pack(std::vector<ParkedRelay> relays);

struct Unpacked {
  std::vector<ParkedRelay> relays;
  std::size_t closed = 0;  // descriptors found but not resumed (closed by now)
};

Unpacked unpack(HandOver stored);

}  // namespace orvane
