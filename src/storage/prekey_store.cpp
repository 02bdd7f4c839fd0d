#include "storage/prekey_store.h"

#include <nlohmann/json.hpp>

#include "storage/secure_store.h"

namespace qn {
namespace {

constexpr const char* kSignedSecret = "signed_pre_key_secret";
constexpr const char* kSignedPublic = "signed_pre_key_public";
constexpr const char* kOneTimeSecrets = "one_time_pre_key_secrets";
constexpr const char* kOneTimePublics = "one_time_pre_key_publics";

std::vector<std::string> key_list(const char* member) {
  const std::optional<std::string> text = secure_get(member);
  if (!text) return {};
  const nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> keys;
  if (!value.is_array()) return keys;
  for (const nlohmann::json& item : value) {
    if (!item.is_string()) return {};
    keys.push_back(item.get<std::string>());
  }
  return keys;
}

std::string list_text(const std::vector<std::string>& keys) { return nlohmann::json(keys).dump(); }

}  // namespace

std::optional<std::string> signed_pre_key_public() { return secure_get(kSignedPublic); }
std::optional<std::string> signed_pre_key_secret() { return secure_get(kSignedSecret); }

std::vector<std::string> one_time_pre_key_publics() { return key_list(kOneTimePublics); }
std::vector<std::string> one_time_pre_key_secrets() { return key_list(kOneTimeSecrets); }

SaveResult save_pre_keys(const PreKeyRecords& keys) {
  return secure_set_all({{kSignedSecret, keys.signed_secret},
                         {kSignedPublic, keys.signed_public},
                         {kOneTimeSecrets, list_text(keys.one_time_secrets)},
                         {kOneTimePublics, list_text(keys.one_time_publics)}});
}

SaveResult save_one_time_pre_keys(const std::vector<std::string>& secrets,
                                  const std::vector<std::string>& publics) {
  return secure_set_all(
      {{kOneTimeSecrets, list_text(secrets)}, {kOneTimePublics, list_text(publics)}});
}

}  // namespace qn
