// The address of the push channel: the relay's challenge signed with the
// user's Ed25519 identity key, carried in the WebSocket query.
#pragma once

#include <optional>
#include <string>

#include "quillnest_crypto.h"

namespace qn {

// Ed25519 signature over the challenge's UTF-8 bytes, standard Base64 with
// "+", "/" and "=" percent-escaped for the query string.
crypto::Result<std::string> sign_push_challenge(const std::string& challenge,
                                                const std::string& ed25519_secret_hex);

// Only the characters standard Base64 adds to a query string are escaped.
std::string escape_base64_for_query(const std::string& base64);

struct PushAuth {
  std::string challenge;          // exactly as the relay issued it
  std::string escaped_signature;  // from sign_push_challenge
};

// base + "/ws?user_id=..." in its authenticated form, or the legacy form
// without challenge and signature when `auth` is absent.
std::string push_url(const std::string& ws_base, const std::string& user_id,
                     const std::optional<PushAuth>& auth, const std::string& platform,
                     const std::string& version);

}  // namespace qn
