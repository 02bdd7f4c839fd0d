#include "envelope_convert.h"

#include <optional>

#include "quillnest_crypto.h"
#include "validate.h"

namespace qn::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxSenderLength = 128;

// Byte arrays hold integers 0..255. Returns nullopt for anything else.
std::optional<std::string> array_bytes(const json& value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& e : value) {
    // Non-negative integers parse as unsigned; negatives and fractions do not.
    if (!e.is_number_unsigned()) return std::nullopt;
    auto v = e.get<std::uint64_t>();
    if (v > 255) return std::nullopt;
    bytes += static_cast<char>(v);
  }
  return bytes;
}

// The JSON writer refuses invalid UTF-8 (overlong forms and surrogates included).
bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

}  // namespace

std::variant<ConvertedEnvelope, EnvelopeError> convert_envelope(const json& posted,
                                                                std::int64_t now_ms) {
  auto error = [](std::string m) { return EnvelopeError{std::move(m)}; };
  if (!posted.is_object()) return error("envelope must be a JSON object");

  const auto to = posted.find("to");
  if (to == posted.end() || !to->is_string()) return error("'to' must be a string");
  const auto id = posted.find("id");
  if (id == posted.end() || !id->is_string()) return error("'id' must be a string");
  const auto& id_text = id->get_ref<const std::string&>();
  if (id_text.empty() || utf8_length(id_text) > kMaxIdLength) {
    return error("'id' must hold 1 to 128 characters");
  }

  std::string kind = "message";
  if (auto t = posted.find("type"); t != posted.end()) {
    if (!t->is_string()) return error("'type' must be a string");
    const auto& posted_kind = t->get_ref<const std::string&>();
    if (posted_kind == "ContactHello") kind = "contact_hello";
    else if (posted_kind == "PreKeyMessage") kind = "prekey_message";
    else if (posted_kind == "Message") kind = "message";
    else return error("unknown envelope type");
  }

  json out = json::object();
  out["to"] = *to;
  out["id"] = *id;
  out["type"] = kind;
  out["timestamp"] = now_ms;

  // Sealed data: byte arrays become lowercase hex; text (the legacy form) is kept.
  for (const char* name : {"ciphertext", "ephemeral_key", "used_otk_id", "nonce"}) {
    auto it = posted.find(name);
    if (it == posted.end()) continue;
    if (it->is_string()) {
      out[name] = *it;
    } else if (it->is_array()) {
      auto bytes = array_bytes(*it);
      if (!bytes) return error(std::string("'") + name + "' must hold integers 0 to 255");
      out[name] = crypto::hex_encode(std::string_view(*bytes));
    } else {
      return error(std::string("'") + name + "' must be a byte array or a string");
    }
  }

  // The sender's key text: carried as character codes by the typed forms, as text
  // by the legacy form. Every form must name its sender: the recipient files the
  // message under it and acknowledges it with it, and the receipt goes to it.
  const bool legacy = posted.find("type") == posted.end();
  std::string sender;
  if (!legacy) {
    auto cert = posted.find("from_sealed_cert");
    if (cert == posted.end()) return error("'from_sealed_cert' is required");
    if (!cert->is_array()) return error("'from_sealed_cert' must be a byte array");
    auto bytes = array_bytes(*cert);
    if (!bytes) return error("'from_sealed_cert' must hold integers 0 to 255");
    if (!valid_utf8(*bytes)) return error("'from_sealed_cert' must be UTF-8 text");
    sender = std::move(*bytes);
  } else {
    auto pk = posted.find("sender_pk");
    if (pk == posted.end()) return error("'sender_pk' is required");
    if (!pk->is_string()) return error("'sender_pk' must be a string");
    sender = pk->get<std::string>();
  }
  if (sender.empty() || utf8_length(sender) > kMaxSenderLength) {
    return error(legacy ? "'sender_pk' must hold 1 to 128 characters"
                        : "'from_sealed_cert' must hold 1 to 128 characters");
  }
  out["sender_pk"] = sender;

  if (auto name = posted.find("sender_name"); name != posted.end()) {
    if (!name->is_string()) return error("'sender_name' must be a string");
    out["sender_name"] = *name;
  }
  if (auto n = posted.find("message_number"); n != posted.end()) {
    if (!n->is_number_integer()) return error("'message_number' must be an integer");
    out["message_number"] = *n;
  }

  ConvertedEnvelope result;
  result.to = to->get<std::string>();
  result.id = id_text;
  // Clients acknowledge with the first 16 bytes of the key text (the user id).
  result.sender_id = sender.substr(0, 16);
  result.delivered = std::move(out);
  return result;
}

}  // namespace qn::relay
