// The --json mode's request handling: what a malformed, incomplete or unknown
// request is answered, and the methods that need no relay.
#include <gtest/gtest.h>

#include <mutex>

#include "fake_relay.h"
#include "shell/commands/commands_local.h"
#include "shell/commands/contacts.h"
#include "shell/commands/json_rpc_methods.h"
#include "shell/front/json_rpc_loop.h"
#include "test_support.h"

namespace qn::test {
namespace {

using nlohmann::json;

// Requests go in as raw text through answer(), which runs them against an app seeded with one chat
// and three messages, and the tests then compare the JSON reply with what the app's state and its
// files hold afterwards. A reply carries a result or an error code, or is absent altogether. The
// state is shared with the code under test, so the tests take app->mu around direct reads and
// writes and let go of it before calling answer() again.
class JsonRpc : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here, so relay has
  // to stay above home, which takes the relay's host. They are destroyed in reverse: the app goes
  // first, the relay last.
  JsonRpc() : home(relay.host()), me(make_app()) {
    std::lock_guard lock(me.app->mu);
    me.app->state.chats["a1b2c3d4e5f60718"] = ChatEntry{"Ann", std::string(64, 'a'), "", 0};
    // The last field is the outgoing flag and the third the timestamp. Timestamps rise from m1 to
    // m3, which lets the history test tell the newest two messages from the oldest.
    me.app->state.messages["a1b2c3d4e5f60718"] = {{"m1", "one", 1000, true},
                                                  {"m2", "two", 2000, false},
                                                  {"m3", "three", 3000, true}};
  }
  std::optional<json> answer(const std::string& line) { return answer_request_line(me.app, line); }

  FakeRelay relay;
  TempHome home;
  TestApp me;
};

TEST_F(JsonRpc, BadRequestsAreAnsweredWithTheirError) {
  struct Case {
    std::string line;
    int code;
    json id;
  };
  // The id is echoed as soon as it can be read, even when the rest is wrong. It is null when the
  // text does not parse, when the top level is not an object, or when the id is itself an object.
  // In the NUL row the std::string wrapper makes + append characters, so the tail stays in the
  // line and the whole line counts as unparsable. An unknown chat is -32001, while a known chat
  // with a bad value is -32602.
  const Case cases[] = {
      {"{not json", -32700, nullptr},
      {std::string(R"({"jsonrpc":"2.0","id":"nul","method":"info"})") + '\0' + "tail", -32700, nullptr},
      {"[1,2]", -32600, nullptr},
      {"\"text\"", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"info"})", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"info"})", -32600, 1},
      {R"({"id":"x","method":"info"})", -32600, "x"},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":"no_such_method"})", -32601, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"history","params":["a1b2c3d4e5f60718"]})", -32602, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"history"})", -32602, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"history","params":{"chat_id":"a1b2c3d4e5f60718","limit":-1}})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"history","params":{"chat_id":"0000000000000000"}})", -32001, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"rename","params":{"chat_id":"0000000000000000","name":"B"}})", -32001, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"rename","params":{"chat_id":"a1b2c3d4e5f60718","name":"  "}})", -32602, 9},
      {R"({"jsonrpc":"2.0","id":10,"method":"delete","params":{"chat_id":"0000000000000000"}})", -32001, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":"account_reset","params":{"confirm":"yes"}})", -32602, 11},
      {R"({"jsonrpc":"2.0","id":12,"method":"add_contact","params":{"invite":"quillnest:invite:x:y"}})", -32602, 12},
      {R"({"jsonrpc":"2.0","id":13,"method":"send","params":{"to":"a1b2c3d4e5f60718","text":""}})", -32602, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<json> a = answer(c.line);
    // Stops the test here when there is no reply, because the lines below dereference the
    // optional.
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["jsonrpc"], "2.0");
    EXPECT_EQ((*a)["id"], c.id);
    EXPECT_EQ((*a)["error"]["code"], c.code);
    EXPECT_FALSE((*a)["error"]["message"].get<std::string>().empty());
    EXPECT_FALSE(a->contains("result"));
  }
  // None of them changed anything.
  std::lock_guard lock(me.app->mu);
  // The blank rename and the empty send were aimed at this existing chat, so a partial effect
  // would show in its name or its message count.
  EXPECT_EQ(me.app->state.chats.at("a1b2c3d4e5f60718").name, "Ann");
  EXPECT_EQ(me.app->state.messages.at("a1b2c3d4e5f60718").size(), 3u);
}

