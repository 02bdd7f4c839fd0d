// Splitting command lines, trimming typed lines and the prompt label.
#include <gtest/gtest.h>

#include "shell/commands/dispatcher.h"
#include "shell/front/interactive_loop.h"
#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {
namespace {

TEST(TrimWhitespace, RemovesAsciiAndUnicodeSpaceOnBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  /help  ", "/help"},
      {"\t hello world \r", "hello world"},
      {"   ", ""},
      {"", ""},
      {"\u00a0/chats\u3000", "/chats"},          // no-break and ideographic space
      {"a\u2003b", "a\u2003b"},                  // inner space is kept
      {"\u2003", ""},
      {"\xff ", "\xff"},                         // invalid UTF-8 byte is not space
      {"привет ", "привет"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.want) << c.in;
}

TEST(ParseCommandLine, SplitsAtFirstBlankLowersWordKeepsArgumentCase) {
  struct Case {
    std::string line;
    CommandLine want;
  } cases[] = {
      {"/help", {"/help", std::nullopt}},
      {"/HELP", {"/help", std::nullopt}},
      {"/Chats anything", {"/chats", "anything"}},
      {"/open AbC123", {"/open", "AbC123"}},
      {"/rename id   Bob Smith ", {"/rename", "id   Bob Smith"}},
      {"/open    ", {"/open", std::nullopt}},       // blank argument is no argument
      {"/open \t ", {"/open", std::nullopt}},
      {"/open\tabc", {"/open\tabc", std::nullopt}},  // only U+0020 separates
      {"/ПРИВЕТ Мир", {"/привет", "Мир"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command_line(c.line), c.want) << c.line;
}

TEST(PromptFor, FollowsTheOpenConversation) {
  AppState s;
  s.user_id = "0123456789abcdef";
  EXPECT_EQ(prompt_for(s), "0123456789abcdef> ");

  s.chats["aaaaaaaaaaaaaaaa"] = ChatEntry{"Bob Smith", "pk", "", 0};
  s.active_chat = "aaaaaaaaaaaaaaaa";
  EXPECT_EQ(prompt_for(s), "Bob Smith> ");

  s.active_chat = "bbbbbbbbbbbbbbbb";  // open chat without an entry
  EXPECT_EQ(prompt_for(s), "bbbbbbbbbbbbbbbb> ");
}

TEST(PromptFor, SaysWhomALineGoesToAndHowManyChatsWaitToBeRead) {
  AppState s;
  s.user_id = "0123456789abcdef";
  s.chats["aaaaaaaaaaaaaaaa"] = ChatEntry{"Bob", "pk", "", 0};
  s.chats["cccccccccccccccc"] = ChatEntry{"bob", "pk", "", 2};
  s.chats["dddddddddddddddd"] = ChatEntry{"Dee", "pk", "", 1};
  EXPECT_EQ(prompt_for(s), "(2 unread) 0123456789abcdef> ");
  // Two chats are shown as "bob": the id tells which one a typed line goes to.
  s.active_chat = "aaaaaaaaaaaaaaaa";
  EXPECT_EQ(prompt_for(s), "(2 unread) Bob [aaaaaaaa]> ");
  s.active_chat = "dddddddddddddddd";
  s.chats["dddddddddddddddd"].unread = 0;
  s.chats["cccccccccccccccc"].unread = 0;
  EXPECT_EQ(prompt_for(s), "Dee> ");
}

}  // namespace
}  // namespace qn
