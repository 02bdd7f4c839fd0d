// The sealed envelopes the outbox keeps, the bound that refuses a message
// before it is sealed, and how the relay's answers settle a message.
#include <gtest/gtest.h>

#include <quillnest_crypto.h>

#include <string>
#include <vector>

#include "relay_client/envelope_json.h"
#include "relay_client/envelope_record.h"
#include "session/session_book.h"
#include "session/session_start.h"
#include "shell/app/delivery_state.h"
#include "shell/messaging/outbox_post.h"
#include "storage/outbox_documents.h"

namespace qn {
namespace {

using nlohmann::json;

// Real keys and real sealing produce the envelopes here, so the size bound and the stored form are
// checked against what would be posted and not against made-up samples. An envelope becomes a JSON
// record, is read back and must give the same post body; outbox records go through a similar round
// trip with damaged entries mixed in. The last tests turn relay answers and reset notices into
// delivery states. No relay is contacted: answers are built by hand.
crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// A PreKeyMessage, the largest form, sealed for real.
Envelope sealed_first(const std::string& text, const std::string& name) {
  // Alice starts the session and Bob is the recipient, so Bob supplies the signed key and the
  // one-time key. Both secret halves exist here because the test plays both sides.
  const crypto::IdentityKeys alice = crypto::generate_identity();
  const crypto::IdentityKeys bob = crypto::generate_identity();
  const crypto::KeyPair spk = crypto::generate_x25519_keypair();
  const crypto::KeyPair otk = crypto::generate_x25519_keypair();
  SessionBook book;
  // The signature covers the hex text of Bob's key and is made with his own Ed25519 secret,
  // matching the ed25519_pk handed over beside it.
  EXPECT_TRUE(book.start("bob", initiate_session(InitiatorKeys{
                                    alice.x25519_sk, bob.x25519_pk, bob.ed25519_pk, spk.public_hex,
                                    crypto::ed25519_sign(spk.public_hex, bob.ed25519_sk).value(),
                                    otk.public_hex})));
  // In this helper the name enters the envelope through the seal alone, which is why the size
  // bound needs its length as well as the text's.
  Sealed s = book.seal("bob", bytes_of(text), bytes_of(name));
  EXPECT_EQ(s.status, Sealed::Status::Sealed);
  // The recipient is addressed by the first 16 characters of his public key. The handshake is
  // dereferenced because this is the session's first message.
  return build_prekey_envelope("PreKeyMessage", bob.x25519_pk.substr(0, 16), alice.x25519_pk, s.message.id,
                               crypto::ratchet_message_to_json(s.message), s.message.nonce,
                               *s.handshake);
}

// The older form needs no session: one Diffie-Hellman between a's secret and b's public key gives
// the key, and no name is included.
Envelope sealed_legacy(const std::string& text) {
  const crypto::KeyPair a = crypto::generate_x25519_keypair();
  const crypto::KeyPair b = crypto::generate_x25519_keypair();
  const auto shared = crypto::x25519_dh(a.secret_hex, b.public_hex);
  const auto m = crypto::legacy_encrypt(text, shared.value(), a.public_hex).value();
  return build_legacy_envelope(b.public_hex.substr(0, 16), a.public_hex, m.id, m.nonce,
                               m.ciphertext);
}

// Counts the bytes of the serialized JSON, so escaping and member names are part of the size.
std::size_t posted_size(const Envelope& e) { return envelope_json(e).dump().size(); }

TEST(PostedSizeBound, HoldsForRealSealedMessagesOfEverySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{30000}}) {
    for (const std::string& name : {std::string(), std::string(64, 'n'), std::string("Анна 🌿")}) {
      // Multi-byte text: bytes, not characters, decide the size.
      std::string text;
      while (text.size() < size) text += (text.size() % 3 == 0) ? "é" : "x";
      // The loop may overshoot by one byte: for size 1 it appends the two-byte "é" and stops at 2.
      // The bound is therefore given text.size(), the real length, and not the requested size.
      EXPECT_LE(posted_size(sealed_first(text, name)), posted_size_bound(text.size(), name.size()))
          << size << " bytes, name " << name;
      EXPECT_LE(posted_size(sealed_legacy(text)), posted_size_bound(text.size(), name.size()));
    }
  }
  // The largest text and name lengths tried above are accepted, while 300,000 bytes are refused
  // even without a name.
  EXPECT_TRUE(fits_relay_limit(30000, 64));
  EXPECT_FALSE(fits_relay_limit(300 * 1000, 0));
}

