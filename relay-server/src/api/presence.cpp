/*
 * Answers which of up to 100 given users have a presence record, and whether each of those is
 * online. The checked ids go to storage first, and only the ones found there are looked up in the
 * online set, so an id without a record gets no entry even if that set holds it.
 */
#include "api/presence.h"

namespace qn::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIds = 100;

}  // namespace

Response handle_presence_query(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  auto ids = body.find("user_ids");
  if (ids == body.end() || !ids->is_array()) return error_response(400, "user_ids must be an array");
  if (ids->size() > kMaxIds) return error_response(400, "at most 100 user_ids");
  std::vector<std::string> wanted;
  for (const auto& id : *ids) {
    if (!id.is_string()) return error_response(400, "user_ids must hold strings");
    wanted.push_back(id.get<std::string>());
  }
  // Starts as an object so that a query with no matches answers {} and not null.
  json out = json::object();
  // Ids never seen are left out: the caller tells "never connected" by absence.
  const auto seen = ctx.storage.find_presence(wanted);
  std::vector<std::string> seen_ids;
  seen_ids.reserve(seen.size());
  for (const auto& entry : seen) seen_ids.push_back(entry.first);
  const auto online = ctx.online.online_among(seen_ids);
  for (const auto& [id, p] : seen) {
    out[id] = json{{"last_seen", p.last_seen_ms},
                   {"online", online.count(id) != 0},
                   {"platform", p.platform},
                   {"version", p.version}};
  }
  return json_response(200, out);
}

}  // namespace qn::relay
