#include "api/register.h"

#include "common/validate.h"

namespace qn::relay {
namespace {

using nlohmann::json;

Response answer(PutResult r, const char* conflict_message) {
  if (r == PutResult::Conflict) return error_response(409, conflict_message);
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
  return answer(ctx.storage.register_identity(*id, *x, *ed),
                "user_id is registered with other keys");
}

Response handle_get_identity(RelayContext& ctx, const std::string& user_id) {
  auto user = is_user_id(user_id) ? ctx.storage.find_user(user_id) : std::nullopt;
  // 200 either way: the client tells "not registered" from "unreachable" by the status member.
  if (!user) return json_response(200, json{{"status", "not_found"}});
  json out{{"status", "ok"},
           {"user_id", user->user_id},
           {"x25519_public_key", user->x25519_public_key}};
  if (user->ed25519_public_key) out["ed25519_public_key"] = *user->ed25519_public_key;
  return json_response(200, out);
}

}  // namespace qn::relay
