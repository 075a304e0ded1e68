// Cost of reading the body of POST "/wsproxy", paid once per relay request: the body read whole
// (as one socket read delivers a typical body) and one byte at a time (the worst split a peer can
// choose), for a typical body and for a megabyte of skipped values.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy_request/ws_proxy_request.hpp"

namespace {

void read_body(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    auto request = orvane::parse_ws_proxy_request(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void read_body_byte_by_byte(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    orvane::WsProxyRequestReader reader;
    for (std::size_t i = 0; i < body.size(); ++i) reader.feed(body.substr(i, 1));
    auto request = reader.finish();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// What a page sends.
constexpr std::string_view kTypicalBody = R"({"host": "192.168.1.20"})";

void BM_TypicalBody(benchmark::State& state) { read_body(state, kTypicalBody); }
BENCHMARK(BM_TypicalBody);

void BM_TypicalBodyByteByByte(benchmark::State& state) {
  read_body_byte_by_byte(state, kTypicalBody);
}
BENCHMARK(BM_TypicalBodyByteByByte);

void BM_ArrayForm(benchmark::State& state) { read_body(state, R"(["192.168.1.20"])"); }
BENCHMARK(BM_ArrayForm);

// Members the reader has to skip, around the host.
void BM_SkippedMembers(benchmark::State& state) {
  read_body(state, R"({"id": 7, "session": "c2VjcmV0LXRva2VuLXZhbHVl", "retry": false, )"
                   R"("opts": [1, -2.5e3, true, null, {"a": "b\n", "c": []}], )"
                   R"("host": "192.168.1.20", "label": "printer \u00e9tage 2"})");
}
BENCHMARK(BM_SkippedMembers);

// A name and a host that need decoding: escapes, a surrogate pair, raw multi-byte UTF-8.
void BM_EscapedHost(benchmark::State& state) {
  read_body(state, "{\"\\u0068ost\": \"b\\u00fccher-\xE2\x82\xAC-\\ud83d\\ude00.example.test\"}");
}
BENCHMARK(BM_EscapedHost);

// A host of raw multi-byte UTF-8 near the length limit: every sequence is checked as it is copied.
void BM_Utf8Host(benchmark::State& state) {
  static const std::string body = [] {
    std::string b = "{\"host\": \"";
    for (int i = 0; i < 40; ++i) b += "b-\xC3\xBC-ch-\xE2\x82\xAC-\xF0\x9F\x98\x80.";
    return b + "\"}";
  }();
  read_body(state, body);
}
BENCHMARK(BM_Utf8Host);

// A megabyte of skipped values of every kind before the host: what a hostile page can send.
const std::string& large_body() {
  static const std::string body = [] {
    std::string b = "{\"pad\": [";
    while (b.size() < 1'000'000) {
      b += R"({"k": "v\u00e9 text", "n": -12.5e3, "b": [true, false, null], "d": [[[0]]]}, )";
    }
    return b + "0], \"host\": \"192.168.1.20\"}";
  }();
  return body;
}

void BM_LargeBody(benchmark::State& state) { read_body(state, large_body()); }
BENCHMARK(BM_LargeBody);

void BM_LargeBodyByteByByte(benchmark::State& state) {
  read_body_byte_by_byte(state, large_body());
}
BENCHMARK(BM_LargeBodyByteByByte);

}  // namespace