TEST(EnvelopeRecord, PostsTheSameBodyAfterARoundTripInEveryForm) {
  Envelope prekey = sealed_first("hello", "Alice");
  // The builder call in sealed_first passes no sender name, so it is set by hand to make the round
  // trip cover that member.
  std::get<PrekeyEnvelope>(prekey).sender_name = "Alice";
  Envelope without_otk = sealed_first("no one-time key", "");
  // A handshake may come without a one-time key, and its absence has to survive the record too.
  std::get<PrekeyEnvelope>(without_otk).handshake.used_otk.reset();
  const std::vector<Envelope> forms{
      prekey, without_otk,
      build_message_envelope("0123456789abcdef", std::string(64, 'a'), "id-2", "{\"m\":1}", 7),
      sealed_legacy("legacy")};
  for (const Envelope& e : forms) {
    const json record = json::parse(envelope_record(e).dump());  // as read back from disk
    const std::optional<Envelope> back = envelope_from_record(record);
    ASSERT_TRUE(back.has_value()) << record.dump();
    // Compares the JSON that would be posted, since a retry must send the same body as the first
    // attempt.
    EXPECT_EQ(envelope_json(*back), envelope_json(e));
  }
}

TEST(EnvelopeRecord, ADamagedRecordIsNoEnvelope) {
  json good = envelope_record(
      build_message_envelope("0123456789abcdef", std::string(64, 'a'), "id", "{}", 3));
  // Each round starts from a fresh copy with one member missing, so a failure points at that
  // member.
  for (const char* member : {"form", "to", "own", "id", "message", "counter"}) {
    json damaged = good;
    damaged.erase(member);
    EXPECT_FALSE(envelope_from_record(damaged)) << member;
  }
  json negative = good;
  // The counter is present and a number, but below zero, so checking for its presence is not
  // enough.
  negative["counter"] = -1;
  EXPECT_FALSE(envelope_from_record(negative));
  json unknown = good;
  unknown["form"] = "other";
  EXPECT_FALSE(envelope_from_record(unknown));
  EXPECT_FALSE(envelope_from_record(json::array()));
}

TEST(OutboxDocuments, KeepsGoodEntriesAndNeverLeavesAnUnsentOneWithoutItsEnvelope) {
  const std::vector<OutboxRecord> records{
      {"a", "chat", Delivery::Unsent, "relay unreachable — will retry", json{{"form", "x"}}, 5},
      {"b", "chat", Delivery::Waiting, "", std::nullopt, 6},
      {"c", "chat", Delivery::Refused, "relay refused it (HTTP 400)", std::nullopt, 7}};
  // The three records cover an unsent message with its envelope and two settled ones without, and
  // each must come back equal, including the absent envelope.
  EXPECT_EQ(outbox_from_json(outbox_to_json(records)), records);

  // Three of the added entries are dropped: one is no object, one has an unknown state and one
  // lacks an id. The fourth, "e", is readable but unsent with no envelope to post, so it is kept
  // as Refused. Three good records plus "e" make the 4 expected below.
  json doc = outbox_to_json(records);
  doc.push_back("not an object");
  doc.push_back(json{{"id", "d"}, {"chat", "chat"}, {"state", "lost"}});
  doc.push_back(json{{"chat", "chat"}, {"state", "waiting"}});
  doc.push_back(json{{"id", "e"}, {"chat", "chat"}, {"state", "unsent"}});
  const std::vector<OutboxRecord> read = outbox_from_json(doc);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[3].id, "e");
  EXPECT_EQ(read[3].state, Delivery::Refused);
  // The stored entry had no reason, so reading it has to supply one to show.
  EXPECT_FALSE(read[3].reason.empty());
  // A document that is not an array yields an empty outbox instead of a failure.
  EXPECT_TRUE(outbox_from_json(json::object()).empty());
}

