// How a sent message's state changes and what the user is told.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/app/app_state.h"
#include "shell/app/delivery_state.h"

namespace qn {
namespace {

constexpr const char* kAnnKey = "aaaaaaaaaaaaaaaa0000000000000000000000000000000000000000000000000";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One chat with Ann holding one message of ours, sealed `age_ms` ago.
AppState with_message(std::int64_t age_ms, Delivery state = Delivery::Waiting) {
  AppState s;
  s.chats["ann"] = ChatEntry{"Ann", kAnnKey, "", 0};
  s.messages["ann"].push_back(StoredMessage{"m1", "hello there", 0, true});
  s.outbox.add(OutboxRecord{"m1", "ann", state, "", std::nullopt, now_ms() - age_ms});
  return s;
}

std::string told(AppState& s, Delivery state, const std::string& reason = "") {
  testing::internal::CaptureStdout();
  set_delivery(s, "m1", state, reason, Announce::Background);
  return testing::internal::GetCapturedStdout();
}

TEST(DeliveryState, TellsWhatTheUserMustKnowAndNothingElse) {
  struct Case {
    std::int64_t age_ms;
    Delivery state;
    std::string reason;
    std::string line;
  };
  const std::vector<Case> cases{
      {120'000, Delivery::Delivered, "", "✓ Delivered to Ann: hello there\n"},
      {1'000, Delivery::Delivered, "", ""},  // read at once: the mark is enough
      {1'000, Delivery::Resent, "", "↻ Sent again to Ann: hello there\n"},
      {1'000, Delivery::Refused, "relay refused it (HTTP 400)",
       "✗ Not sent to Ann: hello there — relay refused it (HTTP 400)\n"},
  };
  for (const Case& c : cases) {
    AppState s = with_message(c.age_ms);
    EXPECT_EQ(told(s, c.state, c.reason), c.line);
    EXPECT_EQ(s.outbox.find("m1")->state, c.state);
    // The same state again says nothing more.
    EXPECT_EQ(told(s, c.state, c.reason), "");
  }
}

TEST(DeliveryState, AReceiptCountsOnlyFromThePartnerItWentTo) {
  AppState s = with_message(1'000);
  take_delivery_receipt(s, "m1", "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(s.outbox.find("m1")->state, Delivery::Waiting);
  take_delivery_receipt(s, "m1", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(s.outbox.find("m1")->state, Delivery::Delivered);
}

TEST(DeliveryState, AMessageTakenByTheRelayDropsItsSealedCopy) {
  AppState s = with_message(0, Delivery::Unsent);
  s.outbox.find("m1")->envelope = nlohmann::json{{"form", "ratchet"}};
  EXPECT_EQ(s.outbox.to_post(false), std::vector<std::string>{"m1"});
  testing::internal::CaptureStdout();
  set_delivery(s, "m1", Delivery::Waiting, "", Announce::Background);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(s.outbox.find("m1")->envelope);
  EXPECT_TRUE(s.outbox.to_post(true).empty());
}

}  // namespace
}  // namespace qn
