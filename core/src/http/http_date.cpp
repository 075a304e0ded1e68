/*
 * Renders the current time into a fixed 29-byte text and hands out a view of a thread-local
 * buffer, which is rewritten in place when the second changes.
 */
#include "http/http_date.hpp"

namespace orvane::http {
namespace {

struct DateCache {
  std::time_t second = -1;
  char text[kHttpDateLength + 1] = {};
};

thread_local DateCache cache;

// Needs 0 to 99: 7 gives "07"; 100 would put a non-digit first.
void put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Formats `when` (seconds since the epoch) into out[0..29).
void format_http_date(std::time_t when, char* out) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  // tm_wday counts from Sunday as 0, so 3 picks the three letters at offset 9, "Wed".
  const char* day = kDays + 3 * parts.tm_wday;
  const char* month = kMonths + 3 * parts.tm_mon;
  int year = parts.tm_year + 1900;
  // "Www, DD Mmm YYYY HH:MM:SS GMT"
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  put2(out + 5, parts.tm_mday);
  out[7] = ' ';
  out[8] = month[0], out[9] = month[1], out[10] = month[2], out[11] = ' ';
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, parts.tm_hour);
  out[19] = ':';
  put2(out + 20, parts.tm_min);
  out[22] = ':';
  put2(out + 23, parts.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

}  // namespace

std::string_view current_http_date() {
  std::time_t now = std::time(nullptr);
  // Tests for a difference, not a later time, so a clock set back also gets fresh text.
  if (now != cache.second) {
    format_http_date(now, cache.text);
    cache.second = now;
  }
  return {cache.text, kHttpDateLength};
}

}  // namespace orvane::http
