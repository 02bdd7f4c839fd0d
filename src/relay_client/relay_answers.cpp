#include "relay_client/relay_answers.h"

namespace qn {

using nlohmann::json;

std::optional<std::string> json_text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool identity_not_registered(const json& answer) {
  return json_text_member(answer, "status") == std::optional<std::string>("not_found");
}

RelayIdentity read_identity(const json& answer) {
  return {json_text_member(answer, "x25519_public_key"),
          json_text_member(answer, "ed25519_public_key")};
}

RelayPrekeyBundle read_prekey_bundle(const json& answer) {
  RelayPrekeyBundle out;
  out.signed_pre_key = json_text_member(answer, "signed_pre_key").value_or("");
  out.signed_pre_key_sig = json_text_member(answer, "signed_pre_key_sig");
  if (answer.is_object()) {
    const auto it = answer.find("one_time_pre_keys");
    if (it != answer.end() && it->is_array()) {
      for (const auto& key : *it) {
        if (key.is_string()) {
          out.one_time_pre_key = key.get<std::string>();
          break;
        }
      }
    }
  }
  return out;
}

std::optional<RelayPresence> read_presence(const json& answer, const std::string& user_id) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(user_id);
  if (it == answer.end()) return std::nullopt;
  RelayPresence out;
  if (!it->is_object()) return out;  // a member of another type reads as all defaults
  const auto online = it->find("online");
  out.online = online != it->end() && online->is_boolean() && online->get<bool>();
  if (auto p = json_text_member(*it, "platform")) out.platform = std::move(*p);
  if (auto v = json_text_member(*it, "version")) out.version = std::move(*v);
  return out;
}

std::optional<std::string> read_challenge(const json& answer) {
  return json_text_member(answer, "challenge");
}

std::vector<json> read_offline_messages(const json& answer) {
  if (!answer.is_array()) return {};
  return answer.get<std::vector<json>>();
}

}  // namespace qn
