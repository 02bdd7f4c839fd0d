/*
 * Tests how a broken ratchet session is rebuilt with a partner whose answers come from a fake
 * relay. The order of the two public keys picks the role: the lower key sends a new handshake at
 * once, the higher one first waits for the partner's. The fixture starts with a saved session and
 * counter, so tests can see them dropped, and it opens posted handshakes with the partner's
 * secrets to prove that they are readable. The initiator tests check results straight after the
 * call, while the responder tests have to wait for printed lines or relay requests.
 */
#include <gtest/gtest.h>

#include "fake_relay.h"
#include "peers.h"
#include "relay_client/envelope.h"
#include "shell/messaging/incoming.h"
#include "shell/messaging/recovery.h"
#include "shell/messaging/send.h"
#include "test_support.h"

namespace qn::test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The own key is on the side given by `own_key_lower` of the partner's.
class Recovery : public ::testing::TestWithParam<bool> {
 protected:
  // The initializers depend on each other in member order: home needs the relay's host, and the
  // app is made relative to the peer's key.
  explicit Recovery(bool own_key_lower = true)
      : home(relay.host()),
        peer(make_peer(crypto::generate_identity())),
        me(make_app(peer.pk(), own_key_lower)) {
    state().chats[peer.id()] = ChatEntry{"Bob", peer.pk(), "", 0};
    state().sessions.merge_saved({{peer.id(), "{}"}}, {peer.id()}, {});
    // A counter of 9 makes a restart visible: after a successful recovery the tests expect 1.
    state().sessions.merge_saved({}, {}, {{peer.id(), 9}});
  }
  // The destructor body runs before the members are destroyed, so waits are stopped while the
  // relay and the app still exist.
  ~Recovery() override { stop_recovery_waits(); }
  AppState& state() { return me.app->state; }

  // The handshake posted to "/send", opened the way the partner would.
  std::string open_posted_handshake() {
    // Later posts overwrite earlier ones, so after a refused handshake and a resend the last one
    // is opened. Failures come back as text in parentheses, which shows up in the caller's
    // comparison.
    std::optional<json> posted;
    for (const auto& r : relay.requests()) {
      if (r.method == "POST" && r.target == "/send") posted = json::parse(r.body);
    }
    if (!posted) return "(nothing posted)";
    EXPECT_EQ((*posted)["type"], "PreKeyMessage");
    EXPECT_EQ((*posted)["to"], peer.id());
    // The published bundle has no one-time pre-keys, which is also why x3dh_respond gets nullopt
    // below.
    EXPECT_FALSE(posted->contains("used_otk_id"));
    // Posted bytes travel as JSON arrays of numbers, unlike the hex text in the records that
    // prekey_from builds.
    auto bytes = (*posted)["ciphertext"].get<std::vector<std::uint8_t>>();
    auto ephemeral = (*posted)["ephemeral_key"].get<std::vector<std::uint8_t>>();
    crypto::RatchetMessage m =
        crypto::ratchet_message_from_json(std::string(bytes.begin(), bytes.end())).value();
    crypto::Bytes secret =
        crypto::x3dh_respond(peer.keys.x25519_sk, peer.spk.secret_hex, std::nullopt,
                             me.keys.x25519_pk, crypto::hex_encode(crypto::Bytes(ephemeral.begin(), ephemeral.end())))
            .value();
    crypto::RatchetState session =
        crypto::ratchet_init(secret, std::nullopt, crypto::hex_decode(peer.spk.secret_hex).value())
            .value();
    // The receiving rule: a new header key first turns the ratchet.
    if (!crypto::ratchet_dh_step(session, crypto::hex_decode(m.header_key).value(), false)) {
      return "(no DH step)";
    }
    auto plain = crypto::ratchet_decrypt(session, m);
    return plain ? plain.value() : "(does not decrypt)";
  }

  FakeRelay relay;
  TempHome home;
  Peer peer;
  TestApp me;
};

class RecoveryAsInitiator : public Recovery {
 protected:
  RecoveryAsInitiator() : Recovery(true) {
    publish(relay, peer);
    relay.answer("/send", 200, R"({"status":"ok"})");
  }
};

