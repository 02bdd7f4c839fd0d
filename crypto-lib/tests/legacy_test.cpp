/*
 * Tests the message format that seals under a static shared secret: the agreement, sealing and
 * opening, and the JSON record. Recorded vectors fix exact outputs, with random draws replayed and
 * the clock-based timestamp handled apart. Messages sealed on the spot cover freshness, a wrong
 * secret and text that is not UTF-8.
 */
#include <chrono>

#include "test_support.h"

namespace qn::crypto::test {
namespace {

// Milliseconds since the epoch, the unit that the record's timestamp is compared in.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The reference points into the document that vectors() returns, so that document must outlive the
// call. An unknown name throws, which ends the test at once.
const nlohmann::json& identity(const char* name) {
  for (const auto& p : vectors()["parties"])
    if (p["name"] == name) return p["identity"];
  throw std::runtime_error("no party");
}

TEST(Legacy, StaticAgreementIsSymmetric) {
  auto at_alice = x25519_dh(identity("alice")["x25519_sk"].get<std::string>(),
                            identity("bob")["x25519_pk"].get<std::string>());
  auto at_bob = x25519_dh(identity("bob")["x25519_sk"].get<std::string>(),
                          identity("alice")["x25519_pk"].get<std::string>());
  ASSERT_TRUE(at_alice);
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_alice.value(), at_bob.value());
  // Equality alone would also hold if both sides were wrong in the same way, so the secret is
  // compared with the recorded one too.
  EXPECT_EQ(hex_encode(at_bob.value()), vectors()["legacy"]["messages"][0]["shared_secret"].get<std::string>());
}

// Sealing with the recorded draws gives the recorded record (its timestamp is
// the sealing time), and the recorded record opens.
TEST(Legacy, ReproducesTheVectorRecords) {
  const std::string sender = identity("alice")["x25519_pk"];
  for (const auto& c : vectors()["legacy"]["messages"]) {
    const std::string text = c["plaintext"];
    Bytes shared = unhex(c["shared_secret"].get<std::string>());
    auto recorded = encrypted_message_from_json(c["record_json"].get<std::string>());
    ASSERT_TRUE(recorded) << recorded.error().display();
    // Parsing and writing again must restore the text byte for byte, which also fixes the member
    // order.
    EXPECT_EQ(encrypted_message_to_json(recorded.value()), c["record_json"].get<std::string>());
    // The message key depends on the record's id as well as the shared secret, so each message has
    // its own.
    EXPECT_EQ(hex_encode(legacy_message_key(shared, recorded.value().id)), c["message_key"].get<std::string>());

    ReplaySource rng(c["draws"]);
    // The timestamp comes from the clock and not from the draws, so readings before and after the
    // call bracket it.
    std::uint64_t before = now_ms();
    auto made = legacy_encrypt(text, shared, sender);
    std::uint64_t after = now_ms();
    ASSERT_TRUE(made);
    EXPECT_TRUE(rng.exhausted());
    EXPECT_GE(made.value().timestamp, before);
    EXPECT_LE(made.value().timestamp, after);
    // Taking over the recorded timestamp lets a single comparison cover all the other fields.
    EncryptedMessage same_time = made.value();
    same_time.timestamp = recorded.value().timestamp;
    EXPECT_EQ(same_time, recorded.value());

    auto opened = legacy_decrypt(recorded.value(), shared);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened.value(), text);
  }
  // the empty text seals to the tag alone
  EXPECT_EQ(vectors()["legacy"]["messages"][1]["plaintext"], "");
  // 32 hex digits are the 16 bytes of the tag, with no ciphertext before them.
  EXPECT_EQ(encrypted_message_from_json(vectors()["legacy"]["messages"][1]["record_json"].get<std::string>())
                .value()
                .ciphertext.size(),
            32u);
}

TEST(Legacy, TamperedVectorRecords) {
  Bytes shared = unhex(vectors()["legacy"]["messages"][0]["shared_secret"].get<std::string>());
  for (const auto& c : vectors()["legacy"]["tampered"]) {
    auto record = encrypted_message_from_json(c["record_json"].get<std::string>());
    // The changed records must still parse, so that any refusal comes from legacy_decrypt and not
    // from the JSON reader.
    ASSERT_TRUE(record) << c["changed"];
    auto r = legacy_decrypt(record.value(), shared);
    // Not every change stops a record from opening: a case with no error entry must still give its
    // listed plaintext.
    if (c.contains("error")) {
      ASSERT_FALSE(r) << c["changed"];
      EXPECT_EQ(r.error().display(), c["error"]["display"].get<std::string>()) << c["changed"];
    } else {
      ASSERT_TRUE(r) << c["changed"];
      EXPECT_EQ(r.value(), c["plaintext"].get<std::string>()) << c["changed"];
    }
  }
}

TEST(Legacy, EverySealingIsFresh) {
  Bytes shared(32, 5);
  // Text, secret and sender are the same in both calls, so any difference below comes from what
  // sealing draws itself.
  auto a = legacy_encrypt("same", shared, "pk");
  auto b = legacy_encrypt("same", shared, "pk");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.value().id, b.value().id);
  EXPECT_NE(a.value().nonce, b.value().nonce);
  EXPECT_NE(a.value().ciphertext, b.value().ciphertext);
  EXPECT_NE(legacy_message_key(shared, a.value().id), legacy_message_key(shared, b.value().id));
  // A wrong secret must be reported as an error, not returned as garbled text.
  auto wrong_secret = legacy_decrypt(a.value(), Bytes(32, 6));
  ASSERT_FALSE(wrong_secret);
  EXPECT_EQ(wrong_secret.error().kind(), CryptoError::Kind::DecryptionFailed);
}

TEST(Legacy, NonUtf8TextDoesNotOpen) {
  Bytes shared(32, 5);
  // C3 announces a continuation byte, but 28 is not one. Sealing takes the bytes as they are; only
  // opening checks them, and it fails with the same kind as a wrong secret.
  auto sealed = legacy_encrypt("\xc3\x28", shared, "pk");
  ASSERT_TRUE(sealed);
  auto r = legacy_decrypt(sealed.value(), shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CryptoError::Kind::DecryptionFailed);
}

TEST(EncryptedMessageJson, AllFiveMembersAreRequired) {
  EncryptedMessage m{"i", "p", "n", "c", 5};
  EXPECT_EQ(encrypted_message_to_json(m), R"({"id":"i","sender_pk":"p","nonce":"n","ciphertext":"c","timestamp":5})");
  // In turn: no timestamp, no ciphertext, a negative number where an unsigned one is needed, and
  // null in place of a text.
  const char* bad[] = {
      R"({"id":"i","sender_pk":"p","nonce":"n","ciphertext":"c"})",
      R"({"id":"i","sender_pk":"p","nonce":"n","timestamp":5})",
      R"({"id":"i","sender_pk":"p","nonce":"n","ciphertext":"c","timestamp":-5})",
      R"({"id":"i","sender_pk":null,"nonce":"n","ciphertext":"c","timestamp":5})",
  };
  for (const char* t : bad) EXPECT_FALSE(encrypted_message_from_json(t)) << t;
  // The unknown member comes first, so the reader has to skip it and still find the other five.
  auto extra = encrypted_message_from_json(R"({"to":"x","id":"i","sender_pk":"p","nonce":"n","ciphertext":"c","timestamp":5})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra.value(), m);
}

}  // namespace
}  // namespace qn::crypto::test
