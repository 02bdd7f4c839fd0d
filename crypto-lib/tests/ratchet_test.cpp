/*
 * Exercises the ratchet between two parties, Alice who sends first and Bob who responds. Messages
 * sealed from one state are handed to the other, either through ratchet_receive, which performs a
 * DH step when the header key is new, or straight to ratchet_decrypt, which needs the step to have
 * been made. The tests follow the receiving index and the stored keys of skipped messages to check
 * order, gaps and replays. Failure cases work on copies of a state, because the calls change it in
 * place.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

using Kind = CryptoError::Kind;

// The result is in ascending order if skipped_keys iterates by key, which the comparisons with
// literal lists below depend on.
std::vector<std::uint64_t> skipped_indexes(const RatchetState& s) {
  std::vector<std::uint64_t> out;
  for (const auto& [i, k] : s.skipped_keys) out.push_back(i);
  return out;
}

TEST(Ratchet, ResponderNeedsTheReceivingStepFirst) {
  Session s = new_session();
  RatchetMessage m = seal(s.alice, "hi");
  // A copy is used for the direct attempt, so that s.bob is still untouched for the receive call
  // below.
  RatchetState bob = s.bob;
  auto direct = ratchet_decrypt(bob, m);
  ASSERT_FALSE(direct);
  // Bob has no receiving chain until he has made a step with Alice's header key, so the direct
  // call reports a state problem and not a bad message.
  EXPECT_EQ(direct.error().kind(), Kind::RatchetOutOfSync);
  RatchetReceipt r = ratchet_receive(s.bob, m);
  EXPECT_TRUE(r.stepped);
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text.value(), "hi");
}

TEST(Ratchet, ResponderCannotSpeakFirst) {
  Session s = new_session();
  // Bob gets a sending chain from his first receiving step. Before that there is no key to encrypt
  // with, and the call must fail instead of inventing one.
  auto m = ratchet_encrypt(s.bob, Bytes{'x'}, Bytes{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), Kind::RatchetOutOfSync);
}

TEST(Ratchet, RepliesSwitchHeaderKeyOnceAndBothSidesKeepTalking) {
  Session s = new_session();
  // Both are sealed before Bob answers, so a1 can arrive late, after his own sending key has
  // changed.
  RatchetMessage a0 = seal(s.alice, "a0"), a1 = seal(s.alice, "a1");
  ASSERT_TRUE(ratchet_receive(s.bob, a0).text);
  RatchetMessage b0 = seal(s.bob, "b0"), b1 = seal(s.bob, "b1");
  // Receiving a0 gave Bob a new key pair. His replies carry its public key, and b1 reuses it
  // because nothing new arrived in between.
  EXPECT_NE(b0.header_key, a0.header_key);
  EXPECT_EQ(a1.header_key, a0.header_key);
  EXPECT_EQ(b1.header_key, b0.header_key);
  RatchetReceipt at_alice = ratchet_receive(s.alice, b0);
  EXPECT_TRUE(at_alice.stepped);
  ASSERT_TRUE(at_alice.text);
  EXPECT_EQ(at_alice.text.value(), "b0");
  RatchetMessage a2 = seal(s.alice, "a2");
  EXPECT_EQ(a2.header_key, a0.header_key);  // the sending chain is kept
  // The tuples hold pointers to the states, since each receive must advance the real session. None
  // of the three messages brings a new header key, so no step may happen, even for a1, which was
  // sealed before Bob's replies.
  for (auto [state, m, text] : {std::tuple{&s.bob, a1, "a1"}, std::tuple{&s.alice, b1, "b1"},
                                std::tuple{&s.bob, a2, "a2"}}) {
    RatchetReceipt r = ratchet_receive(*state, m);
    EXPECT_FALSE(r.stepped);
    ASSERT_TRUE(r.text) << text;
    EXPECT_EQ(r.text.value(), text);
  }
}

// Bob never gets messages 80 and 90; at index 200 a message with index 210
// arrives, which stores 200..209 and drops every key below 211 - 128 = 83.
TEST(Ratchet, SkippedKeysLiveForAWindowOf128Indexes) {
  Session s = new_session();
  std::vector<RatchetMessage> sent;
  // All 211 messages are sealed up front on one sending chain, so the position in the vector
  // equals the chain index.
  for (int i = 0; i <= 210; ++i) sent.push_back(seal(s.alice, "m" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    if (i == 80 || i == 90) continue;
    ASSERT_TRUE(ratchet_receive(s.bob, sent[i]).text) << i;
  }
  EXPECT_EQ(s.bob.next_receiving_index, 200u);
  EXPECT_EQ(skipped_indexes(s.bob), (std::vector<std::uint64_t>{80, 90}));

  // Index 50 lies below the next expected index and has no stored key, because its key was used
  // when it was first read.
  auto replay = ratchet_decrypt(s.bob, sent[50]);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), Kind::MessageReplay);

  auto jump = ratchet_decrypt(s.bob, sent[210]);
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump.value(), "m210");
  EXPECT_EQ(s.bob.next_receiving_index, 211u);
  // Key 80 is below the limit of 83 and is gone, while 90 stays. The key for 210 was used at once,
  // so it is not stored.
  std::vector<std::uint64_t> want{90};
  for (std::uint64_t i = 200; i < 210; ++i) want.push_back(i);
  EXPECT_EQ(skipped_indexes(s.bob), want);

  // A message that was never read gives the same error as a replay once its key has been dropped;
  // the state keeps no record that would tell the two apart.
  auto pruned = ratchet_decrypt(s.bob, sent[80]);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind(), Kind::MessageReplay);
  auto late = ratchet_decrypt(s.bob, sent[90]);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.value(), "m90");
}

TEST(Ratchet, OneMessageMayOpenAGapOfAtMost1000) {
  Session s = new_session();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i <= 1002; ++i) sent.push_back(seal(s.alice, "m" + std::to_string(i)));
  ASSERT_TRUE(ratchet_receive(s.bob, sent[0]).text);  // next_receiving_index = 1

  // The refused attempt runs on a copy, so it can be compared with the original afterwards.
  RatchetState copy = s.bob;
  auto refused = ratchet_decrypt(copy, sent[1002]);  // 1001 above
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::RatchetOutOfSync);
  EXPECT_EQ(copy, s.bob);  // refused before any key was derived

  // The gap is 1001 - 1 = 1000, which is still allowed. Index 1002 would make it 1001.
  auto accepted = ratchet_decrypt(s.bob, sent[1001]);  // exactly 1000 above
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted.value(), "m1001");
  auto kept = skipped_indexes(s.bob);
  // The next index is now 1002, and 1002 - 128 = 874. Keys 1 to 873 fall outside the window
  // although this same call passed over them.
  ASSERT_EQ(kept.size(), 127u);  // 874..1000 survive the window
  EXPECT_EQ(kept.front(), 874u);
  EXPECT_EQ(kept.back(), 1000u);
}

// Changes after sealing, each on a fresh copy of Bob's state.
TEST(Ratchet, TamperedMessagesFail) {
  Session s = new_session();
  RatchetMessage m = seal(s.alice, "hello", "Alice");
  // The message carries its associated data as hex, here the five bytes of "Alice". Edits in the
  // cases below therefore act on digits, not on characters of the name.
  ASSERT_EQ(m.associated_data, "416c696365");
  // Replaces one hex digit with a different one. The text stays valid hex of the same length, so
  // the failure comes from the tag and not from decoding.
  auto swap_digit = [](std::string t, std::size_t at) {
    t[at] = t[at] == '0' ? '1' : '0';
    return t;
  };
  struct Case {
    const char* what;
    RatchetMessage message;
    Kind kind;
  };
  std::vector<Case> cases;
  // Applies an edit to a copy of m, leaving the original intact for the other cases and the final
  // check.
  auto changed = [&](auto edit) {
    RatchetMessage c = m;
    edit(c);
    return c;
  };
  cases.push_back({"associated data", changed([&](auto& c) { c.associated_data = swap_digit(c.associated_data, 9); }), Kind::DecryptionFailed});
  cases.push_back({"associated data dropped", changed([](auto& c) { c.associated_data = ""; }), Kind::DecryptionFailed});
  // Malformed associated data counts as a failed decryption, unlike malformed ciphertext or nonce,
  // which give HexDecode.
  cases.push_back({"associated data not hex", changed([](auto& c) { c.associated_data = "zz"; }), Kind::DecryptionFailed});
  cases.push_back({"ciphertext", changed([&](auto& c) { c.ciphertext = swap_digit(c.ciphertext, 3); }), Kind::DecryptionFailed});
  cases.push_back({"ciphertext shorter than a tag", changed([](auto& c) { c.ciphertext = "00"; }), Kind::DecryptionFailed});
  cases.push_back({"ciphertext odd", changed([](auto& c) { c.ciphertext += "0"; }), Kind::HexDecode});
  cases.push_back({"nonce", changed([&](auto& c) { c.nonce = swap_digit(c.nonce, 0); }), Kind::DecryptionFailed});
  // 22 digits decode to 11 bytes, one less than the cipher needs. The 23 digits of the next case
  // fail earlier, in decoding.
  cases.push_back({"nonce of 11 bytes", changed([](auto& c) { c.nonce.resize(22); }), Kind::InvalidNonce});
  cases.push_back({"nonce odd", changed([](auto& c) { c.nonce.resize(23); }), Kind::HexDecode});
  for (const auto& c : cases) {
    RatchetState bob = s.bob;
    RatchetReceipt r = ratchet_receive(bob, c.message);
    ASSERT_FALSE(r.text) << c.what;
    EXPECT_EQ(r.text.error().kind(), c.kind) << c.what;
  }
  // The unmodified message still opens, so the failures above come from the edits and not from the
  // setup.
  RatchetState bob = s.bob;
  auto intact = ratchet_receive(bob, m);
  ASSERT_TRUE(intact.text);
  EXPECT_EQ(intact.text.value(), "hello");
}

// The tag verifies, but the text is not UTF-8. ratchet_decrypt has moved the
// chain on all the same, since it changes the state in place; the receive
// step drops those changes together with the message.
TEST(Ratchet, NonUtf8TextFailsAfterTheChainMoved) {
  Session s = new_session();
  RatchetMessage m = seal(s.alice, "\xff\xfe text");
  RatchetState bob = s.bob;
  // The receiving step is made by hand, because ratchet_decrypt does not make it. The false
  // argument selects a receiving step.
  ASSERT_TRUE(ratchet_dh_step(bob, unhex(m.header_key), false).ok());
  auto direct = ratchet_decrypt(bob, m);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), Kind::DecryptionFailed);
  // The index went from 0 to 1, so calling ratchet_decrypt directly leaves a changed state behind
  // on this failure.
  EXPECT_EQ(bob.next_receiving_index, 1u);

  bob = s.bob;
  RatchetReceipt r = ratchet_receive(bob, m);
  EXPECT_TRUE(r.stepped);
  ASSERT_FALSE(r.text);
  EXPECT_EQ(r.text.error().kind(), Kind::DecryptionFailed);
  // The step is undone along with the chain movement, although the receipt still reports it in
  // stepped.
  EXPECT_EQ(bob, s.bob);
}

// Bob has read a0. Whatever fails, with or without a step on the way, leaves
// his state exactly as it was, and the receipt tells what was tried.
TEST(Ratchet, AFailedMessageChangesNothing) {
  Session s = new_session();
  RatchetMessage a0 = seal(s.alice, "a0"), a1 = seal(s.alice, "a1");
  ASSERT_TRUE(ratchet_receive(s.bob, a0).text);
  Session elsewhere = new_session();
  // Uses up index 0 of the other session; the sealed message itself is not needed.
  seal(elsewhere.alice, "x");
  // Index 1: the one Bob expects next, so the fault is the key, not the index.
  RatchetMessage foreign = seal(elsewhere.alice, "not for this session");

  // Damages the first ciphertext digit and sets the header key, so that the message is bound to
  // fail while the header decides which path it takes.
  auto tampered = [](RatchetMessage m, std::string header_key) {
    m.ciphertext[0] = m.ciphertext[0] == '0' ? '1' : '0';
    m.header_key = std::move(header_key);
    return m;
  };
  using Header = RatchetReceipt::Header;
  // The header, stepped and step_error fields describe the attempt, while kind is the error of the
  // text. The two can differ: with a 31-byte header key the step fails with an invalid key, yet
  // decryption is still tried and gives DecryptionFailed.
  struct Case {
    const char* what;
    RatchetMessage message;
    Header header;
    bool stepped;
    std::string step_error;  // display; empty when no step failed
    Kind kind;
  };
  const Case cases[] = {
      {"a replay", a0, Header::Same, false, "", Kind::MessageReplay},
      {"tampered on the current chain", tampered(a1, a1.header_key), Header::Same, false, "",
       Kind::DecryptionFailed},
      {"sealed in another session", foreign, Header::New, true, "", Kind::DecryptionFailed},
      {"tampered, header key not hex", tampered(a1, "zz"), Header::New, false, "",
       Kind::DecryptionFailed},
      {"tampered, header key of 31 bytes", tampered(a1, std::string(62, 'a')), Header::New, false,
       "Invalid key: invalid ratchet public key", Kind::DecryptionFailed},
      {"tampered, no header key", tampered(a1, ""), Header::Absent, false, "",
       Kind::DecryptionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RatchetState bob = s.bob;
    RatchetReceipt r = ratchet_receive(bob, c.message);
    EXPECT_EQ(r.header, c.header);
    // These values describe the state before the message: the header key of a0 and index 1, even
    // where a step was made on the way.
    EXPECT_EQ(r.previous_key, a0.header_key);
    EXPECT_EQ(r.receiving_index, 1u);
    EXPECT_EQ(r.stepped, c.stepped);
    EXPECT_EQ(r.step_error ? r.step_error->display() : "", c.step_error);
    ASSERT_FALSE(r.text);
    EXPECT_EQ(r.text.error().kind(), c.kind);
    EXPECT_EQ(bob, s.bob);
  }
  // The genuine a1 still opens at index 1, the very index that the failed attempts had aimed at.
  RatchetReceipt genuine = ratchet_receive(s.bob, a1);
  ASSERT_TRUE(genuine.text);
  EXPECT_EQ(genuine.text.value(), "a1");
  EXPECT_EQ(s.bob.next_receiving_index, 2u);
}

TEST(Ratchet, StepAndInitRefuseUnusableKeys) {
  Session s = new_session();
  // With a root key but no private key there is nothing to combine with the remote key, so this is
  // a state error and not an invalid key.
  RatchetState no_priv;
  no_priv.root_key = Bytes(32, 1);
  EXPECT_EQ(ratchet_dh_step(no_priv, Bytes(32, 9), false).error().kind(), Kind::RatchetOutOfSync);
  EXPECT_EQ(ratchet_dh_step(s.bob, Bytes(31, 9), false).error().display(),
            "Invalid key: invalid ratchet public key");
  RatchetState short_priv = s.bob;
  // The remote key has the right length here, so the message must name the private key as the bad
  // one.
  short_priv.sending_ratchet_priv = Bytes(31, 1);
  EXPECT_EQ(ratchet_dh_step(short_priv, Bytes(32, 9), false).error().display(),
            "Invalid key: invalid ratchet private key");
  // a sending step makes its own pair, so the old private key's size is moot
  EXPECT_TRUE(ratchet_dh_step(short_priv, Bytes(32, 9), true).ok());
  // The step replaced the 31-byte key with a freshly made one of full length.
  EXPECT_EQ(short_priv.sending_ratchet_priv->size(), 32u);
  // Init checks the remote key as well, and reports it with the same text as the step does.
  auto init = ratchet_init(Bytes(32, 1), Bytes(31, 2), std::nullopt);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().display(), "Invalid key: invalid ratchet public key");
}

}  // namespace
}  // namespace qn::crypto::test
