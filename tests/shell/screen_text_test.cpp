// The screen filter for outside text: what a terminal would act on becomes one
// visible character, everything printable stays as it is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/app/app_state.h"
#include "shell/commands/commands_local.h"
#include "shell/commands/presence_line.h"
#include "text/screen_text.h"
#include "shell/commands/update_command.h"
#include "platform/line_editor.h"
#include "relay_client/relay_answers.h"
#include "base/utf8.h"

namespace qn {
namespace {

const std::string kFffd = "\uFFFD";

TEST(ScreenSafe, ReplacesControlsOverridesAndStrayBytes) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "Bob: see you at 5!", "Bob: see you at 5!"},
      {"emoji, joiners and other scripts stay",
       "Привет 👋 👩‍👩‍👧 日本語 مرحبا שלום e\u0301", "Привет 👋 👩‍👩‍👧 日本語 مرحبا שלום e\u0301"},
      {"clear screen", "\x1b[2Jhi", "\u241b[2Jhi"},
      {"OSC 52 clipboard write", "\x1b]52;c;aGk=\x07", "\u241b]52;c;aGk=\u2407"},
      {"OSC 0 window title ended by ST", "\x1b]0;owned\x1b\\", "\u241b]0;owned\u241b\\"},
      {"line breaks cannot start a fake line", "a\nb\r\tc", "a\u240ab\u240d\u2409c"},
      {"NUL", std::string("a\0b", 3), "a\u2400b"},
      {"DEL", "a\x7f" "b", "a\u2421b"},
      {"C1 CSI and NEL", "\u009b31m\u0085", kFffd + "31m" + kFffd},
      {"right-to-left override", "\u202etxt.exe", kFffd + "txt.exe"},
      {"embeddings and pop", "\u202a\u202b\u202cx\u202d", kFffd + kFffd + kFffd + "x" + kFffd},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", kFffd + "a" + kFffd + "b" + kFffd + "c" + kFffd},
      {"marks that only nudge neutral characters stay", "a\u200eb\u200fc", "a\u200eb\u200fc"},
      {"raw C1 byte is not UTF-8", "a\x9b" "31m", "a" + kFffd + "31m"},
      {"each stray byte once", "\xff\x80\xe2\x82", kFffd + kFffd + kFffd + kFffd},
      {"overlong ESC", "\xc0\x9b", kFffd + kFffd},
      {"control pictures are already harmless", "\u241b[2J", "\u241b[2J"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(screen_safe(c.in), c.want) << c.what;
}

std::string encode(char32_t cp) {
  std::string out;
  utf8_append(cp, out);
  return out;
}

bool acts_on_terminal(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Over every scalar value: nothing a terminal acts on gets through, anything
// else is kept byte for byte, and the result is again valid, stable text.
TEST(ScreenSafe, EveryScalarValueIsShownOrStoodInFor) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = encode(cp);
    const std::string out = screen_safe(in);
    if (acts_on_terminal(cp)) {
      ASSERT_EQ(out.size(), 3u) << std::hex << static_cast<unsigned>(cp);
      ASSERT_TRUE(out == kFffd || (out.compare(0, 2, "\xE2\x90") == 0))
          << std::hex << static_cast<unsigned>(cp);
    } else {
      ASSERT_EQ(out, in) << std::hex << static_cast<unsigned>(cp);
    }
    ASSERT_EQ(screen_safe(out), out) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(ScreenSafe, DisplayBlocksShowOutsideTextFiltered) {
  // The stand-in counts as one character, so the columns of /chats still line up.
  EXPECT_EQ(format_chat_row("\x1b[2J", ChatEntry{"\u202eevil", "pk", "hi\x07", 1}, false),
            "  \u241b[2J" + std::string(7, ' ') + kFffd + "evil" + std::string(15, ' ') +
                " | hi\u2407 | 1\n");
  EXPECT_EQ(format_history_row(StoredMessage{"id", "\x1b]0;t\x07x", 0, false}),
            "  ← [00:00] \u241b]0;t\u2407x\n");
  // Changelog lines keep their breaks (a CRLF break included) but nothing else.
  EXPECT_EQ(format_changelog("fixes\r\n\x1b[2Jmore\u009b"),
            "\nfixes\n\u241b[2Jmore" + kFffd + "\n\n");
  const std::string id = "0123456789abcdef";
  const nlohmann::json presence{
      {id, {{"online", true}, {"platform", "\x1b]52;c;aGk=\x07"}, {"version", "1\n2"}}}};
  EXPECT_EQ(presence_line(id, read_presence(presence, id)), id + ": online (\u241b]52;c;aGk=\u2407 v1\u240a2)\n");
  EXPECT_EQ(presence_line("\x1b[2J", std::nullopt),
            "No presence info for \u241b[2J (never connected, or relay unreachable).\n");
}

class RecordingPrinter : public ExternalPrinter {
 public:
  void print(const std::string& text) override { printed += text; }
  std::string printed;
};

// Lines printed above the prompt are filtered whole, whatever the caller
// inserted; only the line feed that ends them stays a line feed.
TEST(ScreenSafe, BackgroundLinesReachThePrinterFiltered) {
  AppState state;
  auto printer = std::make_shared<RecordingPrinter>();
  state.printer = printer;
  background_print(state, "📩 \x1b]0;Bob\x07: one\ntwo\u202e");
  EXPECT_EQ(printer->printed, "📩 \u241b]0;Bob\u2407: one\u240atwo" + kFffd + "\n");
}

// A message of several lines keeps them, and no line a peer writes can begin
// where the program's own lines begin.
TEST(ScreenSafe, MessageLinesEachFollowTheContinuationMark) {
  const std::string mark(kContinuation);
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"one line as screen_safe has it", "hi\t\x1b[2J", "hi\u2409\u241b[2J"},
      {"lines", "one\ntwo\nthree", "one\n" + mark + "two\n" + mark + "three"},
      {"a carriage return before a line feed goes with it", "a\r\nb", "a\n" + mark + "b"},
      {"a lone carriage return cannot go back over a line", "a\rb", "a\u240db"},
      {"a fake program line is led by the mark", "hi\n[crypto] Session reset",
       "hi\n" + mark + "[crypto] Session reset"},
      {"empty lines are kept, at the end too", "a\n\n", "a\n" + mark + "\n" + mark},
  };
  for (const Case& c : cases) EXPECT_EQ(screen_safe_lines(c.in), c.want) << c.what;

  AppState state;
  auto printer = std::make_shared<RecordingPrinter>();
  state.printer = printer;
  background_print_message(state, "📩 B\nob: ", "one\ntwo\u202e");
  EXPECT_EQ(printer->printed, "📩 B\u240aob: one\n" + mark + "two" + kFffd + "\n");
}

}  // namespace
}  // namespace qn
