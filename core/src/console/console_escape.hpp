// escape_unprintable: the escaping every console line applies to text a peer (or the environment)
// chose. Internal to the library; the console module and the lines that show such text use it.
#pragma once

#include <string>
#include <string_view>

namespace orvane::console {

// Text a peer chose, made safe to put into a line: line feed, carriage return and tab become \n,
// \r and \t; every other control character (C0, DEL and the C1 range U+0080 to U+009F) becomes
// \u{..} with its code point in lower-case hex (\u{1b} for escape); each byte that is not part
// of well-formed UTF-8 becomes \x.. in lower-case hex. Everything else, non-ASCII text and the
// backslash included, is kept as it is, so one event stays one line and sends nothing to the
// terminal but text.
std::string escape_unprintable(std::string_view text);

}  // namespace orvane::console
