// libFuzzer target for parse_request_head.
//
// Besides memory safety (ASan/UBSan), it checks the parser's contract on every input:
//   - a complete head lies within the buffer, every view points into it, the limits hold, and
//     parsing exactly head_length bytes gives the same head;
//   - re-parsing a growing buffer never changes its verdict: every prefix of the input is either
//     incomplete or gives exactly the verdict of the whole input (this is what lets the
//     connection re-parse from the start each time bytes arrive);
//   - error kinds map to a description and a status of the failure table.
// Prefixes are copied into buffers of their exact size, so a read past `size` is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/request_head.hpp"

namespace {

using namespace orvane::http;

bool inside(std::string_view view, const char* begin, std::size_t length) {
  return view.data() >= begin && view.data() + view.size() <= begin + length;
}

void check_result(const ParseResult& result, const RequestHead& head, const char* data,
                  std::size_t size) {
  switch (result.status) {
    case ParseStatus::complete:
      FUZZ_CHECK(result.error == HeadError::none);
      FUZZ_CHECK(result.head_length > 0 && result.head_length <= size);
      FUZZ_CHECK(result.head_length <= kMaxHeadBuffered);
      FUZZ_CHECK(!head.method.empty() && inside(head.method, data, result.head_length));
      FUZZ_CHECK(!head.target.empty() && inside(head.target, data, result.head_length));
      FUZZ_CHECK(head.target.size() <= kMaxTargetLength);
      FUZZ_CHECK(head.minor_version == 0 || head.minor_version == 1);
      FUZZ_CHECK(head.field_count <= kMaxHeaderFields);
      for (std::size_t i = 0; i < head.field_count; ++i) {
        FUZZ_CHECK(!head.fields[i].name.empty());
        FUZZ_CHECK(head.fields[i].name.size() <= kMaxFieldNameLength);
        FUZZ_CHECK(inside(head.fields[i].name, data, result.head_length));
        FUZZ_CHECK(inside(head.fields[i].value, data, result.head_length));
      }
      FUZZ_CHECK(head.framing == BodyFraming::content_length || head.content_length == 0);
      FUZZ_CHECK(head.content_length <= kMaxContentLength);
      FUZZ_CHECK(data[result.head_length - 1] == '\n');
      break;
    case ParseStatus::incomplete:
      FUZZ_CHECK(result.error == HeadError::none);
      FUZZ_CHECK(size < kMaxHeadBuffered);
      break;
    case ParseStatus::error: {
      FUZZ_CHECK(result.error != HeadError::none);
      FUZZ_CHECK(!head_error_description(result.error).empty());
      const int status = head_error_status(result.error);
      FUZZ_CHECK(status == 0 || status == 400 || status == 414 || status == 431);
      FUZZ_CHECK((status == 0) == (result.error == HeadError::http2_preface));
      break;
    }
  }
}

bool same_verdict(const ParseResult& a, const ParseResult& b) {
  return a.status == b.status && a.error == b.error && a.head_length == b.head_length;
}

bool same_head(const RequestHead& a, const RequestHead& b) {
  if (a.method != b.method || a.target != b.target || a.minor_version != b.minor_version ||
      a.field_count != b.field_count || a.keep_alive != b.keep_alive || a.framing != b.framing ||
      a.content_length != b.content_length || a.expect_continue != b.expect_continue) {
    return false;
  }
  for (std::size_t i = 0; i < a.field_count; ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) {
      return false;
    }
  }
  return true;
}

// The views of the two heads point into different copies; compare them by offset.
RequestHead rebased(const RequestHead& head, const char* from, const char* to) {
  const auto move = [&](std::string_view v) {
    return std::string_view(to + (v.data() - from), v.size());
  };
  RequestHead out = head;
  out.method = move(head.method);
  out.target = move(head.target);
  for (std::size_t i = 0; i < head.field_count; ++i) {
    out.fields[i].name = move(head.fields[i].name);
    out.fields[i].value = move(head.fields[i].value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static RequestHead whole_head;
  static RequestHead prefix_head;
  const char* data = reinterpret_cast<const char*>(bytes);

  const ParseResult whole = parse_request_head(data, size, whole_head);
  check_result(whole, whole_head, data, size);

  // Small inputs: every prefix; larger ones: a spread of cut points.
  const std::size_t step = size <= 512 ? 1 : size / 97 + 1;
  for (std::size_t cut = 0; cut < size; cut += step) {
    std::unique_ptr<char[]> copy(new char[cut == 0 ? 1 : cut]);
    if (cut != 0) std::memcpy(copy.get(), data, cut);
    const ParseResult prefix = parse_request_head(copy.get(), cut, prefix_head);
    check_result(prefix, prefix_head, copy.get(), cut);
    if (prefix.status == ParseStatus::incomplete) continue;
    FUZZ_CHECK(same_verdict(prefix, whole));
    if (prefix.status == ParseStatus::complete) {
      FUZZ_CHECK(same_head(rebased(prefix_head, copy.get(), data), whole_head));
    }
  }
  return 0;
}
