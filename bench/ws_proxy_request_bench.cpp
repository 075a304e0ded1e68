// Cost of reading the body of POST "/wsproxy", paid once per relay request.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "orvane_helper/ws_proxy_request.hpp"

namespace {

void read_body(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    auto request = orvane::parse_ws_proxy_request(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// What a page sends.
void BM_TypicalBody(benchmark::State& state) { read_body(state, R"({"host": "192.168.1.20"})"); }
BENCHMARK(BM_TypicalBody);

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

}  // namespace
