// Another user, for tests: a forked child of the test that switches to another uid before it does
// anything, and the few loopback steps such a child takes (connect, send, read, ask the helper
// for a relay) written with system calls alone.
//
// The test process has threads running (the in-process server's workers) when it forks, so the
// child may use nothing that takes a lock or allocates: the raw_* helpers below, and plain reads of
// memory prepared before the fork. Every wait of theirs is bounded (5 s per send, receive or
// connect). Tests add no users: any uid will do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvane::test {

// A uid no account on the machine uses.
inline constexpr uid_t kOtherUid = 12345;

// Whether this process may switch a child to another uid (it is root).
bool can_switch_users();

// Forks a child that drops its supplementary groups, sets its gids and uids to `uid`
// (setresgid, setresuid), runs `body` and exits with its result (127 when the switch failed).
// The child's pid; -1 when the fork failed.
pid_t start_as_user(uid_t uid, const std::function<int()>& body);
// Waits up to `timeout` for the child: its exit status, or -1 when it did not end in time (it is
// killed then) or ended by a signal.
int wait_for_child(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// `body` as `uid`: run here when it is this process's uid, in a child otherwise; its result.
int run_as_user(uid_t uid, const std::function<int()>& body);

// A blocking connection to 127.0.0.x `address` and `port` with 5 s send and receive timeouts;
// -1 on failure, errno saying why.
int raw_connect(const char* address, std::uint16_t port);
bool raw_send(int fd, const char* data, std::size_t size);
// Reads until `size` bytes have come, end of stream, an error or a timeout; how many came.
std::size_t raw_read(int fd, char* buffer, std::size_t size);
// Reads until end of stream (or reset: true), an error or a timeout (false); `got` counts the
// bytes read meanwhile.
bool raw_read_until_closed(int fd, std::size_t& got);
// Sends the prepared relay request (POST "/wsproxy", whole) on a new connection to 127.0.0.1 and
// `control_port` and reads the answer into `answer` up to its body's closing brace; its length
// (0 when nothing came).
std::size_t raw_ask_for_relay(std::uint16_t control_port, const char* request, std::size_t size,
                              char* answer, std::size_t capacity);
// The same; the port the answer grants, 0 when it grants none.
std::uint16_t raw_request_relay(std::uint16_t control_port, const char* request, std::size_t size);

}  // namespace orvane::test
