// The QuillNest cryptography library: key generation, hex encodings, signatures,
// X3DH, the double ratchet, the legacy single-DH scheme and the safety number.
//
// The library owns no files, network or threads. Every operation is a plain
// function of its arguments; the ratchet operations mutate the state passed in.
// Keys and signatures cross this interface as lowercase hex text; agreement
// outputs, root/chain/message keys stay raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qn::crypto {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Errors

class CryptoError {
 public:
  enum class Kind {
    InvalidKey = 0,                   // text
    SignatureVerificationFailed = 1,
    DecryptionFailed = 2,
    EncryptionFailed = 3,
    SessionNotFound = 4,              // text
    InvalidPreKeyBundle = 5,
    RatchetOutOfSync = 6,
    MessageReplay = 7,
    InvalidNonce = 8,
    HexDecode = 9,                    // text
    Serialization = 10,               // text
  };

  CryptoError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The user-facing form, e.g. "Invalid key: expected 32 bytes".
  std::string display() const;

  bool operator==(const CryptoError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// A value or a CryptoError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(CryptoError err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const CryptoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CryptoError> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;

// ---------------------------------------------------------------------------
// Randomness. Production code always uses the operating system's source; tests
// may install a source that replays recorded draws. The source is process-wide.

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void key32(std::uint8_t out[32]) = 0;    // private keys and Ed25519 seeds
  virtual void id16(std::uint8_t out[16]) = 0;     // message ids
  virtual void nonce12(std::uint8_t out[12]) = 0;  // AEAD nonces
};

// Installs `source` (not owned) for all later draws; nullptr restores the OS source.
void set_random_source(RandomSource* source);

// ---------------------------------------------------------------------------
// Hex

// The value of one hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase, two digits per byte.
std::string hex_encode(const std::uint8_t* data, std::size_t len);
std::string hex_encode(const Bytes& bytes);
std::string hex_encode(std::string_view bytes);

// Strict: odd length fails first ("Odd number of digits"), then the first bad
// character ("Invalid character 'g' at position 1"); both as HexDecode.
Result<Bytes> hex_decode(std::string_view text);

// Lenient: two characters at a time, non-hex pairs skipped, an odd final
// character read alone. Used for envelope byte arrays and ratchet ciphertexts.
Bytes hex_decode_lenient(std::string_view text);

// ---------------------------------------------------------------------------
// Keys

struct KeyPair {
  std::string public_hex;
  std::string secret_hex;
};

struct IdentityKeys {
  std::string x25519_pk;
  std::string x25519_sk;
  std::string ed25519_pk;
  std::string ed25519_sk;  // the 32-byte RFC 8032 seed
};

KeyPair generate_x25519_keypair();
KeyPair generate_ed25519_keypair();  // secret_hex is the seed
IdentityKeys generate_identity();

// Overwrites a buffer with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t len);
void wipe(Bytes& bytes);
void wipe(std::string& text);

// ---------------------------------------------------------------------------
// Primitives

// X25519 of two hex keys. Low-order points give 32 zero bytes (RFC 7748).
Result<Bytes> x25519_dh(std::string_view secret_hex, std::string_view public_hex);

// HKDF-SHA-256; an absent salt equals 32 zero bytes.
Bytes hkdf_derive(const Bytes& ikm, std::string_view info, std::size_t length,
                  const std::optional<Bytes>& salt = std::nullopt);

Bytes hmac_digest(const Bytes& key, const Bytes& data);
Bytes sha256(const std::uint8_t* data, std::size_t len);

// ChaCha20-Poly1305 (IETF); output = ciphertext || tag. The protocol always
// leaves the AEAD's own associated data empty.
Result<Bytes> aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext,
                        const Bytes& associated_data = {});
Result<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& sealed,
                        const Bytes& associated_data = {});

// Version-4 UUID, canonical lowercase hyphenated form.
std::string new_message_id();

// ---------------------------------------------------------------------------
// Signatures

Result<std::string> ed25519_sign(std::string_view message_hex, std::string_view secret_hex);
Result<bool> ed25519_verify(std::string_view message_hex, std::string_view signature_hex,
                            std::string_view public_hex);

// ---------------------------------------------------------------------------
// X3DH

struct X3dhInitiation {
  Bytes shared_secret;            // 32 bytes
  std::string ephemeral_public;   // 64 hex
};

Result<X3dhInitiation> x3dh_initiate(std::string_view own_identity_secret,
                                     std::string_view peer_identity_public,
                                     std::string_view peer_identity_ed25519,
                                     std::string_view peer_signed_pre_key,
                                     std::string_view peer_signed_pre_key_sig,
                                     const std::optional<std::string>& peer_one_time_pre_key);

