// Registering an identity with proof of holding both its keys, so that nobody
// who merely knows a user's public key can register it first and take over
// their push channel (at a relay that does not know the user yet: a new one,
// one restored from an older backup).
//
// The relay has an X25519 key of its own, given by GET kRegistrationKeyPath
// as {"relay_key": <64 hex>}. A client registering its identity adds to the
// "/register/identity" body:
//   "proof_signature": the Ed25519 signature (128 hex) of its identity key
//                      over the UTF-8 bytes of registration_statement(...);
//   "proof_mac":       crypto::x25519_possession_mac of its X25519 secret
//                      and the relay's key over the same statement.
// The statement names the relay's key, so a proof made for one relay proves
// nothing at another; replayed at the same relay it registers the same keys.
#pragma once

#include <string>
#include <string_view>

namespace qn {

inline constexpr std::string_view kRegistrationKeyPath = "/register/key";

inline std::string registration_statement(std::string_view user_id, std::string_view x25519,
                                          std::string_view ed25519, std::string_view relay_key) {
  std::string s = "quillnest registration: ";
  for (std::string_view part : {user_id, x25519, ed25519, relay_key}) {
    s += part;
    s += ' ';
  }
  s.pop_back();
  return s;
}

}  // namespace qn
