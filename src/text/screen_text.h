// Text that came from outside (peers, the relay, the data folder) made safe to
// show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// `text` with everything a terminal would act on instead of showing replaced
// by one visible character each: C0 controls (line feed included, so a value
// cannot start a line of its own) become their control pictures (ESC shows
// as U+241B), DEL becomes U+2421, and C1 controls, bidirectional embeddings,
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) and bytes that are
// not UTF-8 become U+FFFD. Everything else, emoji and every script included,
// is kept as it is. Stored files keep the original; only what is shown
// passes through here.
std::string screen_safe(std::string_view text);

// What stands at the start of each further line of a message text: no line
// the program writes begins with it, so a peer's text cannot pose as one.
inline constexpr std::string_view kContinuation = "   \u2506 ";  // ┆

// A message text of several lines, shown as such: split at each line feed
// (a carriage return right before it goes with it), each line passed through
// screen_safe, every line after the first led by kContinuation. No line
// feed is at the end. A text of one line comes out as screen_safe makes it.
std::string screen_safe_lines(std::string_view text);

}  // namespace qn
