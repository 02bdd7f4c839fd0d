// The envelope's wire names: the JSON members of what a sender posts to "/send"
// and of what the relay delivers, and the kinds of envelope. The client writes
// and reads them, the relay reads one form and writes the other; one list keeps
// the two sides from drifting apart.
#pragma once

#include <optional>
#include <string>

namespace qn::wire {

// Members of both forms.
inline constexpr char kTo[] = "to";                       // the recipient's user id
inline constexpr char kId[] = "id";                       // the sender's message id
inline constexpr char kType[] = "type";                   // the kind; absent in the legacy form
inline constexpr char kCiphertext[] = "ciphertext";
inline constexpr char kNonce[] = "nonce";
inline constexpr char kEphemeralKey[] = "ephemeral_key";  // a handshake's ephemeral public key
inline constexpr char kUsedOtkId[] = "used_otk_id";       // the one-time pre-key a handshake used
inline constexpr char kSenderName[] = "sender_name";      // a greeting's display name
inline constexpr char kMessageNumber[] = "message_number";
// The sender's public key text: delivered always, posted only by the legacy form.
inline constexpr char kSenderPk[] = "sender_pk";
// Posted only: the sender's public key text as a byte array (the typed forms).
inline constexpr char kFromSealedCert[] = "from_sealed_cert";
// Delivered only: when the relay accepted it, in Unix milliseconds.
inline constexpr char kTimestamp[] = "timestamp";

// The kinds as posted and as delivered.
inline constexpr char kPostedContactHello[] = "ContactHello";
inline constexpr char kPostedPreKeyMessage[] = "PreKeyMessage";
inline constexpr char kPostedMessage[] = "Message";
inline constexpr char kDeliveredContactHello[] = "contact_hello";
inline constexpr char kDeliveredPreKeyMessage[] = "prekey_message";
inline constexpr char kDeliveredMessage[] = "message";

}  // namespace qn::wire

namespace qn {

// The handshake a pre-key envelope carries, kept by its sender until the
// envelope is delivered: the ephemeral key, and the partner's one-time pre-key
// it used when there was one.
struct PendingX3dh {
  std::string ephemeral_key;            // 64 hex
  std::optional<std::string> used_otk;  // the peer's one-time pre-key public, hex
  bool operator==(const PendingX3dh&) const = default;
};

}  // namespace qn
