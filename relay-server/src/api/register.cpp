#include "api/register.h"

#include <sodium.h>

#include <variant>

#include "base/registration_proof.h"
#include "common/log.h"
#include "common/validate.h"
#include "quillnest_crypto.h"
#include "quillnest_possession.h"

namespace qn::relay {
namespace {

using nlohmann::json;

struct RelayKey {
  std::string secret_hex;
  std::string public_hex;
};

// The relay's X25519 key for registration proofs: made once, kept in storage
// (secret then public, 128 hex), so every node and every restart has it.
RelayKey relay_key(RelayContext& ctx) {
  const std::string both = ctx.storage.relay_secret("registration_x25519", [] {
    crypto::KeyPair k = crypto::generate_x25519_keypair();
    std::string value = k.secret_hex + k.public_hex;
    crypto::wipe(k.secret_hex);
    return value;
  });
  if (!is_lower_hex(both, 128)) throw StorageError("the stored registration key is damaged");
  return {both.substr(0, 64), both.substr(64)};
}

// Whether the body's proof shows that whoever registers holds the secrets of
// both keys: false when it carries none, a refusal when it is malformed or false.
std::variant<bool, Response> check_proof(RelayContext& ctx, const json& body,
                                         const std::string& id, const std::string& x,
                                         const std::string& ed) {
  const bool has_sig = body.contains("proof_signature");
  const bool has_mac = body.contains("proof_mac");
  if (!has_sig && !has_mac) return false;
  const std::string* sig = string_member(body, "proof_signature");
  const std::string* mac = string_member(body, "proof_mac");
  if (!sig || !mac || !is_lower_hex(*sig, 128) || !is_lower_hex(*mac, 64)) {
    return error_response(400, "proof_signature (128 hex) and proof_mac (64 hex) go together");
  }
  RelayKey key = relay_key(ctx);
  const std::string statement = registration_statement(id, x, ed, key.public_hex);
  const auto signed_ok = crypto::ed25519_verify(crypto::hex_encode(statement), *sig, ed);
  const auto expected = crypto::x25519_possession_mac(key.secret_hex, x, statement);
  crypto::wipe(key.secret_hex);
  const bool mac_ok = expected.ok() && sodium_memcmp(expected.value().data(), mac->data(), 64) == 0;
  if (!signed_ok.ok() || !signed_ok.value() || !mac_ok) {
    return error_response(401, "registration proof does not verify");
  }
  return true;
}

Response answer(PutResult r, const char* conflict_message) {
  if (r == PutResult::Conflict) return error_response(409, conflict_message);
  // Its owner reset their account: whoever registers it now is not them.
  if (r == PutResult::Retired) return error_response(410, "this id was retired by its owner");
  // Replaced is a success; its caller closes the old keys' connections.
  return ok_response();
}

}  // namespace

Response handle_register(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  const std::string* pk = string_member(body, "public_key");
  const std::string* id = string_member(body, "user_id");
  if (!pk || !is_key_hex(*pk)) return error_response(400, "public_key must be 64 lowercase hex");
  if (!id || *id != user_id_of(*pk)) {
    return error_response(400, "user_id must be the first 16 characters of public_key");
  }
  return answer(ctx.storage.register_user(*id, *pk), "user_id is registered with another key");
}

Response handle_register_identity(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  const std::string* x = string_member(body, "x25519_public_key");
  const std::string* ed = string_member(body, "ed25519_public_key");
  const std::string* id = string_member(body, "user_id");
  if (!x || !is_key_hex(*x)) return error_response(400, "x25519_public_key must be 64 lowercase hex");
  if (!ed || !is_key_hex(*ed)) {
    return error_response(400, "ed25519_public_key must be 64 lowercase hex");
  }
  if (!id || *id != user_id_of(*x)) {
    return error_response(400, "user_id must be the first 16 characters of x25519_public_key");
  }
  auto proof = check_proof(ctx, body, *id, *x, *ed);
  if (auto* refusal = std::get_if<Response>(&proof)) return std::move(*refusal);
  const PutResult r = ctx.storage.register_identity(*id, *x, *ed, std::get<bool>(proof));
  if (r == PutResult::Replaced) {
    // Whoever registered the id without proof held its push channel: no more.
    log_line(LogLevel::Warn, "keys registered without proof were replaced by proven ones");
    ctx.hub.close_user(*id);
  }
  return answer(r, "user_id is registered with other keys");
}

Response handle_registration_key(RelayContext& ctx) {
  return json_response(200, json{{"relay_key", relay_key(ctx).public_hex}});
}

Response handle_get_identity(RelayContext& ctx, const std::string& user_id) {
  auto user = is_user_id(user_id) ? ctx.storage.find_user(user_id) : std::nullopt;
  // A retired id still shows its keys, so that those who wrote to it can
  // open their chat; everything that would reach its owner is refused.
  bool retired = false;
  if (!user && is_user_id(user_id)) {
    user = ctx.storage.retired_user(user_id);
    retired = user.has_value();
  }
  // 200 either way: the client tells "not registered" from "unreachable" by the status member.
  if (!user) return json_response(200, json{{"status", "not_found"}});
  json out{{"status", "ok"},
           {"user_id", user->user_id},
           {"x25519_public_key", user->x25519_public_key}};
  if (user->ed25519_public_key) out["ed25519_public_key"] = *user->ed25519_public_key;
  if (retired) out["retired"] = true;
  return json_response(200, out);
}

}  // namespace qn::relay