TEST(PostVerdict, PassingFailuresAreRetriedAndRefusalsShowTheRelaysReason) {
  struct Case {
    SendAnswer answer;
    Delivery state;
    std::string reason_has;
  };
  // No answer, 429 and 503 may pass, so the message stays Unsent for another try. 413, 400, 404
  // and 410 would be answered the same way again, so they settle it as Refused. The relay's own
  // words are shown with the status when there are any, otherwise the status stands alone.
  const std::vector<Case> cases{
      {{SendAnswer::Outcome::Accepted, 200, ""}, Delivery::Waiting, ""},
      {{SendAnswer::Outcome::Unanswered, 0, ""}, Delivery::Unsent, kReasonUnreachable},
      {{SendAnswer::Outcome::Refused, 429, "too many"}, Delivery::Unsent, "will retry"},
      {{SendAnswer::Outcome::Refused, 503, ""}, Delivery::Unsent, "HTTP 503"},
      {{SendAnswer::Outcome::Refused, 413, ""}, Delivery::Refused, kReasonTooLarge},
      {{SendAnswer::Outcome::Refused, 400, "'to' is not a registered user"}, Delivery::Refused,
       "'to' is not a registered user, HTTP 400"},
      {{SendAnswer::Outcome::Refused, 404, ""}, Delivery::Refused, "(HTTP 404)"},
      {{SendAnswer::Outcome::Refused, 410, "recipient reset their account"}, Delivery::Refused,
       kReasonPartnerReset},
  };
  for (const Case& c : cases) {
    const PostVerdict v = verdict_of(c.answer);
    EXPECT_EQ(v.state, c.state) << c.answer.status;
    // An empty reason_has is found at position 0 of any string, so the first row checks the state
    // only.
    EXPECT_NE(v.reason.find(c.reason_has), std::string::npos) << v.reason;
  }
}

// The relay's notice that a partner reset their account marks only a message
// that went to that partner and was not read.
TEST(PartnerResetNotice, MarksOnlyAnUnreadMessageToThatPartner) {
  AppState s;
  // Pads the key to 64 characters, the length of a hex public key, and lets it begin with the
  // chat's id.
  s.chats["bob"].peer_pk = "bob" + std::string(61, '0');
  auto waiting = [](const char* id, const char* chat) {
    OutboxRecord r;
    r.id = id;
    r.chat = chat;
    r.state = Delivery::Waiting;
    return r;
  };
  for (const char* id : {"m1", "m2"}) s.outbox.add(waiting(id, "bob"));
  s.outbox.add(waiting("m3", "carol"));
  // m2 is settled before the notice arrives, so a later reset must not turn a delivered message
  // into a refused one.
  set_delivery(s, "m2", Delivery::Delivered, "", Announce::Silent);

  // The result tells whether this call changed something: m1 goes from Waiting to Refused here, so
  // the repeat finds it no longer waiting.
  EXPECT_TRUE(mark_partner_reset(s, "m1", "bob"));
  EXPECT_FALSE(mark_partner_reset(s, "m1", "bob"));    // told twice: once is enough
  EXPECT_FALSE(mark_partner_reset(s, "m2", "bob"));    // read before the reset
  EXPECT_FALSE(mark_partner_reset(s, "m3", "bob"));    // went to someone else
  EXPECT_FALSE(mark_partner_reset(s, "none", "bob"));  // not ours
  EXPECT_EQ(s.outbox.find("m1")->state, Delivery::Refused);
  EXPECT_EQ(s.outbox.find("m1")->reason, kReasonPartnerReset);
  // The calls that returned false must also have left their records as they were.
  EXPECT_EQ(s.outbox.find("m2")->state, Delivery::Delivered);
  EXPECT_EQ(s.outbox.find("m3")->state, Delivery::Waiting);
}

}  // namespace
}  // namespace qn
