// The relay's endpoints: build the body or path, make the request, parse the
// answer. Failures were already reported by the request layer; nothing here
// retries or caches.
#include "relay_client/relay_api.h"

#include "relay_client/relay_http.h"

namespace qn {
namespace {

using nlohmann::json;

// The stored-message list is the one answer that can be large (up to the
// 10 MiB body cap), so its overall bound is wider than the others'.
constexpr std::chrono::seconds kOfflineFetchLimit{300};

// Texts that reach a body may come from peers (an envelope's display name), so
// invalid UTF-8 is replaced rather than allowed to throw.
std::string compact(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void post_ignoring_answer(const std::string& path, const json& body) {
  (void)relay_post_json(path, compact(body));
}

// Ids reach paths from typed commands and from peers' envelopes. Hex ids pass
// unchanged; anything else is percent-encoded so it stays one path segment and
// cannot walk to another endpoint ("../messages/...") or add a query.
std::string path_segment(const std::string& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

std::optional<json> parse_answer(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  json value = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

void relay_register(const std::string& user_id, const std::string& x25519_pk) {
  post_ignoring_answer("/register", json{{"public_key", x25519_pk}, {"user_id", user_id}});
}

void relay_register_identity(const std::string& user_id, const std::string& x25519_pk,
                             const std::string& ed25519_pk) {
  post_ignoring_answer("/register/identity", json{{"ed25519_public_key", ed25519_pk},
                                                  {"user_id", user_id},
                                                  {"x25519_public_key", x25519_pk}});
}

void relay_upload_prekeys(const std::string& user_id, const std::string& identity_key,
                          const std::string& signed_pre_key, const std::string& signed_pre_key_sig,
                          const std::vector<std::string>& one_time_pre_keys) {
  post_ignoring_answer("/prekey/upload", json{{"identity_key", identity_key},
                                              {"one_time_pre_keys", one_time_pre_keys},
                                              {"signed_pre_key", signed_pre_key},
                                              {"signed_pre_key_sig", signed_pre_key_sig},
                                              {"user_id", user_id}});
}

std::optional<json> relay_fetch_identity(const std::string& user_id) {
  return parse_answer(relay_get("/identity/" + path_segment(user_id)));
}

std::optional<json> relay_fetch_prekey_bundle(const std::string& user_id) {
  return parse_answer(relay_get("/prekey/" + path_segment(user_id)));
}

std::optional<json> relay_presence_query(const std::string& user_id) {
  return parse_answer(
      relay_post_json("/presence/query", compact(json{{"user_ids", json::array({user_id})}})));
}

std::optional<json> relay_auth_challenge(const std::string& own_user_id) {
  return parse_answer(relay_get("/auth/challenge?user_id=" + path_segment(own_user_id)));
}

std::optional<json> relay_fetch_offline(const std::string& own_user_id) {
  return parse_answer(relay_get("/messages/" + path_segment(own_user_id),
                                RelayLimits{RELAY_SILENCE_LIMIT, kOfflineFetchLimit}));
}

std::optional<std::string> relay_send(const json& envelope) {
  return relay_post_json("/send", compact(envelope));
}

void relay_ack(const std::string& message_id, const std::string& sender_user_id) {
  post_ignoring_answer("/ack", json{{"message_id", message_id},
                                    {"receipt_type", "delivered"},
                                    {"sender_pk", sender_user_id.substr(0, 16)}});
}

}  // namespace qn
