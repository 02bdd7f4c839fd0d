/*
 * Reads and writes the pre-key members of the key store through secure_get and secure_set_all. The
 * signed pair is stored as plain text values, while each one-time list is packed into a single
 * value as a JSON array. Each getter reads its own member, so the secrets and publics are matched
 * by position only, and both lists have to be saved together.
 */
#include "storage/prekey_store.h"

#include <nlohmann/json.hpp>

#include "storage/secure_store.h"

namespace qn {
namespace {

// Readers and writers share these names; changing one makes values already stored under the old
// name unreachable.
constexpr const char* kSignedSecret = "signed_pre_key_secret";
constexpr const char* kSignedPublic = "signed_pre_key_public";
constexpr const char* kOneTimeSecrets = "one_time_pre_key_secrets";
constexpr const char* kOneTimePublics = "one_time_pre_key_publics";

std::vector<std::string> key_list(const DataFolder& folder, const char* member) {
  const std::optional<std::string> text = secure_get(folder, member);
  if (!text) return {};
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // as an empty list.
  const nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> keys;
  if (!value.is_array()) return keys;
  for (const nlohmann::json& item : value) {
    // One bad item empties the whole list. Skipping just that item would turn ["a",5,"c"] into two
    // keys and pair "c" with the second entry of the other list.
    if (!item.is_string()) return {};
    keys.push_back(item.get<std::string>());
  }
  return keys;
}

// An empty list becomes "[]", which key_list reads back as empty. The keys must be valid UTF-8,
// since dump() throws otherwise.
std::string list_text(const std::vector<std::string>& keys) { return nlohmann::json(keys).dump(); }

}  // namespace

std::optional<std::string> signed_pre_key_public(const DataFolder& folder) {
  return secure_get(folder, kSignedPublic);
}
std::optional<std::string> signed_pre_key_secret(const DataFolder& folder) {
  return secure_get(folder, kSignedSecret);
}

std::vector<std::string> one_time_pre_key_publics(const DataFolder& folder) {
  return key_list(folder, kOneTimePublics);
}
std::vector<std::string> one_time_pre_key_secrets(const DataFolder& folder) {
  return key_list(folder, kOneTimeSecrets);
}

SaveResult save_pre_keys(const DataFolder& folder, const PreKeyRecords& keys) {
  return secure_set_all(folder, {{kSignedSecret, keys.signed_secret},
                         {kSignedPublic, keys.signed_public},
                         {kOneTimeSecrets, list_text(keys.one_time_secrets)},
                         {kOneTimePublics, list_text(keys.one_time_publics)}});
}

// Passes only the two lists, so the signed pair is not part of this write.
SaveResult save_one_time_pre_keys(const DataFolder& folder, const std::vector<std::string>& secrets,
                                  const std::vector<std::string>& publics) {
  return secure_set_all(
      folder, {{kOneTimeSecrets, list_text(secrets)}, {kOneTimePublics, list_text(publics)}});
}

}  // namespace qn
