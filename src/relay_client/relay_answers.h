// Reading the relay's lookup answers. A member that is missing and a member of
// another JSON type are treated alike, so a malformed answer can never be
// mistaken for a well-formed one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn {

// The member `key` of an object when it is a JSON string.
std::optional<std::string> json_text_member(const nlohmann::json& object, std::string_view key);

// "/identity/{id}": only a "status" that is exactly the text "not_found" means
// the user is not registered; any other status, or none, means found.
bool identity_not_registered(const nlohmann::json& answer);

struct RelayIdentity {
  std::optional<std::string> x25519_public_key;
  std::optional<std::string> ed25519_public_key;
};
RelayIdentity read_identity(const nlohmann::json& answer);

// "/prekey/{id}". The bundle's own "identity_key" is deliberately not read: the
// key that checks the signature always comes from the identity lookup.
struct RelayPrekeyBundle {
  std::string signed_pre_key;                     // "" when missing
  std::optional<std::string> signed_pre_key_sig;  // absent when missing
  std::optional<std::string> one_time_pre_key;    // the first string listed, if any
};
RelayPrekeyBundle read_prekey_bundle(const nlohmann::json& answer);

// "/presence/query": the member under `user_id`; absent when there is none.
struct RelayPresence {
  bool online = false;  // only the JSON value true counts
  std::string platform = "unknown";
  std::string version = "unknown";
};
std::optional<RelayPresence> read_presence(const nlohmann::json& answer,
                                           const std::string& user_id);

// "/auth/challenge": the "challenge" text.
std::optional<std::string> read_challenge(const nlohmann::json& answer);

// "/messages/{id}": the stored messages; anything but an array means none.
std::vector<nlohmann::json> read_offline_messages(const nlohmann::json& answer);

}  // namespace qn
