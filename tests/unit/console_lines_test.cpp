// The catalogue of console lines: each function composes its line byte for byte as users' scripts
// and the manual page know it, and the tests' check of printed lines (console_line_check.hpp)
// takes exactly the lines of the catalogue, on their streams.
#include <set>
#include <string>
#include <string_view>

#include "console/lines.hpp"
#include "console_line_check.hpp"
#include "gtest/gtest.h"

namespace orvane::console::lines {
namespace {

using test::in_catalogue;

// Each template is composed with a callback that judges the placeholder names it is handed and
// fills in nothing, so one pass checks both the names and the braces. Checks are EXPECTs
// throughout, so one bad entry does not hide those after it.
TEST(ConsoleLinesTest, EachTemplateNamesKnownPlaceholdersAndEachNameIsItsOwn) {
  // Holds views of the entries' names, not copies, which is enough because the catalogue outlives
  // the test.
  std::set<std::string_view> names;
  for (const auto& entry : kCatalogue) {
    // insert gives false in second when the name is already in the set, so the failure is reported
    // at the later of two entries sharing a name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
    // Every brace opens a placeholder that is closed, and known.
    const std::string bare = compose(entry.text, [&](std::string_view name) {
      // Stays true once a placeholder has matched; a name that matches none, or an empty list of
      // placeholders, leaves it false.
      bool known = false;
      for (const auto& placeholder : kPlaceholders) known = known || placeholder.name == name;
      EXPECT_TRUE(known) << "{" << name << "} in " << entry.text;
      // An empty value leaves only the template's fixed text in bare, so a brace found there
      // cannot have come from a value.
      return std::string_view();
    });
    // npos means that neither brace occurs. One that is left over was not taken by compose as part
    // of a placeholder, as with an opening brace that is never closed.
    EXPECT_EQ(bare.find_first_of("{}"), std::string::npos) << entry.text;
  }
}

// The expected texts are written out in full rather than built from the templates, so a changed
// template fails here even though its composing function still agrees with it.
TEST(ConsoleLinesTest, ComposesEachLineAsPrintedBeforeAndOnItsStream) {
  struct Case {
    // A reference to the catalogue's own constant, whose name and stream the loop below reads.
    const Line& entry;
    // Owns the text, since the composing functions' results are temporaries that end with the
    // table's initializer.
    std::string composed;
    std::string_view expected;
  };
  // Some values sit at an edge: 4294967295 and 18446744073709551615 are the largest 32-bit and
  // 64-bit unsigned numbers and would print as -1 if taken as signed. A count of 1 still reads "1
  // relays", as the wording does not bend to the number. In the host, "\\n" is a backslash and an
  // n, two characters, so the line stays one line.
  const Case cases[] = {
      {kListening, listening("127.0.0.1:45510"),
       "Orvane helper listening on http://127.0.0.1:45510"},
      {kClientConnected, client_connected(8000), "Client connected on proxy port 8000"},
      {kClientDisconnected, client_disconnected(8999), "Client disconnected from proxy port 8999"},
      {kFailedToReach, failed_to_reach("a\\nb:8083", "Connection refused (os error 111)"),
       "Failed to reach a\\nb:8083: Connection refused (os error 111)"},
      {kProxyEndedWithError,
       proxy_ended_with_error(8001, "Connection reset by peer (os error 104)"),
       "Proxy on port 8001 ended with error: Connection reset by peer (os error 104)"},
      {kRefusedOtherUser, refused_other_user(8002),
       "Refused a client of another user on proxy port 8002"},
      {kRefusedUnknownUser, refused_unknown_user(8003, "No such file or directory (os error 2)"),
       "Refused a client on proxy port 8003: cannot tell which user it is (No such file or "
       "directory (os error 2))"},
      {kRefusedOwnConnection, refused_own_connection(8004),
       "Refused the helper's own connection as a client on proxy port 8004"},
      {kRefusingUserConnections, refusing_user_connections(1000, 256),
       "Refusing control connections of user 1000: it holds its share of 256"},
      {kRefusingConnections, refusing_connections(2048),
       "Refusing control connections: the helper holds its limit of 2048"},
      {kRefusingUserRelays, refusing_user_relays(4294967295u, 0),
       "Refusing relays of user 4294967295: it holds its share of 0"},
      {kRefusingUserHeadBytes, refusing_user_head_bytes(1001, 1048576),
       "Refusing long request heads of user 1001: they hold its share of 1048576 bytes"},
      {kLeftOutLines, left_out_lines(17, 1000), "Left out 17 console lines of user 1000"},
      {kShutdownSignal, shutdown_signal(), "Shutdown signal received, stopping Orvane helper"},
      {kHandingRelaysOver, handing_relays_over(2), "Handing 2 relays over to the next start"},
      {kResumedRelays, resumed_relays(3), "Resumed 3 relays handed over by the previous helper"},
      {kClosedHandedRelays, closed_handed_relays(1),
       "Closed 1 relays handed over by the previous helper: their ports or shares are taken"},
      {kClosedStrayDescriptors, closed_stray_descriptors(4),
       "Closed 4 descriptors left by a previous helper that did not hand them over in order"},
      {kNotFullyConfined, not_fully_confined("Landlock: ABI 2 has no network rules"),
       "This system's kernel cannot fully confine the Orvane helper (Landlock: ABI 2 has no "
       "network rules): it runs with more access to files, ports and processes than it needs"},
      {kIdleStop, idle_stop(),
       "No requests for a while, stopping Orvane helper until the next request"},
      {kErrorServingConnection, error_serving_connection("request head too large"),
       "Error serving connection: request head too large"},
      {kErrorAcceptingConnection, error_accepting_connection("Too many open files (os error 24)"),
       "Error accepting connection: Too many open files (os error 24)"},
      {kAcceptingAgain, accepting_again(), "Accepting connections again"},
      {kErrorOpeningRelayPort, error_opening_relay_port("Too many open files (os error 24)"),
       "Error opening relay port: Too many open files (os error 24)"},
      {kErrorInRelay, error_in_relay(8005, "bad_alloc"), "Error in relay on port 8005: bad_alloc"},
      {kErrorInIdleExit, error_in_idle_exit("bad_alloc"), "Error in idle exit: bad_alloc"},
      {kErrorInSignalWatcher, error_in_signal_watcher("bad_alloc"),
       "Error in signal watcher: bad_alloc"},
      {kRefusedUnknownRequester, refused_unknown_requester("overflow uid"),
       "Refused a relay: cannot tell which user asked (overflow uid)"},
      {kErrorHandingRelaysOver, error_handing_relays_over("Os { code: 9 }"),
       "Error handing relays over: Os { code: 9 }"},
      {kFatalError, fatal_error("bind 127.0.0.1:45510: Os { code: 98 }"),
       "Error: bind 127.0.0.1:45510: Os { code: 98 }"},
      {kRuntimeFailed, runtime_failed("Os { code: 11 }"),
       "Failed building the Runtime: Os { code: 11 }"},
      {kSigtermHandlerFailed, sigterm_handler_failed("Os { code: 24 }"),
       "install SIGTERM handler: Os { code: 24 }"},
      {kSigintHandlerFailed, sigint_handler_failed("Os { code: 24 }"),
       "install SIGINT handler: Os { code: 24 }"},
      {kDroppedLines, dropped_lines(18446744073709551615u),
       "Dropped 18446744073709551615 console lines while output was blocked"},
  };
  // A set, so that two cases for one entry count once and cannot make up for an entry without a
  // case.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry.name));
    covered.insert(c.entry.name);
    EXPECT_EQ(c.composed, c.expected);
    // Each flag is worked out by ruling out the other stream: an entry for Stream::out gives
    // on_out true and on_err false, and one that is neither out nor err is expected on both.
    const bool on_out = c.entry.stream != Stream::err;
    const bool on_err = c.entry.stream != Stream::out;
    // Both streams are asked for every line, so a line taken on the wrong stream fails just as one
    // refused on its own does.
    EXPECT_EQ(in_catalogue(Stream::out, c.composed), on_out);
    EXPECT_EQ(in_catalogue(Stream::err, c.composed), on_err);
  }
  // Comparing sizes works because the first test holds the names unique: with one entry lacking a
  // case, covered is one smaller than the catalogue.
  EXPECT_EQ(covered.size(), std::size(kCatalogue)) << "a line of the catalogue has no case here";
}

// Here the lines are written by hand instead of composed, so the check also meets near misses that
// no composing function would give.
TEST(ConsoleLinesTest, CheckTakesFilledPlaceholdersOnly) {
  struct Case {
    std::string_view line;
    Stream stream;
    // The answer for this stream alone: "Accepting connections again" is refused on stderr, though
    // it is a line of the catalogue.
    bool listed;
  };
  // The refused lines mostly differ from a good one in a single way. A port of 0 passes, but an
  // empty one, a leading zero, a sign, a letter among the digits or a trailing space does not; a
  // changed capital or an added full stop also fails, so the whole line has to match. "Error: "
  // shows that a text placeholder may not be empty either.
  const Case cases[] = {
      // A host holding the fixed text that follows it, and escapes.
      {"Failed to reach a: b:8083: c: d:8083: Connection refused (os error 111)", Stream::out,
       true},
      {"Failed to reach \\u{1b}[31m:8083: No address", Stream::out, true},
      {"Orvane helper listening on http://127.0.0.1:40123", Stream::out, true},
      {"Client connected on proxy port 0", Stream::out, true},
      {"Client connected on proxy port ", Stream::out, false},
      {"Client connected on proxy port 08000", Stream::out, false},
      {"Client connected on proxy port -1", Stream::out, false},
      {"Client connected on proxy port 8000 ", Stream::out, false},
      {"Client connected on proxy port 80x0", Stream::out, false},
      {"client connected on proxy port 8000", Stream::out, false},
      {"Orvane helper listening on http://", Stream::out, false},
      {"Error: ", Stream::err, false},
      {"Error serving connection: x", Stream::out, false},
      {"Accepting connections again", Stream::err, false},
      {"Accepting connections again.", Stream::out, false},
      {"Left out 3 console lines of user ", Stream::out, false},
      {"", Stream::out, false},
      {"AddressSanitizer: heap-use-after-free", Stream::err, false},
  };
  for (const auto& c : cases) {
    // The line is quoted in the message so that a trailing space or an empty line can be seen in a
    // failure.
    EXPECT_EQ(in_catalogue(c.stream, c.line), c.listed)
        << "\"" << c.line << "\" on " << (c.stream == Stream::out ? "stdout" : "stderr");
  }
}

}  // namespace
}  // namespace orvane::console::lines
