#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <quillnest_crypto.h>

#include "session/session_answer.h"
#include "session/session_book.h"
#include "session/session_start.h"

namespace qn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// Alice initiates towards Bob, who has published a signed pre-key and one
// one-time pre-key; each keeps a SessionBook keyed by the other's name.
class TwoSides : public ::testing::Test {
 protected:
  TwoSides()
      : alice(crypto::generate_identity()),
        bob(crypto::generate_identity()),
        bob_spk(crypto::generate_x25519_keypair()),
        bob_otk(crypto::generate_x25519_keypair()) {}

  Initiated initiate() {
    InitiatorKeys keys{alice.x25519_sk,
                       bob.x25519_pk,
                       bob.ed25519_pk,
                       bob_spk.public_hex,
                       crypto::ed25519_sign(bob_spk.public_hex, bob.ed25519_sk).value(),
                       bob_otk.public_hex};
    return initiate_session(keys);
  }

  // Alice's first message, sealed with a freshly started session.
  Sealed alice_first(const std::string& text) {
    EXPECT_TRUE(alice_book.start("bob", initiate()));
    return alice_book.seal("bob", bytes_of(text), bytes_of("Alice"));
  }

  // Bob answers the handshake carried by `first` and installs the session.
  Answered bob_answers(const Sealed& first) {
    ResponderKeys keys{bob.x25519_sk, bob_spk.secret_hex, alice.x25519_pk,
                       first.handshake->ephemeral_key, bob_otk.secret_hex, std::nullopt};
    Answered answered = answer_handshake(keys, first.message);
    if (!answered.error) bob_book.answer("alice", answered.session);
    return answered;
  }

  static std::string text_of(const std::optional<crypto::RatchetReceipt>& receipt) {
    if (!receipt) return "(no session)";
    return receipt->text ? receipt->text.value() : "(does not open)";
  }

  crypto::IdentityKeys alice;
  crypto::IdentityKeys bob;
  crypto::KeyPair bob_spk;
  crypto::KeyPair bob_otk;
  SessionBook alice_book;
  SessionBook bob_book;
};