// Deep nesting fits well inside the line limit; walking it by recursion (a
// copy of the params) overflowed the stack. It is refused with its id, and a
// request nested as deep as allowed still runs.
TEST_F(JsonRpc, NestingPastTheLimitIsRefusedAndNeverWalked) {
  // Builds the text directly, so the test itself never holds a deeply nested value: nested(2) is
  // "[[]]".
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // With "x" at level 2, 17 arrays put the innermost at level 18, a little past the limit, while
  // 300,000 would exhaust the stack if walked recursively. Both texts are well-formed JSON, so the
  // code is -32600 and not the parse error -32700.
  for (const std::size_t depth : {std::size_t{17}, std::size_t{300'000}}) {
    SCOPED_TRACE(depth);
    const auto a = answer(R"({"jsonrpc":"2.0","id":"deep","method":"chats","params":{"x":)" +
                          nested(depth) + "}}");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["id"], "deep");
    EXPECT_EQ((*a)["error"]["code"], -32600);
  }
  // Here the nesting starts at the top level, so there is no request object to take an id from and
  // the code alone is checked.
  const auto top = answer("[" + nested(300'000) + "]");
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["error"]["code"], -32600);
  // The request object is level 0, "params" level 1, "x" level 2: 14 more fit.
  const auto deepest = answer(R"({"jsonrpc":"2.0","id":"ok","method":"chats","params":{"x":)" +
                              nested(kMaxRequestDepth - 1) + "}}");
  ASSERT_TRUE(deepest);
  // The first array is the value of "x" at level 2, so kMaxRequestDepth - 1 arrays end exactly at
  // level kMaxRequestDepth, the deepest one accepted.
  EXPECT_TRUE(deepest->contains("result")) << deepest->dump();
}

TEST_F(JsonRpc, NotificationsAndBlankLinesGetNoAnswerButNotificationsRun) {
  EXPECT_EQ(answer(""), std::nullopt);
  EXPECT_EQ(answer("   "), std::nullopt);
  // A request without an id gets no reply even when it fails, so the unknown method is not
  // reported.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"no_such_method"})"), std::nullopt);
  // The same silence covers success; the changed name read below is the evidence that the rename
  // ran.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"rename","params":{"chat_id":"a1b2c3d4e5f60718","name":"Bo"}})"),
            std::nullopt);
  std::lock_guard lock(me.app->mu);
  EXPECT_EQ(me.app->state.chats.at("a1b2c3d4e5f60718").name, "Bo");
}

// The steps build on each other: the chat list must show the new name, and the delete comes last
// because it empties the state the others read.
TEST_F(JsonRpc, LocalMethodsAnswerFromTheState) {
  // A limit of 2 out of three messages drops the oldest, m1, and returns m2 and m3 with the older
  // one first.
  const auto history = answer(
      R"({"jsonrpc":"2.0","id":"h","method":"history","params":{"chat_id":"a1b2c3d4e5f60718","limit":2}})");
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)["result"],
            json::parse(R"([{"id":"m2","outgoing":false,"text":"two","timestamp":2000},
                            {"id":"m3","outgoing":true,"text":"three","timestamp":3000}])"));

  // Surrounding spaces are trimmed before the name is stored, so " Ann Lee " becomes "Ann Lee"
  // while the inner space stays.
  const auto renamed = answer(
      R"({"jsonrpc":"2.0","id":1,"method":"rename","params":{"chat_id":"a1b2c3d4e5f60718","name":" Ann Lee "}})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["result"]["name"], "Ann Lee");
  const auto chats = answer(R"({"jsonrpc":"2.0","id":2,"method":"chats"})");
  ASSERT_TRUE(chats);
  ASSERT_EQ((*chats)["result"].size(), 1u);
  EXPECT_EQ((*chats)["result"][0]["name"], "Ann Lee");
  EXPECT_EQ((*chats)["result"][0]["chat_id"], "a1b2c3d4e5f60718");

  const auto deleted = answer(
      R"({"jsonrpc":"2.0","id":3,"method":"delete","params":{"chat_id":"a1b2c3d4e5f60718"}})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["result"]["saved"], true);
  std::lock_guard lock(me.app->mu);
  EXPECT_TRUE(me.app->state.chats.empty());
  EXPECT_TRUE(me.app->state.messages.empty());
  // The deletion must reach the disk as well: chats.json is written again with an empty object.
  EXPECT_NE(home.read("chats.json").find("{}"), std::string::npos);
}

TEST_F(JsonRpc, OnesOwnInviteMakesNoChatAtThePromptOrInJson) {
  // A chat with oneself would send handshakes to oneself and loop in recovery.
  std::string own;
  {
    // The inner scope releases the lock before answer() and add_contact() work on the same app.
    std::lock_guard lock(me.app->mu);
    own = invite_string(me.app->state);
  }
  const auto added =
      answer(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "add_contact"},
                  {"params", {{"invite", own}}}}.dump());
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["error"]["code"], -32602);
  testing::internal::CaptureStdout();
  // The prompt's version reports by printing, so its output is captured; GetCapturedStdout() also
  // ends the capture.
  add_contact(me.app, own);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "That is your own invite: give it to others. A chat with yourself is not possible.\n");
  std::lock_guard lock(me.app->mu);
  EXPECT_EQ(me.app->state.chats.size(), 1u);  // Ann's, as before
  // Neither attempt may have posted anything to the relay, so no handshake went out.
  EXPECT_EQ(relay.count("POST", "/send"), 0u);
}

