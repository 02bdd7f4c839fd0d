// Answers of the HTTP layer. Every refusal is a JSON body {"error": "..."}.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qn::relay {

struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, the answer's body is this file, streamed from disk (`body` is unused).
  std::optional<std::filesystem::path> file{};
};

// Compact JSON; invalid UTF-8 (which only our own byte conversions could make) is replaced.
std::string dump_json(const nlohmann::json& value);

Response json_response(unsigned status, const nlohmann::json& value);
Response error_response(unsigned status, std::string_view message);

// The usual success answer {"status":"ok"}.
Response ok_response();

// Parses a request body that must be one JSON object into `out`; on failure
// returns the 400 answer to give.
std::optional<Response> parse_object_body(std::string_view body, nlohmann::json& out);

// A member that must be a string; nullptr when it is missing or of another type.
const std::string* string_member(const nlohmann::json& object, const char* name);

}  // namespace qn::relay
