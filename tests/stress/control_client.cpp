/*
 * Sends HTTP/1.1 requests over one kept connection and checks the answers byte for byte against
 * texts built here. Received bytes collect in `pending_` until a whole head and body are there;
 * one answer is then cut off the front and whatever follows stays for the next exchange. `open`
 * has to succeed before `exchange`, and again after a failure or an answer that closes the
 * connection.
 */
#include "control_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvane::stress {
namespace {

// Start of a response head that is complete in `text`: its length including the blank line.
std::size_t head_length(const std::string& text) {
  // Zero stands for "not complete yet"; it can't be a real length, as the blank line alone gives
  // 4.
  auto end = text.find("\r\n\r\n");
  return end == std::string::npos ? 0 : end + 4;
}

// The value of a lower-case field of the head; empty when absent.
std::string_view field_value(std::string_view head, std::string_view name) {
  // The leading line break ties the match to the start of a field, so a longer name ending in
  // `name` is not taken for it. The match is exact: lower case and one space after the colon.
  std::string key = "\r\n" + std::string(name) + ": ";
  auto at = head.find(key);
  if (at == std::string_view::npos) return {};
  auto start = at + key.size();
  auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

}  // namespace

bool ControlClient::open(Clock::time_point deadline, std::string* error) {
  // Also drops bytes left from an earlier connection, which would otherwise be read as the first
  // answer on this one.
  close();
  int code = 0;
  fd_ = connect_tcp("127.0.0.1", kControlPort, deadline, &code);
  if (!fd_.valid() && error)
    *error = std::string("connect to the control port: ") + std::strerror(code);
  return fd_.valid();
}

std::optional<HttpResponse> ControlClient::exchange(std::string_view request,
                                                    Clock::time_point deadline,
                                                    std::string* error) {
  // Each failure closes the connection: a late or half-read answer left on it would be taken for
  // the answer to the next request.
  auto fail = [&](std::string reason) -> std::optional<HttpResponse> {
    if (error) *error = std::move(reason);
    close();
    return std::nullopt;
  };
  if (!fd_.valid()) return fail("not connected");
  if (!send_all(fd_.get(), request, deadline))
    return fail(std::string("send: ") + std::strerror(errno));

  char buffer[16384];
  HttpResponse response;
  for (;;) {
    // Looks at the kept bytes before waiting, since they may already hold a whole answer and poll
    // would then wait for nothing.
    std::size_t head = head_length(pending_);
    if (head > 0) {
      std::string_view head_text(pending_.data(), head);
      if (head_text.size() < 12 || head_text.substr(0, 7) != "HTTP/1.") {
        return fail("answer does not start with a status line: " + pending_.substr(0, 60));
      }
      // In "HTTP/1.1 200 OK" the status takes offsets 9 to 11, hence the minimum of 12 bytes
      // above.
      int status = std::atoi(std::string(head_text.substr(9, 3)).c_str());
      if (status >= 100 && status < 200) {  // interim answer: skip it
        pending_.erase(0, head);
        continue;
      }
      std::string length_text(field_value(head_text, "content-length"));
      std::size_t body = length_text.empty() ? 0 : std::stoul(length_text);
      // `head_text` points into `pending_`, so the fields are read before the erase below.
      if (pending_.size() >= head + body) {
        response.status = status;
        response.closes = field_value(head_text, "connection") == "close";
        response.raw = pending_.substr(0, head + body);
        pending_.erase(0, head + body);
        if (response.closes) close();
        return response;
      }
    } else if (pending_.size() > 65536) {
      return fail("answer head longer than 64 KiB");
    }
    int ready = wait_fd(fd_.get(), POLLIN, deadline);
    if (ready == 0) return fail("no answer in time");
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n == 0) return fail("connection closed before the answer was complete");
    if (n < 0) {
      // Not a failure: the loop polls again under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string expected_answer(int status, std::string_view body, bool closes) {
  std::string reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 503 ? "Service Unavailable"
                                       : "";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  // Order counts, because answers are compared as whole text.
  text += kCorsFields;
  if (closes) text += "connection: close\r\n";
  text += "content-length: " + std::to_string(body.size()) + "\r\ndate: <DATE>\r\n\r\n";
  text += body;
  return text;
}

std::string relay_granted_body(int port) {
  return "{\"success\": true, \"port\": " + std::to_string(port) + "}";
}

std::string escape(std::string_view bytes, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits:
    // 0xff gives \xff.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r')
      text += "\\r";
    else if (c == '\n')
      text += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else
      text += static_cast<char>(c);
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

int granted_port(const HttpResponse& response) {
  if (response.status != 200) return 0;
  static constexpr std::string_view prefix = "{\"success\": true, \"port\": ";
  auto at = response.raw.find(prefix);
  if (at == std::string::npos) return 0;
  int port = std::atoi(response.raw.c_str() + at + prefix.size());
  if (port < kFirstRelayPort || port >= kRelayPortsEnd) return 0;
  // Rebuilding the whole answer from the parsed number rejects what atoi lets through, such as a
  // leading zero or text after the digits.
  if (mask_date(response.raw) != expected_answer(200, relay_granted_body(port), response.closes))
    return 0;
  return port;
}

}  // namespace orvane::stress
