/*
 * Builds the relay's JSON answers and reads JSON request bodies, with parse and type failures
 * handed back as values instead of exceptions.
 */
#include "common/json_errors.h"

namespace qn::relay {

std::string dump_json(const nlohmann::json& value) {
  // -1 means no indentation; with `replace`, a bad byte becomes U+FFFD where the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_response(unsigned status, const nlohmann::json& value) {
  return Response{status, dump_json(value)};
}

Response error_response(unsigned status, std::string_view message) {
  return json_response(status, nlohmann::json{{"error", std::string(message)}});
}

Response ok_response() { return json_response(200, nlohmann::json{{"status", "ok"}}); }

std::optional<Response> parse_object_body(std::string_view body, nlohmann::json& out) {
  out = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return error_response(400, "malformed JSON");
  if (!out.is_object()) return error_response(400, "body must be a JSON object");
  return std::nullopt;
}

// The pointer leads into `object`, so it lasts only while that member stays unchanged.
const std::string* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace qn::relay
