/*
 * Checks HKDF, HMAC, SHA-256 and authenticated encryption against recorded vectors and RFC test
 * cases. The vector tests decode hex inputs to Bytes, run a primitive and compare the hex of its
 * output, so a mismatch prints in readable form. The encryption tests also seal a message and then
 * hand altered copies to the opening call, which has to report failure through its result. No test
 * depends on a value produced by another.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

// Info is passed to hkdf_derive as a string. Copying by iterators keeps the full length even if
// the bytes contain a zero.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hkdf, ReproducesTheProtocolLabels) {
  for (const auto& c : vectors()["kdf"]["hkdf"]) {
    std::optional<Bytes> salt;
    // A JSON null leaves the optional without a value, whereas an empty hex string would give a
    // salt that is present but has no bytes.
    if (!c["salt"].is_null()) salt = unhex(c["salt"].get<std::string>());
    Bytes okm = hkdf_derive(unhex(c["ikm"].get<std::string>()), c["info"].get<std::string>(),
                            c["length"].get<std::size_t>(), salt);
    EXPECT_EQ(hex_encode(okm), c["okm"].get<std::string>()) << c["info"];
    if (c.contains("message_id")) {
      // the salt of the legacy scheme is the SHA-256 of the message id text
      const std::string id = c["message_id"];
      EXPECT_EQ(hex_encode(sha256(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())),
                c["salt"].get<std::string>());
    }
  }
}

TEST(Hkdf, AbsentSaltEqualsThirtyTwoZeroBytes) {
  Bytes ikm = unhex("000102030405060708090a0b0c0d0e0f");
  // HMAC pads a short key with zeros to its 64-byte block, so a missing salt and 32 zero bytes
  // give the same extraction key. The 64-byte length compares two SHA-256 blocks. The nonzero salt
  // on the next line proves that the argument matters at all.
  EXPECT_EQ(hkdf_derive(ikm, "quillnest-x3dh", 64), hkdf_derive(ikm, "quillnest-x3dh", 64, Bytes(32, 0)));
  EXPECT_NE(hkdf_derive(ikm, "quillnest-x3dh", 32), hkdf_derive(ikm, "quillnest-x3dh", 32, Bytes(32, 1)));
}

// RFC 5869 appendix A, test cases 1 and 3.
TEST(Hkdf, RfcCases) {
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex_encode(hkdf_derive(ikm, as_text(unhex("f0f1f2f3f4f5f6f7f8f9")), 42,
                                   unhex("000102030405060708090a0b0c"))),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const std::string case3 =
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
  // The output of 42 bytes takes two expansion blocks, the second cut from 32 to 10 bytes. An
  // empty salt and an absent one must agree.
  EXPECT_EQ(hex_encode(hkdf_derive(ikm, "", 42, Bytes{})), case3);
  EXPECT_EQ(hex_encode(hkdf_derive(ikm, "", 42)), case3);
}

TEST(Hmac, RfcCaseAndChainStepVector) {
  // RFC 4231 test case 2
  EXPECT_EQ(hex_encode(hmac_digest(Bytes{'J', 'e', 'f', 'e'},
                                   unhex(hex_encode(std::string_view("what do ya want for nothing?"))))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const auto& ck = vectors()["kdf"]["kdf_ck"];
  Bytes chain = unhex(ck["chain_key"].get<std::string>());
  // Both outputs use the same chain key and differ in a one-byte message: 0x01 yields the message
  // key, 0x02 the next chain key.
  EXPECT_EQ(hex_encode(hmac_digest(chain, Bytes{0x01})), ck["message_key"].get<std::string>());
  EXPECT_EQ(hex_encode(hmac_digest(chain, Bytes{0x02})), ck["next_chain_key"].get<std::string>());
}

TEST(Hkdf, RootStepVector) {
  const auto& rk = vectors()["kdf"]["kdf_rk"];
  Bytes input = unhex(rk["root_key"].get<std::string>());
  Bytes dh = unhex(rk["dh_output"].get<std::string>());
  // The root key comes first and the DH output follows; the other order would change both derived
  // keys.
  input.insert(input.end(), dh.begin(), dh.end());
  std::string out = hex_encode(hkdf_derive(input, "quillnest-ratchet-step", 64));
  // The 64 output bytes are 128 hex digits: digits 0 to 63 hold the new root key, 64 to 127 the
  // chain key.
  EXPECT_EQ(out.substr(0, 64), rk["new_root_key"].get<std::string>());
  EXPECT_EQ(out.substr(64), rk["chain_key"].get<std::string>());
}

// RFC 8439 section 2.8.2.
TEST(Aead, RfcSealAndOpen) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes plaintext(text.begin(), text.end());
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = unhex("070000004041424344454647");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // Sealing appends a 16-byte tag to the ciphertext: 114 bytes of text become 130, and the last
  // row of the expected hex is that tag.
  auto sealed = aead_seal(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(sealed.value()), expected);
  auto opened = aead_open(key, nonce, sealed.value(), aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value(), plaintext);
}

TEST(Aead, OpeningFailsOnAnyChangeOrShortInput) {
  Bytes key(32, 7), nonce(12, 9);
  auto sealed = aead_seal(key, nonce, Bytes{'h', 'i'});
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed.value().size(), 2u + 16u);
  Bytes flipped = sealed.value();
  flipped[0] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, flipped));
  EXPECT_FALSE(aead_open(key, other_nonce, sealed.value()));
  EXPECT_FALSE(aead_open(key, nonce, sealed.value(), Bytes{1}));
  // One byte less than a tag, so there is nothing that could be verified.
  EXPECT_FALSE(aead_open(key, nonce, Bytes(15, 0)));
  // Empty text is valid input: the sealed form is the tag alone, and opening it succeeds with an
  // empty result.
  auto empty = aead_seal(key, nonce, Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().size(), 16u);
  auto reopened = aead_open(key, nonce, empty.value());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened.value().empty());
  EXPECT_EQ(aead_seal(Bytes(31, 0), nonce, Bytes{}).error().kind(), CryptoError::Kind::EncryptionFailed);
}

}  // namespace
}  // namespace qn::crypto::test
