/*
 * Signs the relay's challenge and builds the WebSocket address that carries the signature.
 * push_url inserts the signature as given, so it must already be escaped.
 */
#include "relay_client/push_auth.h"

#include <sodium.h>

namespace qn {

std::string escape_base64_for_query(const std::string& base64) {
  std::string out;
  out.reserve(base64.size() + 8);
  for (char c : base64) {
    // An unescaped plus in a query is commonly read as a space, which would corrupt the signature;
    // "a+b=" becomes "a%2Bb%3D".
    switch (c) {
      case '+': out += "%2B"; break;
      case '/': out += "%2F"; break;
      case '=': out += "%3D"; break;
      default: out += c;
    }
  }
  return out;
}

crypto::Result<std::string> sign_push_challenge(const std::string& challenge,
                                                const std::string& ed25519_secret_hex) {
  crypto::Result<std::string> signature =
      crypto::ed25519_sign(crypto::hex_encode(challenge), ed25519_secret_hex);
  if (!signature) return signature.error();

  crypto::Result<crypto::Bytes> raw = crypto::hex_decode(signature.value());
  crypto::Bytes bytes = raw ? std::move(raw.value()) : crypto::Bytes{};
  // The length macro counts the terminating NUL: a 64-byte signature needs 89 characters, 88 of
  // them text.
  std::string base64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
  sodium_bin2base64(base64.data(), base64.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Cuts that NUL off, which would otherwise end up inside the address.
  base64.resize(base64.find('\0'));
  return escape_base64_for_query(base64);
}

std::string push_url(const std::string& ws_base, const std::string& user_id,
                     const std::optional<PushAuth>& auth, const std::string& platform,
                     const std::string& version) {
  std::string url = ws_base + "/ws?user_id=" + user_id;
  // Both fields go in together or not at all.
  if (auth) url += "&challenge=" + auth->challenge + "&signature=" + auth->escaped_signature;
  url += "&platform=" + platform + "&version=" + version;
  return url;
}

}  // namespace qn
