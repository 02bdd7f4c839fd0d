// The recorded conversation: every step replayed with its draws, the state
// passing through its JSON form between steps as it does in the callers.
#include <map>

#include "test_support.h"

namespace qn::crypto::test {
namespace {

std::string text_of(const nlohmann::json& v) { return v.get<std::string>(); }

// A party's state is read back from its stored text at the start of a step, so a field lost in
// writing or reading would surface in a later one. A party needs its ratchet_init step first,
// because stored.at throws for an unknown name.
TEST(RatchetConversation, ReproducesEveryStepByteForByte) {
  const auto& conv = vectors()["ratchet"];
  const Bytes shared = unhex(text_of(conv["shared_secret"]));
  std::map<std::string, std::string> stored;  // party -> state JSON
  std::size_t step_no = 0;
  for (const auto& step : conv["steps"]) {
    SCOPED_TRACE("step " + std::to_string(step_no++) + ": " + text_of(step["op"]) + " by " +
                 text_of(step["party"]) + (step.contains("label") ? " " + text_of(step["label"]) : ""));
    const std::string op = step["op"], who = step["party"];
    if (op == "ratchet_init") {
      // The source is not an argument of ratchet_init, so it has to exist before the call. The
      // exhausted check afterwards catches a call that takes fewer draws than were recorded.
      ReplaySource rng(step["draws"]);
      std::optional<Bytes> remote, own;
      // Null in the recording means that the argument is absent, not that it is an empty key.
      if (!step["remote_pub"].is_null()) remote = unhex(text_of(step["remote_pub"]));
      if (!step["own_secret"].is_null()) own = unhex(text_of(step["own_secret"]));
      auto state = ratchet_init(shared, remote, own);
      ASSERT_TRUE(state);
      EXPECT_TRUE(rng.exhausted());
      stored[who] = ratchet_state_to_json(state.value());
    } else if (op == "ratchet_encrypt") {
      auto state = ratchet_state_from_json(stored.at(who));
      ASSERT_TRUE(state) << state.error().display();
      ReplaySource rng(step["draws"]);
      const std::string text = step["plaintext"];
      auto m = ratchet_encrypt(state.value(), Bytes(text.begin(), text.end()),
                               unhex(text_of(step["associated_data"])));
      ASSERT_TRUE(m) << m.error().display();
      EXPECT_TRUE(rng.exhausted());
      // Comparing text and not parsed values also fixes the member order and the number format.
      EXPECT_EQ(ratchet_message_to_json(m.value()), text_of(step["message_json"]));
      stored[who] = ratchet_state_to_json(state.value());
    } else {
      ASSERT_EQ(op, "receive");
      auto state = ratchet_state_from_json(stored.at(who));
      ASSERT_TRUE(state) << state.error().display();
      auto message = ratchet_message_from_json(text_of(step["message_json"]));
      ASSERT_TRUE(message) << message.error().display();
      ReplaySource no_draws;
      RatchetReceipt r = ratchet_receive(state.value(), message.value());
      // Checked ahead of the error branch, since a message can cause a step and still fail to
      // open.
      EXPECT_EQ(r.stepped, step["dh_step"].get<bool>());
      if (step.contains("error")) {
        ASSERT_FALSE(r.text);
        EXPECT_EQ(r.text.error().display(), text_of(step["error"]["display"]));
      } else {
        ASSERT_TRUE(r.text) << r.text.error().display();
        EXPECT_EQ(r.text.value(), text_of(step["plaintext"]));
      }
      // Stored after a failed message too, so the comparison with state_after also covers what a
      // failure leaves behind.
      stored[who] = ratchet_state_to_json(state.value());
    }
    EXPECT_EQ(stored[who], text_of(step["state_after"]));
  }
}

}  // namespace
}  // namespace qn::crypto::test
