// Micro-benchmark of parse_request_head on heads a browser actually sends to the helper: a
// Chromium navigation to "/" (14 fields, 646 bytes), the fetch() of POST "/wsproxy" that a page
// makes (16 fields), a 10-field head of about 500 bytes (the size the target is stated for:
// under 200 ns on the development machine), and a minimal head for the fixed cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/request_head.hpp"

namespace {

using namespace orvane::http;

// The blank line that closes the head is also the last thing in the string, so a parse that
// reports complete has consumed nothing but head bytes. The field count shown in the report should
// be 14 for this input.
const std::string kChromiumNavigation =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:45510\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// Unlike the other inputs, this one goes on after the blank line: the JSON body sits in the same
// buffer, as when one socket read delivers both. The parser must report complete with bytes left
// over.
const std::string kChromiumFetchWsProxy =
    "POST /wsproxy HTTP/1.1\r\n"
    "Host: 127.0.0.1:45510\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: 22\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Content-Type: application/json\r\n"
    "Accept: */*\r\n"
    "Origin: https://app.example.com\r\n"
    "Sec-Fetch-Site: cross-site\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: https://app.example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n"
    "{\"host\":\"192.168.1.20\"}";

// The size named by the target: about 10 fields and 500 bytes (a navigation without the
// optional client hints).
const std::string kTenFields =
    "GET /version HTTP/1.1\r\n"
    "Host: 127.0.0.1:45510\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// One field and 35 bytes: 16 for the request line, 17 for Host and 2 for the blank line.
const std::string kMinimal = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Times repeated parses of one unchanged buffer. A status other than complete turns the run into
// an error report, so a broken input can't pass for a fast one.
void parse_head(benchmark::State& state, const std::string& bytes) {
  // Allocated once, outside the loop, so the allocation isn't timed; each pass parses into the
  // same object.
  const auto head = std::make_unique<RequestHead>();
  for (auto _ : state) {
    // Lets the pointer escape. With the ClobberMemory below, the compiler must assume the bytes
    // may have changed, so it can't reuse an earlier pass's parse.
    benchmark::DoNotOptimize(bytes.data());
    const ParseResult result = parse_request_head(bytes.data(), bytes.size(), *head);
    benchmark::DoNotOptimize(result);
    // Forces the writes into *head to really happen, since nothing in the loop reads its fields.
    benchmark::ClobberMemory();
    if (result.status != ParseStatus::complete) state.SkipWithError("head not complete");
  }
  // The whole string counts, body included: 1000 passes over kMinimal give 35000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["head_bytes"] = static_cast<double>(bytes.size());
  // Read after the loop, so it shows what the last parse left.
  state.counters["fields"] = static_cast<double>(head->field_count);
}

void BM_ChromiumNavigation(benchmark::State& state) { parse_head(state, kChromiumNavigation); }
void BM_ChromiumFetchWsProxy(benchmark::State& state) { parse_head(state, kChromiumFetchWsProxy); }
void BM_TenFields(benchmark::State& state) { parse_head(state, kTenFields); }
void BM_Minimal(benchmark::State& state) { parse_head(state, kMinimal); }

// Registration runs during static initialization; the strings above are ready by the time main
// starts the runs.
BENCHMARK(BM_ChromiumNavigation);
BENCHMARK(BM_ChromiumFetchWsProxy);
BENCHMARK(BM_TenFields);
BENCHMARK(BM_Minimal);

}  // namespace
