// Reading the relay's answers into typed records. A member that is missing and
// a member of another JSON type are treated alike, so a malformed answer can
// never be mistaken for a well-formed one. Only the relay client's own
// implementation (and its tests) sees JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_member.h"
#include "relay_client/delivered_message.h"
#include "relay_client/relay_records.h"

namespace qn {

// "/identity/{id}": only a "status" that is exactly the text "not_found" means
// the user is not registered; any other status, or none, means found.
bool identity_not_registered(const nlohmann::json& answer);
RelayIdentity read_identity(const nlohmann::json& answer);

// "/prekey/{id}".
// "relay_key" of "/register/key": 64 lowercase hex, or nothing.
std::optional<std::string> read_registration_key(const nlohmann::json& answer);
RelayPrekeyBundle read_prekey_bundle(const nlohmann::json& answer);

// "/presence/query": the member under `user_id`; absent when there is none.
std::optional<RelayPresence> read_presence(const nlohmann::json& answer,
                                           const std::string& user_id);

// "/auth/challenge": the "challenge" text.
std::optional<std::string> read_challenge(const nlohmann::json& answer);

// One delivered message as the push channel sends it (its kind in "type").
DeliveredMessage read_delivered(const nlohmann::json& message);
// One WebSocket text frame; absent when it is not JSON at all.
std::optional<DeliveredMessage> read_pushed_frame(const std::string& frame);

// "/messages/{id}": the stored messages, whose kind travels in "msg_type"
// ("message" when missing); anything but an array means none.
std::vector<DeliveredMessage> read_offline_messages(const nlohmann::json& answer);

}  // namespace qn
