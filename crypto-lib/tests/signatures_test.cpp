/*
 * Checks Ed25519 signing and verification with recorded vectors, an RFC case and hand-built edge
 * cases. Messages, keys and signatures go in as hex text, so decoding is part of what is tested.
 * Verification has two kinds of failure that callers must keep apart: an error when the input
 * cannot be used, and a successful result holding false when the signature does not match. Error
 * texts are compared in full, which also fixes the order of the checks.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

TEST(Ed25519, ReproducesTheVectorCases) {
  for (const auto& c : vectors()["ed25519"]["ok"]) {
    const std::string msg = c["message"], sig = c["signature"], pub = c["public"];
    // Signing is repeated where a seed is given and the signature is meant to verify; a recorded
    // signature that must fail is not one that signing would return. Ed25519 is deterministic, so
    // the result can be compared exactly.
    if (c.contains("seed") && c["verify"].get<bool>()) {
      auto made = ed25519_sign(msg, c["seed"].get<std::string>());
      ASSERT_TRUE(made) << c["source"];
      EXPECT_EQ(made.value(), sig) << c["source"];
    }
    auto v = ed25519_verify(msg, sig, pub);
    // The call must succeed even for a vector that does not verify. The answer is in the value,
    // and testing v alone would accept such a signature.
    ASSERT_TRUE(v) << c["source"];
    EXPECT_EQ(v.value(), c["verify"].get<bool>()) << c["source"];
  }
}

// The push channel signs the challenge text's bytes, handed over as hex.
TEST(Ed25519, SignsTheDecodedBytesOfAText) {
  const auto& c = vectors()["push_channel"];
  // The challenge is encoded to hex first because ed25519_sign decodes its message argument. The
  // signature therefore covers the text's own bytes and not the hex digits.
  auto sig = ed25519_sign(hex_encode(c["challenge"].get<std::string>()), c["ed25519_sk"].get<std::string>());
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig.value(), c["signature"].get<std::string>());
}

TEST(Ed25519, ReportsTheVectorErrors) {
  for (const auto& c : vectors()["ed25519"]["error"]) {
    const std::string op = c["op"];
    // Signing and verifying return different result types, so the error is copied out to be
    // compared in one place below.
    std::optional<CryptoError> err;
    if (op == "sign") {
      auto r = ed25519_sign(c["message"].get<std::string>(), c["secret"].get<std::string>());
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = ed25519_verify(c["message"].get<std::string>(), c["signature"].get<std::string>(),
                              c["public"].get<std::string>());
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(err->display(), c["error"]["display"].get<std::string>()) << op;
  }
}

// RFC 8032 section 7.1, test 3 (tests 1 and 2 are among the vectors).
TEST(Ed25519, RfcTestThree) {
  const std::string seed = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";
  const std::string pub = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
  const std::string sig =
      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
      "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a";
  auto made = ed25519_sign("af82", seed);
  ASSERT_TRUE(made);
  EXPECT_EQ(made.value(), sig);
  auto ok = ed25519_verify("af82", sig, pub);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value());
  // One changed bit in the message, 0x82 to 0x83, is a mismatch and not an error.
  auto other = ed25519_verify("af83", sig, pub);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other.value());
}

TEST(Ed25519, ErrorsFollowTheStepOrder) {
  const std::string pub = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
  // 64 zero bytes as hex: a signature that decodes and has the right length, so the odd message is
  // what fails.
  const std::string sig64(128, '0');
  // Inputs are wrong in several places at once, and the text shows which check came first. With
  // "zz" as the signature and "0" as the message, the signature is reported. With a two-byte key
  // and a one-byte signature, the key length is. In the last case a one-byte signature is an
  // error, not a false result.
  struct Case {
    std::string msg, sig, pub, display;
  } cases[] = {
      // the public key is decoded first, then the signature, then the message
      {"0", "0", "0", "Hex decode error: Odd number of digits"},
      {"0", "zz", pub, "Hex decode error: Invalid character 'z' at position 0"},
      {"0", sig64, pub, "Hex decode error: Odd number of digits"},
      // lengths and the point come after all decoding
      {"00", "00", "0000", "Invalid key: invalid public key length"},
      {"00", "00", std::string(62, 'f') + "7f", "Invalid key: invalid Ed25519 public key"},
      {"00", "00", pub, "Signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = ed25519_verify(c.msg, c.sig, c.pub);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Signing follows the same rule: the odd message is reported before the one-byte seed, because
  // decoding precedes the length check.
  auto bad_seed_and_msg = ed25519_sign("0", "00");
  ASSERT_FALSE(bad_seed_and_msg);
  EXPECT_EQ(bad_seed_and_msg.error().display(), "Hex decode error: Odd number of digits");
}

// Only encodings that decode to no curve point are refused as keys; points of
// small or mixed order decode fine and merely fail to verify.
TEST(Ed25519, PublicKeyMustDecodeToACurvePoint) {
  // Keys are 32 bytes in little-endian order, with the sign of x in the top bit of the last byte.
  // That is why the identity, 01 followed by zeros, turns into a refused encoding when its last
  // byte becomes 80: x is 0 and has no negative form.
  struct Case {
    const char* pub;
    bool is_point;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},   // order 8
      {"16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5", true},   // mixed order
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, negative
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, negative
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x
  };
  // 64 bytes of 0x11 have the right length, so whether the call gives an error or false depends on
  // the key.
  const std::string sig(128, '1');
  for (const auto& c : cases) {
    auto r = ed25519_verify("00", sig, c.pub);
    if (c.is_point) {
      ASSERT_TRUE(r) << c.pub << ": " << r.error().display();
      // A successful result with false: these points are accepted as keys, but this signature must
      // not verify under them.
      EXPECT_FALSE(r.value()) << c.pub;
    } else {
      ASSERT_FALSE(r) << c.pub;
      EXPECT_EQ(r.error().display(), "Invalid key: invalid Ed25519 public key") << c.pub;
    }
  }
}

}  // namespace
}  // namespace qn::crypto::test