TEST_F(TwoSides, StartAndAnswerBuildOneConversation) {
  Sealed first = alice_first("hello");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.handshake.has_value());
  EXPECT_EQ(first.handshake->used_otk, bob_otk.public_hex);
  EXPECT_EQ(first.counter, 0u);
  EXPECT_FALSE(alice_book.pending("bob"));  // the first message carries it away

  Answered answered = bob_answers(first);
  ASSERT_FALSE(answered.error);
  EXPECT_EQ(answered.used, UsedOtk::Named);
  EXPECT_EQ(text_of(answered.receipt), "hello");
  EXPECT_TRUE(bob_book.ready("alice"));
  EXPECT_EQ(bob_book.send_counter("alice"), 0u);

  // Both directions go on, each message once; counters count what was sealed.
  Sealed second = alice_book.seal("bob", bytes_of("second"), bytes_of("Alice"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.counter, 1u);
  EXPECT_FALSE(second.handshake);
  EXPECT_EQ(alice_book.send_counter("bob"), 2u);
  EXPECT_EQ(text_of(bob_book.open("alice", second.message)), "second");

  Sealed reply = bob_book.seal("alice", bytes_of("reply"), bytes_of("Bob"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(text_of(alice_book.open("bob", reply.message)), "reply");
  EXPECT_EQ(text_of(bob_book.open("alice", second.message)), "(does not open)");
}

TEST_F(TwoSides, AMessageThatDoesNotOpenChangesNothing) {
  Sealed first = alice_first("hello");
  bob_answers(first);
  Sealed genuine = alice_book.seal("bob", bytes_of("genuine"), bytes_of("Alice"));
  const std::optional<std::string> before = bob_book.state_text("alice");

  crypto::RatchetMessage forged = genuine.message;
  forged.ciphertext[0] = forged.ciphertext[0] == '0' ? '1' : '0';
  EXPECT_EQ(text_of(bob_book.open("alice", forged)), "(does not open)");
  // A header naming a new key must not turn the ratchet either.
  crypto::RatchetMessage stepped = genuine.message;
  stepped.header_key = crypto::generate_x25519_keypair().public_hex;
  EXPECT_EQ(text_of(bob_book.open("alice", stepped)), "(does not open)");
  EXPECT_EQ(bob_book.state_text("alice"), before);

  EXPECT_EQ(text_of(bob_book.open("alice", genuine.message)), "genuine");
  EXPECT_NE(bob_book.state_text("alice"), before);
}

TEST_F(TwoSides, NothingToSealWithChangesNothing) {
  EXPECT_EQ(alice_book.seal("bob", bytes_of("x"), {}).status, Sealed::Status::NoSession);
  EXPECT_EQ(alice_book.seal_handshake("bob", bytes_of("x"), {}).status, Sealed::Status::NoSession);
  EXPECT_FALSE(alice_book.send_counter("bob"));
  EXPECT_EQ(text_of(alice_book.open("bob", crypto::RatchetMessage{})), "(no session)");

  // A stored session that does not parse (a damaged file) is reported, and
  // the handshake waiting for it stays.
  ASSERT_TRUE(alice_book.start("bob", initiate()));
  alice_book.merge_saved({{"bob", "{damaged"}}, {}, {});
  Sealed sealed = alice_book.seal("bob", bytes_of("x"), {});
  EXPECT_EQ(sealed.status, Sealed::Status::BadState);
  EXPECT_TRUE(sealed.error.has_value());
  EXPECT_EQ(alice_book.state_text("bob"), "{damaged");
  EXPECT_EQ(alice_book.send_counter("bob"), 0u);
  EXPECT_TRUE(alice_book.pending("bob"));
  EXPECT_FALSE(alice_book.usable("bob"));
}

TEST_F(TwoSides, StartReplacesASessionUnlessAskedToKeepIt) {
  ASSERT_TRUE(alice_book.start("bob", initiate()));
  ASSERT_TRUE(alice_book.seal("bob", bytes_of("x"), {}).ok());
  const std::optional<std::string> used = alice_book.state_text("bob");

  // keep_existing: a session that appeared meanwhile (the partner's) stays.
  EXPECT_FALSE(alice_book.start("bob", initiate(), /*keep_existing=*/true));
  EXPECT_EQ(alice_book.state_text("bob"), used);
  EXPECT_FALSE(alice_book.pending("bob"));

  const Initiated fresh = initiate();
  ASSERT_TRUE(alice_book.start("bob", fresh));
  EXPECT_EQ(alice_book.state_text("bob"), fresh.state_text);
  EXPECT_EQ(alice_book.send_counter("bob"), 0u);
  EXPECT_EQ(alice_book.pending("bob"), fresh.handshake);

  // A failed initiation installs nothing.
  Initiated failed;
  failed.handshake_error = crypto::CryptoError(crypto::CryptoError::Kind::DecryptionFailed);
  EXPECT_FALSE(alice_book.start("carol", failed));
  EXPECT_FALSE(alice_book.ready("carol"));
}

TEST_F(TwoSides, AnsweringKeepsTheOwnPendingHandshake) {
  // Bob had an undelivered handshake of his own; answering Alice's replaces
  // the session and restarts the counter but leaves that record alone.
  SessionBook& book = bob_book;
  Sealed first = alice_first("hi");
  const PendingX3dh own{std::string(64, 'e'), std::nullopt};
  book.merge_saved({{"alice", "{}"}}, {"alice"}, {{"alice", 7}});
  ASSERT_TRUE(book.restore_handshake("alice", "{}", own));
  bob_answers(first);
  EXPECT_EQ(book.pending("alice"), own);
  EXPECT_EQ(book.send_counter("alice"), 0u);
}

TEST_F(TwoSides, AnUnnamedOneTimeKeyIsTriedOnlyWhenTheMessageDoesNotOpenOtherwise) {
  Sealed first = alice_first("hello");
  // The sender used the one-time key without naming it.
  ResponderKeys keys{bob.x25519_sk, bob_spk.secret_hex, alice.x25519_pk,
                     first.handshake->ephemeral_key, std::nullopt, bob_otk.secret_hex};
  Answered answered = answer_handshake(keys, first.message);
  ASSERT_FALSE(answered.error);
  EXPECT_EQ(answered.used, UsedOtk::Fallback);
  EXPECT_EQ(text_of(answered.receipt), "hello");

  // Without a message there is nothing to decide by: no key is used.
  answered = answer_handshake(keys, std::nullopt);
  ASSERT_FALSE(answered.error);
  EXPECT_EQ(answered.used, UsedOtk::None);
  EXPECT_FALSE(answered.receipt);
}

// A handshake sealed into a message whose post failed goes back, so that the
// next message carries it: without it the partner can never read the session.
TEST_F(TwoSides, AHandshakeWhosePostFailedTravelsWithTheNextMessage) {
  ASSERT_TRUE(alice_book.start("bob", initiate()));
  const std::optional<PendingX3dh> handshake = alice_book.pending("bob");
  Sealed lost = alice_book.seal_handshake("bob", bytes_of("greeting"), bytes_of("Alice"));
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(lost.handshake, handshake);
  EXPECT_EQ(alice_book.seal_handshake("bob", bytes_of("again"), {}).status,
            Sealed::Status::NoHandshake);

  EXPECT_TRUE(alice_book.restore_handshake("bob", lost.session_text, *lost.handshake));
  Sealed next = alice_book.seal("bob", bytes_of("after the failure"), bytes_of("Alice"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.handshake, handshake);

  // The partner steps over the lost message and reads the next one.
  Answered answered = bob_answers(next);
  ASSERT_FALSE(answered.error);
  EXPECT_EQ(text_of(answered.receipt), "after the failure");
}

TEST_F(TwoSides, AHandshakeDoesNotReplaceANewerSessionOrHandshake) {
  ASSERT_TRUE(alice_book.start("bob", initiate()));
  Sealed lost = alice_book.seal_handshake("bob", bytes_of("greeting"), {});
  ASSERT_TRUE(lost.ok());

  // Another message went out on the session meanwhile: it is not the one
  // the handshake was sealed with any more.
  ASSERT_TRUE(alice_book.seal("bob", bytes_of("typed meanwhile"), {}).ok());
  EXPECT_FALSE(alice_book.restore_handshake("bob", lost.session_text, *lost.handshake));
  EXPECT_FALSE(alice_book.pending("bob"));

  // A new initiation recorded its own handshake.
  const Initiated fresh = initiate();
  ASSERT_TRUE(alice_book.start("bob", fresh));
  EXPECT_FALSE(alice_book.restore_handshake("bob", fresh.state_text, *lost.handshake));
  EXPECT_EQ(alice_book.pending("bob"), fresh.handshake);

  alice_book.forget("bob");
  EXPECT_FALSE(alice_book.restore_handshake("bob", fresh.state_text, *lost.handshake));
}

TEST_F(TwoSides, RecoveryDropsTheSessionAtMostOncePerCooldown) {
  const auto t0 = SessionBook::Clock::now();
  struct Case {
    const char* name;
    SessionBook::Clock::duration since_last;
    bool recovers;
  } cases[] = {
      {"at once", seconds(0), false},
      {"just under 45 s", seconds(45) - milliseconds(1), false},
      {"45 s", seconds(45), true},
      {"later", seconds(300), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBook book;
    ASSERT_TRUE(book.start("bob", initiate()));
    book.note_reset("bob", t0);
    const auto now = t0 + c.since_last;
    EXPECT_EQ(book.recover("bob", now), c.recovers);
    EXPECT_EQ(book.ready("bob"), !c.recovers);
    EXPECT_EQ(book.state_text("bob").has_value(), !c.recovers);
    EXPECT_EQ(book.send_counter("bob").has_value(), !c.recovers);
    EXPECT_EQ(book.pending("bob").has_value(), !c.recovers);
    EXPECT_EQ(book.recovery_started("bob"), c.recovers ? now : t0);
  }

  // A first recovery always runs; the time it started holds off the next.
  SessionBook book;
  EXPECT_TRUE(book.recover("bob", t0));
  EXPECT_FALSE(book.recover("bob", t0 + seconds(10)));
}

TEST_F(TwoSides, ForgetDropsEverythingDropSessionKeepsTheCooldown) {
  const auto t0 = SessionBook::Clock::now();
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "forget" : "drop_session");
    SessionBook book;
    ASSERT_TRUE(book.start("bob", initiate()));
    ASSERT_TRUE(book.start("carol", initiate()));
    book.note_reset("bob", t0);
    if (forget) {
      book.forget("bob");
    } else {
      book.drop_session("bob");
    }
    EXPECT_FALSE(book.ready("bob"));
    EXPECT_FALSE(book.state_text("bob"));
    EXPECT_FALSE(book.send_counter("bob"));
    EXPECT_FALSE(book.pending("bob"));
    EXPECT_EQ(book.recovery_started("bob").has_value(), !forget);
    EXPECT_EQ(book.recover("bob", t0 + seconds(1)), forget);
    // Nobody else is touched.
    EXPECT_TRUE(book.ready("carol"));
    EXPECT_TRUE(book.pending("carol"));
  }
}

TEST_F(TwoSides, AStartedSessionIsFreshUntilItCarriesAMessage) {
  ASSERT_TRUE(alice_book.start("bob", initiate()));
  EXPECT_TRUE(alice_book.fresh("bob"));
  EXPECT_EQ(alice_book.fresh_peers(), (std::set<std::string>{"bob"}));
  Sealed first = alice_book.seal("bob", bytes_of("hello"), bytes_of("Alice"));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(alice_book.fresh("bob"));
  // A session built from the partner's handshake carried that message.
  bob_answers(first);
  EXPECT_FALSE(bob_book.fresh("alice"));
  EXPECT_TRUE(bob_book.fresh_peers().empty());
}

TEST_F(TwoSides, ARecoveryKeepsTheDroppedSessionUntilANewOneOpensAMessage) {
  const auto t0 = SessionBook::Clock::now();
  Sealed first = alice_first("hello");
  bob_answers(first);
  Sealed reply = bob_book.seal("alice", bytes_of("reply"), bytes_of("Bob"));
  ASSERT_EQ(text_of(alice_book.open("bob", reply.message)), "reply");

  // A message that did not open made Bob drop the session; Alice, who never
  // noticed, goes on writing under it.
  ASSERT_TRUE(bob_book.recover("alice", t0));
  EXPECT_FALSE(bob_book.ready("alice"));
  EXPECT_FALSE(bob_book.take_revived("alice"));
  Sealed still = alice_book.seal("bob", bytes_of("still in step"), bytes_of("Alice"));
  EXPECT_EQ(text_of(bob_book.open("alice", still.message)), "still in step");
  EXPECT_TRUE(bob_book.ready("alice"));
  EXPECT_EQ(bob_book.send_counter("alice"), 1u);
  EXPECT_TRUE(bob_book.take_revived("alice"));
  EXPECT_FALSE(bob_book.take_revived("alice"));
  EXPECT_EQ(bob_book.recovery_started("alice"), t0);

  // Once a new session has opened a message the dropped one is gone.
  ASSERT_TRUE(bob_book.recover("alice", t0 + seconds(60)));
  Sealed old_session = alice_book.seal("bob", bytes_of("old"), bytes_of("Alice"));
  alice_book.forget("bob");
  bob_answers(alice_first("new"));
  EXPECT_EQ(text_of(bob_book.open("alice", old_session.message)), "(does not open)");
  EXPECT_FALSE(bob_book.take_revived("alice"));
}

TEST(SessionBookSavedForm, MergeSavedAndTheSavedViewsAgree) {
  SessionBook book;
  book.merge_saved({{"a", "{\"s\":1}"}, {"b", ""}}, {"a", "b"}, {{"a", 3}, {"c", 0}});
  book.note_reset("d", SessionBook::Clock::now());  // not part of the saved form
  EXPECT_EQ(book.states(), (std::map<std::string, std::string>{{"a", "{\"s\":1}"}, {"b", ""}}));
  EXPECT_EQ(book.counters(), (std::map<std::string, std::uint64_t>{{"a", 3}, {"c", 0}}));
  EXPECT_EQ(book.ready_peers(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(book.fresh_peers().empty());
  // Freshness comes back from the saved list, for sessions the file holds.
  book.merge_saved({{"a", "{\"s\":1}"}}, {"a"}, {}, {"a", "z"});
  EXPECT_EQ(book.fresh_peers(), (std::set<std::string>{"a"}));
  EXPECT_TRUE(book.fresh("a"));
}

}  // namespace
}  // namespace qn
