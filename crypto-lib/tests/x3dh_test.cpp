/*
 * Plays both ends of the X3DH key agreement with the parties from the vectors file. Alice's
 * initiation yields a shared secret and an ephemeral public key, and that key is what Bob's
 * response needs to reach the same secret. The tests compare the two ends with each other and with
 * recorded values, rebuild the derivation by hand, and check which error comes out when a key or
 * signature is bad. Only the tests that create a ReplaySource control the random draws.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

// Searches by name and throws when nothing matches. The reference points into the document held by
// vectors(), so it stays valid for the rest of the run.
const nlohmann::json& party(const char* name) {
  for (const auto& p : vectors()["parties"])
    if (p["name"] == name) return p;
  throw std::runtime_error("no party");
}

// Maps JSON null to an absent key; a value that is neither null nor a string throws in get().
std::optional<std::string> opt(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The default signature is looked up anew on each call that omits it, so a test can replace just
// the signature and keep the rest of Bob's bundle valid.
Result<X3dhInitiation> alice_initiates(const std::optional<std::string>& opk,
                                       const std::string& sig = party("bob")["spk_sig"]) {
  const auto &a = party("alice"), &b = party("bob");
  return x3dh_initiate(a["identity"]["x25519_sk"].get<std::string>(),
                       b["identity"]["x25519_pk"].get<std::string>(),
                       b["identity"]["ed25519_pk"].get<std::string>(),
                       b["spk_public"].get<std::string>(), sig, opk);
}

Result<Bytes> bob_responds(const std::optional<std::string>& opk_secret, const std::string& ephemeral) {
  const auto &a = party("alice"), &b = party("bob");
  return x3dh_respond(b["identity"]["x25519_sk"].get<std::string>(), b["spk_secret"].get<std::string>(),
                      opk_secret, a["identity"]["x25519_pk"].get<std::string>(), ephemeral);
}

TEST(X3dh, BothSidesReproduceTheVectorSecrets) {
  for (const auto& c : vectors()["x3dh"]) {
    auto opk = opt(c["one_time_pre_key"]);
    // Installed before Alice draws her ephemeral key and kept until the end of the iteration. Once
    // exhausted() holds, a draw made while Bob responds would fail the test too.
    ReplaySource rng(c["draws"]);
    auto init = alice_initiates(opk);
    ASSERT_TRUE(init) << init.error().display();
    EXPECT_TRUE(rng.exhausted());
    EXPECT_EQ(init.value().ephemeral_public, c["ephemeral_public"].get<std::string>());
    EXPECT_EQ(hex_encode(init.value().shared_secret), c["shared_secret"].get<std::string>());

    std::optional<std::string> opk_secret;
    // Bob uses his one-time secret only when the case gave Alice a one-time key; the vectors must
    // pair the two or the secrets would differ.
    if (opk) opk_secret = party("bob")["opk_secret"].get<std::string>();
    auto resp = bob_responds(opk_secret, init.value().ephemeral_public);
    ASSERT_TRUE(resp) << resp.error().display();
    EXPECT_EQ(resp.value(), init.value().shared_secret);
  }
}

TEST(X3dh, OneTimePreKeyOnOnlyOneSideGivesDifferentSecrets) {
  const std::string opk_public = party("bob")["opk_public"], opk_secret = party("bob")["opk_secret"];
  auto with = alice_initiates(opk_public);
  auto without = alice_initiates(std::nullopt);
  ASSERT_TRUE(with);
  ASSERT_TRUE(without);
  // Each response uses the other run's choice: Bob omits the key Alice used, then uses one she did
  // not. Neither side can detect this, so both calls succeed and only the secrets differ.
  auto bob_without = bob_responds(std::nullopt, with.value().ephemeral_public);
  auto bob_with = bob_responds(opk_secret, without.value().ephemeral_public);
  ASSERT_TRUE(bob_without);
  ASSERT_TRUE(bob_with);
  EXPECT_NE(bob_without.value(), with.value().shared_secret);
  EXPECT_NE(bob_with.value(), without.value().shared_secret);
}

TEST(X3dh, FreshEphemeralKeyForEveryInitiation) {
  auto one = alice_initiates(std::nullopt);
  auto two = alice_initiates(std::nullopt);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(one.value().ephemeral_public, two.value().ephemeral_public);
  EXPECT_NE(one.value().shared_secret, two.value().shared_secret);
}

// The key material is the bare concatenation of the agreements: a variant with
// the 32 0xFF bytes some descriptions put in front must not match.
TEST(X3dh, KeyMaterialIsTheBareAgreements) {
  const auto &a = party("alice"), &b = party("bob");
  const auto& c = vectors()["x3dh"][1];
  // Guards the choice of case 1: with a one-time key the three agreements below would not be the
  // whole key material.
  ASSERT_TRUE(c["one_time_pre_key"].is_null());
  const std::string ek = c["ephemeral_secret"];
  Bytes ikm;
  // The order matters, since the results are concatenated: Alice's identity with Bob's signed
  // pre-key, then her ephemeral key with his identity, then with his signed pre-key. That gives 3
  // x 32 = 96 bytes, or 128 with the prefix.
  for (auto [sk, pk] : {std::pair{a["identity"]["x25519_sk"].get<std::string>(), b["spk_public"].get<std::string>()},
                        std::pair{ek, b["identity"]["x25519_pk"].get<std::string>()},
                        std::pair{ek, b["spk_public"].get<std::string>()}}) {
    auto dh = x25519_dh(sk, pk);
    ASSERT_TRUE(dh);
    ikm.insert(ikm.end(), dh.value().begin(), dh.value().end());
  }
  Bytes prefixed(32, 0xff);
  prefixed.insert(prefixed.end(), ikm.begin(), ikm.end());
  const std::string want = c["shared_secret"];
  EXPECT_EQ(hex_encode(hkdf_derive(ikm, "quillnest-x3dh", 32)), want);
  EXPECT_NE(hex_encode(hkdf_derive(prefixed, "quillnest-x3dh", 32)), want);
}

TEST(X3dh, BadBundleStopsBeforeAnyKeyIsDrawn) {
  const std::string spk = party("bob")["spk_public"];
  const std::string ed_sk = party("bob")["identity"]["ed25519_sk"];
  // spk is already hex text, so encoding it again signs its 64 characters instead of the 32 bytes
  // they stand for. The signature is well formed but covers the wrong message.
  auto over_text = ed25519_sign(hex_encode(spk), ed_sk);
  ASSERT_TRUE(over_text);
  ReplaySource no_draws;  // any draw would fail the test
  // The first two signatures have the full 128 digits and fail in verification; the single digit
  // already fails in decoding.
  struct Case {
    std::string sig, display;
  } cases[] = {
      {over_text.value(), "Signature verification failed"},
      {std::string(128, '0'), "Signature verification failed"},
      {"0", "Hex decode error: Odd number of digits"},
  };
  for (const auto& c : cases) {
    auto r = alice_initiates(std::nullopt, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(X3dh, KeyErrorsComeFromTheAgreementThatMetThem) {
  const auto& b = party("bob");
  // Valid hex but only 2 bytes, so it passes decoding and fails the length check. Bob's bundle is
  // intact here, which keeps the signature check from failing first.
  auto bad_own = x3dh_initiate("abcd", b["identity"]["x25519_pk"].get<std::string>(),
                               b["identity"]["ed25519_pk"].get<std::string>(),
                               b["spk_public"].get<std::string>(), b["spk_sig"].get<std::string>(),
                               std::nullopt);
  ASSERT_FALSE(bad_own);
  EXPECT_EQ(bad_own.error().display(), "Invalid key: expected 32 bytes");
  // An even number of digits, so the complaint is about the character and not the count.
  auto bad_opk = alice_initiates(std::string("xy"));
  ASSERT_FALSE(bad_opk);
  EXPECT_EQ(bad_opk.error().display(), "Hex decode error: Invalid character 'x' at position 0");
  auto bad_eph = bob_responds(std::nullopt, "12");
  ASSERT_FALSE(bad_eph);
  EXPECT_EQ(bad_eph.error().display(), "Invalid key: expected 32 bytes");
}

}  // namespace
}  // namespace qn::crypto::test
