// The relay's lookup answers as typed records.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qn {

// "/identity/{id}".
struct RelayIdentity {
  // False only when the relay said "not_found".
  bool registered = true;
  std::optional<std::string> x25519_public_key;
  std::optional<std::string> ed25519_public_key;
};

// "/prekey/{id}". The bundle's own "identity_key" is deliberately not read: the
// key that checks the signature always comes from the identity lookup.
struct RelayPrekeyBundle {
  std::string signed_pre_key;                     // "" when missing
  std::optional<std::string> signed_pre_key_sig;  // absent when missing
  std::optional<std::string> one_time_pre_key;    // the first string listed, if any
};

// One user's entry of "/presence/query".
struct RelayPresence {
  bool online = false;  // only the JSON value true counts
  std::string platform = "unknown";
  std::string version = "unknown";
};

// What "/prekey/upload" publishes.
struct PrekeyUpload {
  std::string user_id;
  std::string identity_key;  // the Ed25519 public key
  std::string signed_pre_key;
  std::string signed_pre_key_sig;
  std::vector<std::string> one_time_pre_keys;
};

}  // namespace qn
