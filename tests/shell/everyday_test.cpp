// Dates of messages, Tab completion, the settings file with its precedence,
// the command line's short options and profile, and /search.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "build_config.h"
#include "platform/line_keys.h"
#include "shell/app/clock_text.h"
#include "shell/app/user_settings.h"
#include "shell/commands/search_command.h"
#include "shell/front/cli_flags.h"
#include "shell/front/completion_words.h"

namespace qn {
namespace {

TEST(CivilTime, DatesAcrossTheWholeRangeOfTimestamps) {
  struct Case {
    std::int64_t ms;
    int offset;
    const char* date;
    const char* clock;
  } cases[] = {
      {0, 0, "1970-01-01", "00:00"},
      {1'700'000'000'000, 0, "2023-11-14", "22:13"},
      {1'700'000'000'000, 120, "2023-11-15", "00:13"},   // a zone east of UTC
      {951'782'400'000, 0, "2000-02-29", "00:00"},       // a leap day
      {-60'000, 0, "1969-12-31", "23:59"},
      {-1, -30, "1969-12-31", "23:29"},
      {253'402'300'799'000, 0, "9999-12-31", "23:59"},
  };
  for (const Case& c : cases) {
    const CivilTime t = civil_time(c.ms, c.offset);
    EXPECT_EQ(date_text(t), c.date) << c.ms;
    EXPECT_EQ(clock_text(t), c.clock) << c.ms;
  }
  // Whatever a peer sends formats without overflow.
  for (std::int64_t extreme : {std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
    const CivilTime t = civil_time(extreme, 0);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_FALSE(date_text(t).empty());
  }
}

AppState two_chats() {
  AppState s;
  s.chats["a1b2c3d4e5f60718"] = ChatEntry{"Alice", "a1b2", "", 0};
  s.chats["a1ffffffffffffff"] = ChatEntry{"alfred", "a1ff", "", 0};
  s.chats["cdb01aa500000000"] = ChatEntry{"Bob Smith", "cdb0", "", 0};
  return s;
}

TEST(Completion, CommandsFirstThenChatsAfterACommandThatTakesOne) {
  const AppState s = two_chats();
  const std::vector<std::string> commands = {"/accept", "/add", "/open", "/rename"};
  using V = std::vector<std::string>;
  struct Case {
    const char* before;
    const char* word;
    V want;
  } cases[] = {
      {"", "/a", {"/accept", "/add"}},
      {"", "/O", {"/open"}},
      {"", "al", {}},                                   // text to send: nothing to complete
      {"/open ", "al", {"Alice", "alfred"}},            // names without regard to case
      {"/open ", "a1", {"a1b2c3d4e5f60718", "a1ffffffffffffff"}},
      {"/open ", "cd", {"cdb01aa500000000"}},           // a name with blanks is not offered
      {"/OPEN ", "alf", {"alfred"}},
      {"/rename Alice ", "B", {}},                      // the new name is free text
      {"/add ", "a", {}},                               // an invite, not a chat
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completion_candidates(s, commands, c.before, c.word), c.want)
        << c.before << "|" << c.word;
  }
}

TEST(Completion, TheLineEditorCompletesTheWordBeforeTheCursor) {
  std::map<std::string, std::vector<std::string>> offers = {
      {"/op", {"/open"}}, {"al", {"alfred", "alfonso"}}, {"x", {"Xa", "xb"}}};
  const Completer completer = [&](const std::string&, const std::string& word) {
    const auto it = offers.find(word);
    return it == offers.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    const char* text;
    std::size_t cursor;
    bool changed;
    const char* want;
    std::size_t want_cursor;
  } cases[] = {
      {"/op", 3, true, "/open ", 6},           // one candidate: completed, a blank after
      {"/open al", 8, true, "/open alf", 9},   // several: what they share
      {"/open x", 7, false, "/open x", 7},     // nothing shared beyond what is typed
      {"/open zz", 8, false, "/open zz", 8},   // nothing offered
      {"/op tail", 3, true, "/open  tail", 6}, // only the word before the cursor
  };
  for (const Case& c : cases) {
    LineState state;
    state.text = utf8_to_u32(c.text);
    state.cursor = c.cursor;
    EXPECT_EQ(complete_word(state, completer), c.changed) << c.text;
    EXPECT_EQ(u32_to_utf8(state.text), c.want) << c.text;
    EXPECT_EQ(state.cursor, c.want_cursor) << c.text;
  }
  // Tab arrives from the console as its control character.
  ConsoleKeyDecoder decoder;
  const std::vector<KeyEvent> tab = decoder.decode(ConsoleKey{0x09, u'\t', false});
  ASSERT_EQ(tab.size(), 1u);
  LineState state;
  EXPECT_EQ(apply_key(state, tab[0], {}), KeyOutcome::Complete);
}

TEST(Settings, FileThenEnvironmentEachWithItsOrigin) {
  using O = SettingOrigin;
  // A development relay on port 3000 is plain; any other is TLS.
  const bool default_tls = !std::string(qn::config::DEFAULT_RELAY_HOST).ends_with(":3000");
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> env;
    std::string host;
    O host_origin;
    bool tls;
    O tls_origin;
    bool bell;
    std::size_t warnings;
  } cases[] = {
      {"nothing", "", {}, qn::config::DEFAULT_RELAY_HOST, O::Default, default_tls, O::Default, true, 0},
      {"file host without tls: the host's default",
       "relay_host = dev.example:3000\n", {}, "dev.example:3000", O::File, false, O::Default, true, 0},
      {"file tls", "relay_host=r.example\ntls = off\nbell = off\n", {}, "r.example", O::File, false,
       O::File, false, 0},
      {"environment over the file",
       "relay_host = r.example\ntls = off\n", {{"RELAY_HOST", "e.example"}, {"RELAY_TLS", "1"}},
       "e.example", O::Environment, true, O::Environment, true, 0},
      {"environment host keeps the file's tls", "tls = off\n", {{"RELAY_HOST", "e.example"}},
       "e.example", O::Environment, false, O::File, true, 0},
      {"environment host without any tls: its default", "", {{"RELAY_HOST", "e.example:3000"}},
       "e.example:3000", O::Environment, false, O::Default, true, 0},
      {"mistakes are warned about, never fatal",
       "# comment\n\ncolour = blue\nbell = loud\nno equals sign\nrelay_host =\n", {},
       qn::config::DEFAULT_RELAY_HOST, O::Default, default_tls, O::Default, true, 4},
  };
  for (const Case& c : cases) {
    UserSettings s = default_settings();
    apply_settings_text(s, c.file);
    apply_environment(s, [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.relay_host.value, c.host) << c.name;
    EXPECT_EQ(s.relay_host.origin, c.host_origin) << c.name;
    EXPECT_EQ(s.tls.value, c.tls) << c.name;
    EXPECT_EQ(s.tls.origin, c.tls_origin) << c.name;
    EXPECT_EQ(s.bell.value, c.bell) << c.name;
    EXPECT_EQ(s.warnings.size(), c.warnings) << c.name;
    EXPECT_EQ(relay_settings_of(s).host, c.host) << c.name;
  }
}

TEST(Settings, RequestsAndTimeFromTheFile) {
  UserSettings s = default_settings();
  apply_settings_text(s, "REQUESTS = Yes\r\ntime = Local\r\n");
  EXPECT_TRUE(s.requests.value);
  EXPECT_EQ(s.requests.origin, SettingOrigin::File);
  EXPECT_EQ(s.time.value, TimeZoneChoice::Local);
  EXPECT_TRUE(s.warnings.empty());
  apply_settings_text(s, "time = mars\n");
  EXPECT_EQ(s.time.value, TimeZoneChoice::Local);  // a bad value changes nothing
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0], "settings line 1: 'mars' is no value for time (ignored)");
}

TEST(CommandLine, ShortOptionsProfileAndStrayWords) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool version;
    bool help;
    std::optional<std::string> profile;
  } cases[] = {
      {{"-h"}, true, false, true, std::nullopt},
      {{"-V"}, true, true, false, std::nullopt},
      {{"-v"}, true, true, false, std::nullopt},
      {{"--profile", "work"}, true, false, false, "work"},
      {{"--profile=work.2"}, true, false, false, "work.2"},
      {{"--", "work"}, true, false, false, std::nullopt},  // after "--": ignored as before
      {{"work"}, false, false, false, std::nullopt},
      {{"--profile", "../x"}, false, false, false, std::nullopt},
      {{"--profile", ".hidden"}, false, false, false, std::nullopt},
      {{"--profile"}, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cli_flags(c.args);
    const auto* flags = std::get_if<CliFlags>(&parsed);
    ASSERT_EQ(flags != nullptr, c.ok) << c.args[0];
    if (!flags) continue;
    EXPECT_EQ(flags->version, c.version) << c.args[0];
    EXPECT_EQ(flags->help, c.help) << c.args[0];
    EXPECT_EQ(flags->profile, c.profile) << c.args[0];
  }
}

TEST(Search, OpenChatOrAllChatsWithDates) {
  AppState s;
  s.chats["a1b2c3d4e5f60718"] = ChatEntry{"Alice", "a1b2", "", 0};
  s.chats["cdb01aa500000000"] = ChatEntry{"Bob", "cdb0", "", 0};
  s.messages["a1b2c3d4e5f60718"] = {{"1", "the Password is", 1'700'000'000'000, false},
                                    {"2", "nothing here", 1'700'000'060'000, true}};
  s.messages["cdb01aa500000000"] = {{"3", "PASSWORD again\x1b[2J", 0, true}};
  EXPECT_EQ(search_report(s, "password"),
            "\n2 found in all chats:\n"
            "  ← [2023-11-14 22:13] Alice (a1b2c3d4): the Password is\n"
            "  → [1970-01-01 00:00] Bob (cdb01aa5): PASSWORD again\xE2\x90\x9B[2J\n\n");
  s.active_chat = "a1b2c3d4e5f60718";
  EXPECT_EQ(search_report(s, "password"),
            "\n1 found in this chat:\n  ← [2023-11-14 22:13] the Password is\n\n");
  EXPECT_EQ(search_report(s, "absent"), "No messages in this chat contain 'absent'.\n");
}

}  // namespace
}  // namespace qn