TEST_F(RecoveryAsInitiator, SendsAFreshHandshakeCarryingTheResetMarker) {
  recovery_trigger(me.app, peer.id(), peer.pk());
  for (const char* line : {"[crypto] Recovering desynced session for {} — dropping local ratchet state",
                           "[crypto] Session recovery: I am INITIATOR (pk<peer_pk) — starting X3DH",
                           "[crypto] X3DH handshake complete — E2E encryption active",
                           "[crypto] Session recovery: handshake sent to {}"}) {
    std::string expected = line;
    // Only lines with a placeholder are changed; the peer's id is not known until the fixture has
    // run.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, peer.id());
    EXPECT_TRUE(me.printer->contains(expected)) << expected;
  }
  EXPECT_EQ(open_posted_handshake(), SESSION_RESET_MARKER);
  // The reset marker is the first message of the new session, so the counter goes from 9 to 1.
  EXPECT_EQ(state().sessions.send_counter(peer.id()), 1u);
  EXPECT_FALSE(state().sessions.pending(peer.id()).has_value());
  json saved = json::parse(home.read("ratchets.json"));
  // The file must hold the same state as memory, or a restart would resume from an outdated
  // ratchet.
  EXPECT_EQ(saved["states"][peer.id()], state().sessions.state_text(peer.id()).value_or(""));
}

// The partner cannot read the rebuilt session without the handshake, so one
// whose post failed goes with the next message the user sends.
TEST_F(RecoveryAsInitiator, AHandshakeTheRelayRefusedTravelsWithTheNextMessage) {
  relay.answer("/send", 503, R"({"error":"busy"})");
  recovery_trigger(me.app, peer.id(), peer.pk());
  ASSERT_TRUE(me.printer->contains("[!] Session recovery: handshake to " + peer.id() +
                                   " not delivered"));
  {
    // The lock is held for this block only, so it is free again when send_message runs.
    std::lock_guard lock(me.app->mu);
    EXPECT_TRUE(state().sessions.pending(peer.id()).has_value());
    state().active_chat = peer.id();
  }
  relay.answer("/send", 200, R"({"status":"ok"})");
  send_message(me.app, "after the reset");
  // The handshake now carries the user's text in place of the reset marker.
  EXPECT_EQ(open_posted_handshake(), "after the reset");
  std::lock_guard lock(me.app->mu);
  EXPECT_FALSE(state().sessions.pending(peer.id()).has_value());
}

TEST_F(RecoveryAsInitiator, FailuresAreReportedAndNothingIsRetried) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string line;
  } cases[] = {
      {"identity lookup fails", [&] { relay.answer("/identity/" + peer.id(), 500, "{}"); },
       "[crypto] Session recovery: identity lookup for " + peer.id() + " failed, aborting"},
      {"partner unknown", [&] { relay.answer("/identity/" + peer.id(), 200, R"({"status":"not_found"})"); },
       "[crypto] Session recovery: " + peer.id() + " not registered, aborting"},
      {"no bundle", [&] { relay.answer("/prekey/" + peer.id(), 404, "{}"); },
       "[crypto] Session recovery: X3DH did not initialize — aborting"},
      {"relay refuses the handshake", [&] { relay.answer("/send", 400, R"({"error":"no"})"); },
       "[!] Session recovery: handshake to " + peer.id() + " not delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the good answers that the previous case replaced; setup must come afterwards so
    // that its single failure stands.
    publish(relay, peer);
    relay.answer("/send", 200, R"({"status":"ok"})");
    state().sessions.drop_session(peer.id());  // as recovery_trigger leaves it
    c.setup();
    std::size_t posts = relay.count("POST", "/send");
    recover_session(me.app, peer.id(), peer.pk());
    EXPECT_TRUE(me.printer->contains(c.line));
    // The relay's count runs on across the cases, hence the comparison with the earlier value. One
    // post is allowed because the last case fails only once the handshake has been sent.
    EXPECT_LE(relay.count("POST", "/send"), posts + 1);
  }
}