Result<Bytes> x3dh_respond(std::string_view own_identity_secret,
                           std::string_view own_signed_pre_key_secret,
                           const std::optional<std::string>& own_one_time_pre_key_secret,
                           std::string_view peer_identity_public,
                           std::string_view peer_ephemeral_public);

// ---------------------------------------------------------------------------
// Double ratchet

struct RatchetState {
  Bytes root_key;
  std::optional<Bytes> sending_chain_key;
  std::optional<Bytes> receiving_chain_key;
  std::optional<Bytes> sending_ratchet_pub;
  std::optional<Bytes> sending_ratchet_priv;
  std::optional<Bytes> receiving_ratchet_pub;
  std::uint64_t next_sending_index = 0;
  std::uint64_t next_receiving_index = 0;
  std::map<std::uint64_t, Bytes> skipped_keys;

  bool operator==(const RatchetState&) const = default;
};

struct RatchetMessage {
  std::string id;
  std::string header_key;
  std::uint64_t chain_index = 0;
  std::string ciphertext;
  std::string nonce;
  std::string associated_data;

  bool operator==(const RatchetMessage&) const = default;
};

// Compact JSON in field order; errors are Serialization.
std::string ratchet_state_to_json(const RatchetState& state);
Result<RatchetState> ratchet_state_from_json(std::string_view json);
std::string ratchet_message_to_json(const RatchetMessage& message);
Result<RatchetMessage> ratchet_message_from_json(std::string_view json);

// Largest gap one incoming message may open on the receiving chain.
inline constexpr std::uint64_t kMaxSkip = 1000;

Result<RatchetState> ratchet_init(const Bytes& shared_secret,
                                  const std::optional<Bytes>& remote_ratchet_public,
                                  const std::optional<Bytes>& own_ratchet_secret);
Status ratchet_dh_step(RatchetState& state, const Bytes& remote_public, bool sending);
Result<RatchetMessage> ratchet_encrypt(RatchetState& state, const Bytes& plaintext,
                                       const Bytes& associated_data);
Result<std::string> ratchet_decrypt(RatchetState& state, const RatchetMessage& message);

// What one incoming message did, with what a caller needs to describe it.
struct RatchetReceipt {
  // The message's header key against the key the state last received under.
  enum class Header { Absent, Same, New };
  Header header = Header::Absent;
  std::string previous_key;           // hex of that key before the message; empty when none
  std::uint64_t receiving_index = 0;  // next_receiving_index before the message
  // A new header key that decodes from hex is taken as a receiving DH step:
  // `stepped` when the step succeeded, `step_error` when it failed. A key that
  // is not hex gets no step, and the message is tried on the chain in hand.
  bool stepped = false;
  std::optional<CryptoError> step_error;
  Result<std::string> text = CryptoError(CryptoError::Kind::DecryptionFailed);
};

// The receive step: a receiving DH step when the header names a new key, then
// ratchet_decrypt. `state` is replaced only when the message opens. A message
// that fails changes nothing, not even a step it caused: anyone can put a new
// key in a header, and turning the ratchet for it would throw away the chain
// the genuine partner still writes on.
RatchetReceipt ratchet_receive(RatchetState& state, const RatchetMessage& message);

// ---------------------------------------------------------------------------
// Legacy single-DH scheme

struct EncryptedMessage {
  std::string id;
  std::string sender_pk;
  std::string nonce;
  std::string ciphertext;
  std::uint64_t timestamp = 0;

  bool operator==(const EncryptedMessage&) const = default;
};

std::string encrypted_message_to_json(const EncryptedMessage& message);
Result<EncryptedMessage> encrypted_message_from_json(std::string_view json);

Bytes legacy_message_key(const Bytes& shared_secret, std::string_view message_id);
Result<EncryptedMessage> legacy_encrypt(std::string_view plaintext, const Bytes& shared_secret,
                                        std::string_view sender_public);
Result<std::string> legacy_decrypt(const EncryptedMessage& message, const Bytes& shared_secret);

// ---------------------------------------------------------------------------
// Safety number

// The hash key and constants. Every client that is to show numbers matching
// another's must use the same values; the library has none of its own.
struct SafetyNumberParams {
  std::array<std::uint8_t, 16> key{};
  unsigned repetitions = 0;  // R
  unsigned shift1 = 0;       // D1
  unsigned shift2 = 0;       // D2 (> D1, < 64)
};

// The number two users compare to detect a man in the middle, from their two
// X25519 public key texts: six groups of five digits separated by single
// blanks, the same for (a, b) and (b, a). Shifts of 64 or more throw
// std::invalid_argument; a failure inside the hash throws std::runtime_error.
std::string safety_number(std::string_view a, std::string_view b, const SafetyNumberParams& params);

}  // namespace qn::crypto