TEST_F(JsonRpc, ChatsAreNamedByNameOrPrefixAndReadingClearsUnread) {
  {
    std::lock_guard lock(me.app->mu);
    me.app->state.chats["a1b2c3d4e5f60718"].unread = 3;
    // The new chat shares the prefix "a1" with Ann's and differs from the third digit on, so
    // "a1ff" and "a1b2" each match one chat. Its name differs from "Ann" in case alone.
    me.app->state.chats["a1ffffffffffffff"] = ChatEntry{"ann", std::string(64, 'f'), "", 2};
  }
  auto call = [&](const std::string& method, const std::string& chat) {
    return answer(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method},
                       {"params", {{"chat_id", chat}}}}
                      .dump());
  };
  // Locks for a single read and releases on return, so it can be used between calls to answer().
  auto unread = [&](const std::string& id) {
    std::lock_guard lock(me.app->mu);
    return me.app->state.chats.at(id).unread;
  };
  // Two chats are called "ann" in some case: the name alone is refused.
  const auto ambiguous = call("history", "ANN");
  ASSERT_TRUE(ambiguous);
  EXPECT_EQ((*ambiguous)["error"]["code"], -32004);
  // A refused lookup must not count as reading, so the counter keeps its 3.
  EXPECT_EQ(unread("a1b2c3d4e5f60718"), 3u);

  const auto history = call("history", "a1b2c3");
  ASSERT_TRUE(history);
  // Without a limit all three messages come back.
  EXPECT_EQ((*history)["result"].size(), 3u);
  EXPECT_EQ(unread("a1b2c3d4e5f60718"), 0u);
  // The cleared counter is saved too, so a restart would not bring the 3 back.
  EXPECT_EQ(json::parse(home.read("chats.json"))["a1b2c3d4e5f60718"]["unread"], 0);

  const auto marked = call("mark_read", "a1ff");
  ASSERT_TRUE(marked);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((*marked)["result"], (json{{"chat_id", "a1ffffffffffffff"}, {"unread", 0}}));
  EXPECT_EQ(unread("a1ffffffffffffff"), 0u);

  const auto blocked = call("block", "a1ff");
  ASSERT_TRUE(blocked);
  EXPECT_EQ((*blocked)["result"], (json{{"chat_id", "a1ffffffffffffff"}, {"changed", true}}));
  // Blocking twice is no error: the second call, now by full id, answers changed false.
  const auto again = call("block", "a1ffffffffffffff");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"]["changed"], false);
  // The list stores the full id although the request gave a prefix, and holds it once after two
  // calls.
  EXPECT_EQ(json::parse(home.read("contact_rules.json"))["blocked"],
            json::array({"a1ffffffffffffff"}));
  const auto unblocked = call("unblock", "a1ff");
  ASSERT_TRUE(unblocked);
  EXPECT_EQ((*unblocked)["result"]["changed"], true);
  // Accepting a chat with nothing pending is answered with a result and changed false, not with an
  // error.
  const auto nothing_waits = call("accept", "a1b2");
  ASSERT_TRUE(nothing_waits);
  EXPECT_EQ((*nothing_waits)["result"]["changed"], false);
}

}  // namespace
}  // namespace qn::test
