// What the shell prints for each kind of relay answer, with the relay replaced
// by typed answers: a failed request, a user the relay does not know, a
// presence entry full of terminal controls.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/app/app_state.h"
#include "shell/commands/contacts.h"
#include "relay_client/relay_api.h"

namespace qn {
namespace {

// Answers every lookup with what the test put in; every post fails.
class CannedRelay final : public RelayApi {
 public:
  // Both answers start as a failed request, so a test that sets only one of them sees the other
  // lookup fail.
  RelayResult<RelayIdentity> identity_answer = RelayFailure::Unanswered;
  RelayResult<std::optional<RelayPresence>> presence_answer = RelayFailure::Unanswered;
  // Counts identity and presence lookups together. The other calls fail without being counted.
  int lookups = 0;

  RelayPosted register_key(const std::string&, const std::string&) override { return failed(); }
  RelayPosted register_identity(const std::string&, const std::string&,
                                const std::string&) override {
    return failed();
  }
  RelayPosted upload_prekeys(const PrekeyUpload&) override { return failed(); }
  RelayResult<RelayIdentity> identity(const std::string&) override {
    ++lookups;
    return identity_answer;
  }
  RelayResult<RelayPrekeyBundle> bundle(const std::string&) override { return failed(); }
  RelayResult<std::optional<RelayPresence>> presence(const std::string&) override {
    ++lookups;
    return presence_answer;
  }
  RelayPosted send(const Envelope&) override { return failed(); }
  RelayResult<std::string> challenge(const std::string&) override { return failed(); }
  RelayResult<std::vector<DeliveredMessage>> fetch(const std::string&) override {
    return failed();
  }
  RelayPosted ack(const std::string&, const std::string&) override { return failed(); }

 private:
  // One helper serves the posts and the typed results alike, because a RelayFailure converts to
  // either return type.
  static RelayFailure failed() { return RelayFailure::Unanswered; }
};

// The members are initialised in the order they are declared, so relay must stay above app, which
// is built from it. The test keeps its own typed pointer to set answers once the app exists.
struct Shell {
  std::shared_ptr<CannedRelay> relay = std::make_shared<CannedRelay>();
  AppHandle app = std::make_shared<SharedApp>(relay);
};

TEST(ShellRelayAnswers, OpeningSomeoneTheRelayCannotFind) {
  const std::string id = "0123456789abcdef";
  struct Case {
    const char* what;
    RelayResult<RelayIdentity> answer;
    std::string last_line;
  };
  // Both failures end in the same short line. The advice to register first appears just for a
  // relay that answered and said the user is not registered.
  const Case cases[] = {
      {"request failed", RelayFailure::Unanswered, "User " + id + " not found on relay.\n"},
      {"answer not JSON", RelayFailure::NotJson, "User " + id + " not found on relay.\n"},
      {"not registered", RelayIdentity{false, std::nullopt, std::nullopt},
       "User " + id + " not found on relay. Ask them to register first.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new shell for each case, so a chat or active chat left by one answer cannot affect the
    // checks of the next.
    Shell shell;
    shell.relay->identity_answer = c.answer;
    testing::internal::CaptureStdout();
    open_conversation(shell.app, id);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Looking up " + id + "...\n" + c.last_line);
    // The state is read under the app's mutex, taken once open_conversation has returned. A failed
    // lookup must leave neither a chat entry nor an open chat behind.
    std::lock_guard lock(shell.app->mu);
    EXPECT_TRUE(shell.app->state.chats.empty());
    EXPECT_FALSE(shell.app->state.active_chat);
  }
}

TEST(ShellRelayAnswers, GreetingIsSkippedWhenTheLookupFails) {
  const std::string id = "0123456789abcdef";
  struct Case {
    RelayResult<RelayIdentity> answer;
    std::string line;
  };
  const Case cases[] = {
      {RelayFailure::Unanswered, "[relay] ContactHello: lookup for " + id + " failed, skipping\n"},
      {RelayIdentity{false, std::nullopt, std::nullopt},
       "[relay] ContactHello: " + id + " not registered yet, skipping\n"},
  };
  for (const Case& c : cases) {
    Shell shell;
    // The contact is already in the chat list, with a 64-character key whose first 16 characters
    // are the id, so the skip can be put down to the relay's answer.
    shell.app->state.chats[id] = ChatEntry{"bob", id + std::string(48, '0'), "", 0};
    shell.relay->identity_answer = c.answer;
    testing::internal::CaptureStderr();
    send_contact_hello(shell.app, id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // Exactly one lookup: the relay was really asked, and a failure is not retried.
    EXPECT_EQ(shell.relay->lookups, 1);
  }
}

TEST(ShellRelayAnswers, PresenceLines) {
  const std::string id = "0123456789abcdef";
  const std::string none =
      "No presence info for " + id + " (never connected, or relay unreachable).\n";
  struct Case {
    RelayResult<std::optional<RelayPresence>> answer;
    std::string line;
  };
  // Two failures and a successful answer that holds no entry all give the same line. In the fourth
  // case the escape becomes U+241B and the line feed U+240A; its version "v\n1" follows the
  // printed "v", hence "vv". A default entry counts as offline, with "unknown" for both empty
  // texts.
  const Case cases[] = {
      {RelayFailure::Unanswered, none},
      {RelayFailure::NotJson, none},
      {std::optional<RelayPresence>{}, none},
      {std::optional<RelayPresence>{RelayPresence{true, "CLI\x1b[2J", "v\n1"}},
       id + ": online (CLI\u241b[2J vv\u240a1)\n"},
      {std::optional<RelayPresence>{RelayPresence{}}, id + ": offline (unknown vunknown)\n"},
  };
  for (const Case& c : cases) {
    Shell shell;
    shell.relay->presence_answer = c.answer;
    testing::internal::CaptureStdout();
    query_presence(shell.app, id + "ffff");  // cut to the id length
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

}  // namespace
}  // namespace qn
