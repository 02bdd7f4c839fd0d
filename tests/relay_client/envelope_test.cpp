// Posted envelope bodies, byte for byte, against bodies computed by an
// independent implementation from the same sealed messages.
#include <gtest/gtest.h>
#include <quillnest_crypto.h>

#include <fstream>
#include <sstream>

#include "relay_client/envelope.h"
#include "relay_client/envelope_json.h"

namespace qn {
namespace {

using nlohmann::json;

// QN_TEST_DATA_DIR has to be a string literal from the build, as it is joined to the file name at
// compile time. A file that cannot be opened gives an empty text, and json::parse then throws.
json load_vectors() {
  std::ifstream in(QN_TEST_DATA_DIR "/envelope_vectors.json");
  std::stringstream buf;
  buf << in.rdbuf();
  return json::parse(buf.str());
}

// The vectors are loaded once for the whole suite and shared read-only by its tests. Each test
// rebuilds a body from the recorded sealed message and compares its text with the recorded one.
class EnvelopeVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new json(load_vectors()); }
  static void TearDownTestSuite() { delete vectors_; }
  // Handed out as const, so a test cannot change what the next one reads. operator[] on a const
  // json adds no missing member: the names asked for must exist in the file.
  static const json& v() { return *vectors_; }

  static std::string pk(const std::string& party) {
    return v()["parties"][party]["x25519_pk"].get<std::string>();
  }
  static std::string peer_of(const std::string& party) {
    return party == "alice" ? "bob" : "alice";
  }
  // Label and form are both needed, because a0 is recorded once as PreKeyMessage and once as
  // ContactHello. A pair that is not found throws, which fails the test at the lookup.
  static const json& envelope(const std::string& label, const std::string& form) {
    for (const json& e : v()["envelopes"])
      if (e["label"] == label && e["form"] == form) return e;
    throw std::runtime_error("no envelope " + label + " " + form);
  }
  static const json* vectors_;
};
const json* EnvelopeVectors::vectors_ = nullptr;

// dump() writes no spaces and sorts the keys, so comparing the two strings compares every byte
// that would be posted.
TEST_F(EnvelopeVectors, FirstMessageCarriesTheHandshake) {
  const json& m = v()["messages"]["a0"];
  // Kept as the recorded text and not dumped again from the parsed form: its characters become the
  // ciphertext, so another spelling of the same JSON would give another body.
  const std::string message_json = m["message_json"];
  const json sealed = json::parse(message_json);
  PendingX3dh handshake{v()["handshake"]["ephemeral_public"],
                        v()["handshake"]["one_time_pre_key"].get<std::string>()};

  // The recipient is addressed by the first 16 characters of his public key's hex, while the
  // sender's key goes in whole.
  const json body =
      envelope_json(build_prekey_envelope("PreKeyMessage", pk("bob").substr(0, 16), pk("alice"),
                                          sealed["id"], message_json, sealed["nonce"], handshake));
  EXPECT_EQ(body.dump(), envelope("a0", "PreKeyMessage")["posted_text"].get<std::string>());

  // The greeting is the same form plus the sender's name (this sample was
  // made without a one-time key).
  handshake.used_otk.reset();
  const json hello = envelope_json(
      build_prekey_envelope("ContactHello", pk("bob").substr(0, 16), pk("alice"), sealed["id"],
                            message_json, sealed["nonce"], handshake, std::string("Alice")));
  EXPECT_EQ(hello.dump(), envelope("a0", "ContactHello")["posted_text"].get<std::string>());
}

TEST_F(EnvelopeVectors, HandshakeWithoutOneTimeKeyHasNoUsedOtkMember) {
  const std::string message_json = v()["messages"]["a0"]["message_json"];
  const json sealed = json::parse(message_json);
  PendingX3dh handshake{v()["handshake"]["ephemeral_public"], std::nullopt};

  const std::string text =
      envelope_json(build_prekey_envelope("PreKeyMessage", pk("bob").substr(0, 16), pk("alice"),
                                          sealed["id"], message_json, sealed["nonce"], handshake))
          .dump();
  // The expected body is the one with the key, minus exactly that member.
  std::string expected = envelope("a0", "PreKeyMessage")["posted_text"];
  // Keys are sorted, and used_otk_id comes after type, so it is the last member. Cutting at its
  // comma and closing the brace removes that member and nothing else.
  const auto at = expected.find(",\"used_otk_id\":");
  ASSERT_NE(at, std::string::npos);
  expected = expected.substr(0, at) + "}";
  EXPECT_EQ(text, expected);
}

