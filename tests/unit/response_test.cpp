// Composing answer heads into the per-thread head area: the exact bytes, and the bound that keeps
// a head from running past the area.
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.hpp"

namespace orvane::http {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr char kUntouched = '\x5a';

// The head area inside a larger buffer whose tail shows any byte written past the area.
struct GuardedArea {
  GuardedArea() { bytes.fill(kUntouched); }
  HeadArea area() { return HeadArea(bytes.data(), kMaxResponseHead); }
  std::string head(std::size_t length) const { return std::string(bytes.data(), length); }
  bool tail_untouched() const {
    for (std::size_t i = kMaxResponseHead; i < bytes.size(); ++i) {
      if (bytes[i] != kUntouched) return false;
    }
    return true;
  }
  std::array<char, kMaxResponseHead + 4096> bytes;
};

TEST(ResponseHead, ComposesStatusFieldsConnectionLengthAndDate) {
  static constexpr std::array<ResponseField, 1> fields = {{{"x-one", "1"}}};
  Response response;
  response.status = 404;
  response.fields = fields;
  response.body = "abc";
  struct Case {
    const char* what;
    HeadLayout layout;
    std::string head;
  };
  const Case cases[] = {
      {"HTTP/1.1 kept alive",
       {1, ConnectionField::none, false},
       "HTTP/1.1 404 Not Found\r\nx-one: 1\r\ncontent-length: 3\r\ndate: " + std::string(kDate) +
           "\r\n\r\n"},
      {"HTTP/1.1 closing",
       {1, ConnectionField::close, false},
       "HTTP/1.1 404 Not Found\r\nx-one: 1\r\nconnection: close\r\ncontent-length: 3\r\ndate: " +
           std::string(kDate) + "\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       {0, ConnectionField::keep_alive, false},
       "HTTP/1.0 404 Not Found\r\nx-one: 1\r\nconnection: keep-alive\r\ncontent-length: "
       "3\r\ndate: " +
           std::string(kDate) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedArea out;
    std::size_t length = compose_response_head(response, c.layout, kDate, out.area());
    EXPECT_EQ(out.head(length), c.head);
  }
}

TEST(ResponseHead, EveryAnswerOfTheRouterFitsItsArea) {
  std::vector<Response> answers;
  for (Route route : {Route::root, Route::version, Route::relay_preflight, Route::not_found}) {
    answers.push_back(handle_request(route));
  }
  for (Response& answer : answers) {
    // The longest layout, and a body (the bound counts its length at 20 digits whatever it is).
    answer.body.assign(1'000'000, 'x');
    GuardedArea out;
    std::size_t length =
        compose_response_head(answer, {0, ConnectionField::keep_alive, false}, kDate, out.area());
    EXPECT_GT(length, 0u) << answer.status;
    EXPECT_TRUE(out.tail_untouched());
  }
}

TEST(ResponseHead, AHeadThatMightNotFitIsNotWrittenAtAll) {
  // The bound counts the longest connection field and a content-length of 20 digits, so a 200
  // answer with the date and one field "x-long" reaches it with a value of 384 bytes.
  struct Case {
    std::size_t value_length;
    bool written;
  };
  for (const Case& c : {Case{384, true}, Case{385, false}, Case{3 * kMaxResponseHead, false}}) {
    SCOPED_TRACE(c.value_length);
    const std::string value(c.value_length, 'v');
    const std::array<ResponseField, 1> fields = {{{"x-long", value}}};
    Response response;
    response.fields = fields;
    GuardedArea out;
    std::size_t length =
        compose_response_head(response, {0, ConnectionField::keep_alive, false}, kDate, out.area());
    EXPECT_EQ(length != 0, c.written);
    if (!c.written) {
      EXPECT_EQ(out.bytes[0], kUntouched);
    }
    EXPECT_TRUE(out.tail_untouched());
  }
  Response odd_status;
  odd_status.status = 1000;
  GuardedArea out;
  EXPECT_EQ(compose_response_head(odd_status, {}, kDate, out.area()), 0u);
}

TEST(ResponseHead, ErrorHeadsCloseAnHttp11ConnectionAndCarryNoBody) {
  GuardedArea out;
  std::size_t length = compose_error_head(431, 1, kDate, out.area());
  EXPECT_EQ(out.head(length),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\n"
            "content-length: 0\r\ndate: " +
                std::string(kDate) + "\r\n\r\n");
  length = compose_error_head(400, 0, kDate, out.area());
  EXPECT_EQ(out.head(length), "HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\ndate: " +
                                  std::string(kDate) + "\r\n\r\n");
}

}  // namespace
}  // namespace orvane::http
