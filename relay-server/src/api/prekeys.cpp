/*
 * Takes in users' pre-key bundles and hands them out again, with storage as the state both
 * handlers share. An upload passes checks of its form, then a lookup of the user's registered key,
 * then a signature check, and is stored only after all of them, so a refusal on the way writes
 * nothing. A hand-out takes the bundle from storage and answers with the same member names the
 * upload reads.
 */
#include "api/prekeys.h"

#include "common/validate.h"
#include "quillnest_crypto.h"

namespace qn::relay {
namespace {

using nlohmann::json;

// The refusal text in handle_prekey_upload spells this number out, so the two change together.
constexpr std::size_t kMaxOneTimePreKeys = 100;

}  // namespace

Response handle_prekey_upload(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  const std::string* id = string_member(body, "user_id");
  const std::string* identity = string_member(body, "identity_key");
  const std::string* spk = string_member(body, "signed_pre_key");
  const std::string* sig = string_member(body, "signed_pre_key_sig");
  if (!id || !is_user_id(*id)) return error_response(400, "user_id must be 16 lowercase hex");
  if (!identity || !is_key_hex(*identity)) {
    return error_response(400, "identity_key must be 64 lowercase hex");
  }
  if (!spk || !is_key_hex(*spk)) return error_response(400, "signed_pre_key must be 64 lowercase hex");
  if (!sig || !is_lower_hex(*sig, 128)) {
    return error_response(400, "signed_pre_key_sig must be 128 lowercase hex");
  }
  // An empty array passes: a bundle may carry no one-time keys.
  auto otks = body.find("one_time_pre_keys");
  if (otks == body.end() || !otks->is_array()) {
    return error_response(400, "one_time_pre_keys must be an array");
  }
  if (otks->size() > kMaxOneTimePreKeys) {
    return error_response(400, "at most 100 one-time pre-keys");
  }
  PreKeyBundle bundle{*id, *identity, *spk, *sig, {}};
  for (const auto& k : *otks) {
    // The type test comes first because get_ref throws on a value that is not a string.
    if (!k.is_string() || !is_key_hex(k.get_ref<const std::string&>())) {
      return error_response(400, "each one-time pre-key must be 64 lowercase hex");
    }
    bundle.one_time_pre_keys.push_back(k.get<std::string>());
  }

  // Only the registered identity may publish a bundle: the key must be the one
  // on record and must have signed the pre-key's raw bytes.
  auto user = ctx.storage.find_user(*id);
  if (!user || !user->ed25519_public_key || *user->ed25519_public_key != *identity) {
    return error_response(400, "identity_key is not the registered key of user_id");
  }
  auto verified = crypto::ed25519_verify(*spk, *sig, *identity);
  // value() is read only once ok() holds; a check that failed to run is refused like a bad
  // signature.
  if (!verified.ok() || !verified.value()) {
    return error_response(400, "signed_pre_key_sig does not verify");
  }

  ctx.storage.put_prekey_bundle(bundle);
  return ok_response();
}

Response handle_get_prekey(RelayContext& ctx, const std::string& user_id) {
  // A malformed id skips storage and gets the same 404 as a user without a bundle.
  auto bundle = is_user_id(user_id) ? ctx.storage.take_prekey_bundle(user_id) : std::nullopt;
  if (!bundle) return error_response(404, "no pre-key bundle for this user");
  return json_response(200, json{{"identity_key", bundle->identity_key},
                                 {"one_time_pre_keys", bundle->one_time_pre_keys},
                                 {"signed_pre_key", bundle->signed_pre_key},
                                 {"signed_pre_key_sig", bundle->signed_pre_key_sig},
                                 {"user_id", bundle->user_id}});
}

}  // namespace qn::relay
