/*
 * Runs x25519_dh on hex keys and compares the raw 32-byte result, or the error text, with recorded
 * and fixed values. An ASSERT precedes each read of value() or error(), because it leaves the test
 * when the result is of the other kind.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

// Includes the RFC 7748 cases and a low-order point, which yields zeros
// instead of an error.
TEST(X25519, ReproducesTheVectorAgreements) {
  for (const auto& c : vectors()["x25519_dh"]["ok"]) {
    auto r = x25519_dh(c["secret"].get<std::string>(), c["public"].get<std::string>());
    ASSERT_TRUE(r) << c["source"];
    EXPECT_EQ(hex_encode(r.value()), c["shared"].get<std::string>()) << c["source"];
  }
}

TEST(X25519, ReportsErrorsInDecodeThenLengthOrder) {
  for (const auto& c : vectors()["x25519_dh"]["error"]) {
    auto r = x25519_dh(c["secret"].get<std::string>(), c["public"].get<std::string>());
    ASSERT_FALSE(r) << c["secret"] << " " << c["public"];
    // Compares the whole text, so an input with several faults also pins which one is reported.
    EXPECT_EQ(r.error().display(), c["error"]["display"].get<std::string>());
  }
}

TEST(X25519, EveryLowOrderPointGivesZeros) {
  const std::string secret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
  const char* low_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : low_order) {
    auto r = x25519_dh(secret, p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r.value(), Bytes(32, 0)) << p;
  }
}

// RFC 7748 section 5.2: one and a thousand iterations of k, u = X25519(k, u), k.
TEST(X25519, IteratedRfcCase) {
  // Both start as the byte 09 followed by 31 zero bytes, 64 hex digits in all.
  std::string k = "09" + std::string(62, '0');
  std::string u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519_dh(k, u);
    ASSERT_TRUE(r);
    // u must take the old k before k is overwritten: after round 1, u is the starting value and k
    // is the one checked below.
    u = k;
    k = hex_encode(r.value());
    if (i == 1) {
      EXPECT_EQ(k, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(k, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

}  // namespace
}  // namespace qn::crypto::test
