/*
 * Tests key generation, message ids and wiping. Random results are checked in two ways: real draws
 * must differ from each other and have the right form, while a ReplaySource supplies known draws
 * so that exact outputs can be compared.
 */
#include <regex>
#include <set>

#include "test_support.h"

namespace qn::crypto::test {
namespace {

// The X25519 base point is u = 9, written as 32 little-endian bytes: 09 and then 31 zero bytes.
const std::string kBasePoint = "09" + std::string(62, '0');

TEST(Keys, X25519PairsAreFreshAndPublicIsTheBaseMultiple) {
  KeyPair a = generate_x25519_keypair();
  KeyPair b = generate_x25519_keypair();
  EXPECT_NE(a.secret_hex, b.secret_hex);
  for (const KeyPair* k : {&a, &b}) {
    ASSERT_EQ(k->public_hex.size(), 64u);
    ASSERT_EQ(k->secret_hex.size(), 64u);
    // Agreement with the base point is the same multiplication that derives a public key, so it
    // must give the pair's own public half.
    auto base = x25519_dh(k->secret_hex, kBasePoint);
    ASSERT_TRUE(base);
    EXPECT_EQ(hex_encode(base.value()), k->public_hex);
  }
}

TEST(Keys, Ed25519PairSignsWithTheSeed) {
  KeyPair k = generate_ed25519_keypair();
  // ed25519_sign accepts only a 32-byte seed, so this also shows that the generated secret is the
  // seed and not the 64-byte expanded key.
  auto sig = ed25519_sign("cafe", k.secret_hex);
  ASSERT_TRUE(sig);
  auto ok = ed25519_verify("cafe", sig.value(), k.public_hex);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value());
}

// The parties' identities and pre-keys were made from recorded draws: an X25519
// pair, an Ed25519 pair, then the signed and the one-time pre-key.
TEST(Keys, RecordedDrawsReproduceThePartiesKeys) {
  for (const auto& p : vectors()["parties"]) {
    ReplaySource rng(p["draws"]);
    // These calls must keep the order in which the draws were recorded; exhausted() then confirms
    // that none is left over.
    IdentityKeys id = generate_identity();
    KeyPair spk = generate_x25519_keypair();
    KeyPair opk = generate_x25519_keypair();
    EXPECT_TRUE(rng.exhausted());
    const auto& want = p["identity"];
    EXPECT_EQ(id.x25519_pk, want["x25519_pk"]);
    EXPECT_EQ(id.x25519_sk, want["x25519_sk"]);
    EXPECT_EQ(id.ed25519_pk, want["ed25519_pk"]);
    EXPECT_EQ(id.ed25519_sk, want["ed25519_sk"]);
    EXPECT_EQ(spk.public_hex, p["spk_public"]);
    EXPECT_EQ(spk.secret_hex, p["spk_secret"]);
    EXPECT_EQ(opk.public_hex, p["opk_public"]);
    EXPECT_EQ(opk.secret_hex, p["opk_secret"]);
    // Ed25519 signatures are deterministic, so the result can be compared with the recorded one.
    // The signed message is the decoded key bytes, not their hex text.
    auto sig = ed25519_sign(spk.public_hex, id.ed25519_sk);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig.value(), p["spk_sig"]);
  }
}

TEST(MessageId, IsAVersion4UuidWithTheDrawnBytes) {
  {
    // The inner block ends the replay before the loop below, which needs ids that differ.
    ReplaySource rng;
    rng.add("id16", Bytes(16, 0xff));
    rng.add("id16", Bytes(16, 0x00));
    // All-one and all-zero draws expose the fixed bits: the version digit is 4 in both, and the
    // variant's top bits 10 turn f into b and 0 into 8.
    EXPECT_EQ(new_message_id(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(new_message_id(), "00000000-0000-4000-8000-000000000000");
  }
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_message_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Wipe, ZeroesBuffersAndTexts) {
  Bytes b{1, 2, 3};
  std::string s = "secret";
  wipe(b);
  wipe(s);
  // The expected values keep their full length: wiping zeroes the contents but does not shorten
  // them.
  EXPECT_EQ(b, Bytes(3, 0));
  EXPECT_EQ(s, std::string(6, '\0'));
}

}  // namespace
}  // namespace qn::crypto::test
