// Every relay endpoint the client uses. Bodies are compact JSON with keys in
// ascending order; lookups parse the answer as one JSON value (absent when the
// request failed or the body is not JSON).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay_client/relay_answers.h"

namespace qn {

void relay_register(const std::string& user_id, const std::string& x25519_pk);
void relay_register_identity(const std::string& user_id, const std::string& x25519_pk,
                             const std::string& ed25519_pk);
void relay_upload_prekeys(const std::string& user_id, const std::string& identity_key,
                          const std::string& signed_pre_key, const std::string& signed_pre_key_sig,
                          const std::vector<std::string>& one_time_pre_keys);

std::optional<nlohmann::json> relay_fetch_identity(const std::string& user_id);
std::optional<nlohmann::json> relay_fetch_prekey_bundle(const std::string& user_id);
std::optional<nlohmann::json> relay_presence_query(const std::string& user_id);
std::optional<nlohmann::json> relay_auth_challenge(const std::string& own_user_id);
std::optional<nlohmann::json> relay_fetch_offline(const std::string& own_user_id);

// Present when the relay accepted the envelope; the body is not read.
std::optional<std::string> relay_send(const nlohmann::json& envelope);
// `sender_user_id` may also be the sender's whole public key: the relay is
// told its first 16 characters, which is the user id.
void relay_ack(const std::string& message_id, const std::string& sender_user_id);

}  // namespace qn