// The recorded party is the sender and peer_of() gives the recipient, so the two cases can run in
// either direction. The counter is not read from the vectors but given by hand next to each label.
TEST_F(EnvelopeVectors, LaterMessagesCarryTheCounterAndAnEmptyNonce) {
  struct Case {
    const char* label;
    std::uint64_t counter;
  };
  for (const Case c : {Case{"a1", 1}, Case{"b0", 0}}) {
    SCOPED_TRACE(c.label);
    const json& m = v()["messages"][c.label];
    const std::string party = m["party"];
    const std::string message_json = m["message_json"];
    const json body = envelope_json(
        build_message_envelope(pk(peer_of(party)).substr(0, 16), pk(party),
                               json::parse(message_json)["id"], message_json, c.counter));
    EXPECT_EQ(body.dump(), envelope(c.label, "Message")["posted_text"].get<std::string>());
  }
}

// 2^32 + 7 is 4294967303; its low 32 bits are 7, so larger counters wrap around instead of being
// refused.
TEST(Envelope, MessageNumberKeepsTheLow32Bits) {
  const json body =
      envelope_json(build_message_envelope("to", "pk", "id", "{}", (std::uint64_t{1} << 32) + 7));
  EXPECT_EQ(body["message_number"], 7);
}

// Here the key, nonce and ciphertext stay plain strings, where the newer forms write arrays of
// numbers.
TEST(Envelope, LegacyFormHasStringsAndNoType) {
  const json body =
      envelope_json(build_legacy_envelope("9e834f1047d0a3b3", "a1b2", "id-1", "00ff", "abcdef"));
  EXPECT_EQ(body.dump(),
            R"({"ciphertext":"abcdef","id":"id-1","nonce":"00ff","sender_pk":"a1b2","to":"9e834f1047d0a3b3"})");
}

// The key's hex is not decoded: 'a', '1', 'f', '0' are sent as 97, 49, 102, 48, four numbers for
// four characters. The ephemeral key of a handshake is decoded, as the next test shows.
TEST(Envelope, SenderKeyTravelsAsItsCharacterCodes) {
  const json body = envelope_json(build_message_envelope("to", "a1f0", "id", "{}", 0));
  EXPECT_EQ(body["from_sealed_cert"], json({97, 49, 102, 48}));
}

TEST(Envelope, DamagedHexInAHandshakeRecordIsDecodedLeniently) {
  // Pairs that are not hex are skipped and an odd last digit is read alone.
  PendingX3dh handshake{"0aZZff1", std::nullopt};
  const json body =
      envelope_json(build_prekey_envelope("PreKeyMessage", "to", "pk", "id", "{}", "", handshake));
  // 0a gives 10, ZZ is dropped, ff gives 255, and the lone 1 at the end gives 1.
  EXPECT_EQ(body["ephemeral_key"], json({10, 255, 1}));
  // An empty nonce is written as an empty array; the member is neither left out nor null.
  EXPECT_EQ(body["nonce"], json::array());
}

TEST(Envelope, MarkerTexts) {
  const json v = load_vectors();
  // Compared as hex, so the text is checked byte by byte; the size below counts bytes too, not
  // characters.
  EXPECT_EQ(crypto::hex_encode(CONTACT_HELLO_TEXT), v["contact_hello_text_hex"].get<std::string>());
  EXPECT_EQ(CONTACT_HELLO_TEXT.size(), 29u);
  EXPECT_EQ(SESSION_RESET_MARKER, "__qn_session_reset__");
}

}  // namespace
}  // namespace qn