TEST_P(Recovery, CooldownOfFortyFiveWholeSeconds) {
  // Parameter: whether 45 seconds have passed since the last recovery.
  const bool passed = GetParam();
  // At 45 seconds the cooldown is over; at 44 it still holds, with about a second to spare for the
  // trigger to run.
  state().sessions.note_reset(peer.id(), steady_clock::now() - (passed ? seconds(45) : seconds(44)));
  recovery_trigger(me.app, peer.id(), peer.pk());
  EXPECT_EQ(me.printer->contains("[crypto] Session recovery for " + peer.id() + " skipped (cooldown)"),
            !passed);
  // Nothing is published here, so a recovery that starts cannot put a new session in place:
  // session and counter are both gone. A skipped one leaves both untouched.
  EXPECT_EQ(state().sessions.ready(peer.id()), !passed);
  EXPECT_EQ(state().sessions.send_counter(peer.id()).has_value(), !passed);
}

INSTANTIATE_TEST_SUITE_P(Elapsed, Recovery, ::testing::Bool());

class RecoveryAsResponder : public Recovery {
 protected:
  RecoveryAsResponder() : Recovery(false) {}
};

TEST_F(RecoveryAsResponder, WaitsForThePartnerThenInitiatesItself) {
  publish(relay, peer);
  relay.answer("/send", 200, R"({"status":"ok"})");
  recovery_trigger(me.app, peer.id(), peer.pk());
  EXPECT_TRUE(me.printer->contains(
      "[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, waiting for peer "
      "handshake"));
  // The old session is dropped at once, before the wait for the partner is over.
  EXPECT_FALSE(state().sessions.ready(peer.id()));
  // The 30-second limit leaves room beyond the 8-second wait on a slow machine.
  ASSERT_TRUE(me.printer->wait_for(
      "[crypto] Session recovery: no peer handshake within 8s — initiating myself", 1, seconds(30)));
  ASSERT_TRUE(me.printer->wait_for("[crypto] Session recovery: handshake sent to " + peer.id(), 1,
                                   seconds(30)));
  EXPECT_EQ(open_posted_handshake(), SESSION_RESET_MARKER);
}

// The partner's handshake can arrive after the wait has decided to initiate,
// while its lookups are still on the way: the session it opens is kept, and
// the recovery ends without sending a handshake of its own.
TEST_F(RecoveryAsResponder, AHandshakeArrivingDuringTheRecoveryIsKept) {
  publish(relay, peer);
  relay.answer("/send", 200, R"({"status":"ok"})");
  relay.answer("/ack", 200, R"({"status":"ok"})");
  OwnPrekeys prekeys = install_prekeys(me.app->data, 1);
  const std::string bundle_path = "/prekey/" + peer.id();
  // Set before the trigger so that the recovery's lookup is the one held; the lookups made for the
  // incoming handshake then get their answers.
  relay.hold_next(bundle_path);  // the recovery's own bundle lookup

  recovery_trigger(me.app, peer.id(), peer.pk());
  // This request comes only after the 8-second wait has run out, so by now the recovery has
  // decided to initiate.
  ASSERT_TRUE(relay.wait_until([&] { return relay.count("GET", bundle_path) == 1; }, seconds(30)));

  crypto::RatchetState partner;
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt,
                                      "hello again", &partner));
  // Released only once the partner's handshake has been handled, so the recovery finds the new
  // session when it resumes.
  relay.release_held();
  ASSERT_TRUE(me.printer->wait_for("[crypto] Session recovery: handshake from " + peer.id() +
                                       " arrived meanwhile — keeping its session",
                                   1, seconds(30)));
  EXPECT_EQ(relay.count("POST", "/send"), 0u);

  // Sealed with the state left by the partner's handshake, so it is readable only if that very
  // session was kept.
  handle_incoming(me.app, ratchet_from(peer, partner, "and on"));
  std::lock_guard lock(me.app->mu);
  ASSERT_FALSE(state().messages[peer.id()].empty());
  EXPECT_EQ(state().messages[peer.id()].back().text, "and on");
}

}  // namespace
}  // namespace qn::test
