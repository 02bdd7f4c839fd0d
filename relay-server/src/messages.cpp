/*
 * Answers the message requests by combining the storage, which holds messages, with the hub, which
 * knows the live connections. A post is converted, stored under its id and only then pushed to its
 * recipient. Fetching and acknowledging carry no credentials of their own here: both rely on an
 * authenticated push connection from the request's remote address. An acknowledgement removes held
 * copies and pushes a receipt back to the sender.
 */
#include "messages.h"

#include <memory>

#include "clock.h"
#include "envelope_convert.h"

namespace qn::relay {
namespace {

using nlohmann::json;

// Messages are measured against this moment: with now at 100000 and a lifetime of 60000 ms, the
// cutoff is 40000.
std::int64_t expiry_cutoff(const RelayContext& ctx, std::int64_t now) {
  return now - ctx.options.message_ttl_ms;
}

Response accepted(const std::string& id) {
  return json_response(200, json{{"id", id}, {"status", "ok"}});
}

}  // namespace

Response handle_send(RelayContext& ctx, const Request& req) {
  // With exceptions turned off, bad input comes back as a discarded value, which must be tested
  // before use.
  json posted = json::parse(req.body, nullptr, false);
  if (posted.is_discarded()) return error_response(400, "malformed JSON");
  const std::int64_t now = now_ms();
  auto converted = convert_envelope(posted, now);
  if (auto* err = std::get_if<EnvelopeError>(&converted)) return error_response(400, err->message);
  auto& env = std::get<ConvertedEnvelope>(converted);

  if (!ctx.storage.find_user(env.to)) return error_response(400, "'to' is not a registered user");

  // One serialised text serves both the held copy and the push, so the two cannot differ. The hub
  // shares ownership of it, as it may be needed after this function returns.
  auto frame = std::make_shared<const std::string>(dump_json(env.delivered));
  HeldMessage held{env.to, env.id, env.sender_id, now, *frame};
  // Storing comes before the push, so a full queue or a repeated id returns without pushing. A
  // client that retries a post gets the same 200 answer as the first time.
  switch (ctx.storage.store_message(held, ctx.options.max_held_per_recipient,
                                    expiry_cutoff(ctx, now))) {
    case StoreResult::OverLimit:
      return error_response(429, "too many messages held for this recipient");
    case StoreResult::Duplicate:
      // Already held under this id: the first copy is the one delivered.
      return accepted(env.id);
    case StoreResult::Stored:
      break;
  }
  ctx.hub.push(env.to, frame);
  return accepted(env.id);
}

Response handle_fetch_messages(RelayContext& ctx, const Request& req, const std::string& user_id) {
  // Only the owner of the queue may drain it: someone holding an authenticated
  // push connection for it from the same address.
  if (!ctx.hub.authenticated_from(user_id, req.remote)) {
    return error_response(401, "no authenticated connection for this user from this address");
  }
  const std::int64_t now = now_ms();
  json out = json::array();
  for (auto& m : ctx.storage.take_messages(user_id, expiry_cutoff(ctx, now))) {
    json delivered = json::parse(m.delivered_json, nullptr, false);
    // A held text that does not parse to an object is left out, and the rest are still returned.
    if (delivered.is_object()) out.push_back(to_offline_form(std::move(delivered)));
  }
  return json_response(200, out);
}

Response handle_ack(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  const std::string* id = string_member(body, "message_id");
  if (!id || id->empty()) return error_response(400, "message_id must be a non-empty string");
  // Both fields may be absent; only their type is checked, and their values play no part in the
  // removal.
  for (const char* name : {"receipt_type", "sender_pk"}) {
    auto it = body.find(name);
    if (it != body.end() && !it->is_string()) {
      return error_response(400, std::string(name) + " must be a string");
    }
  }
  // The acknowledging user is whoever holds an authenticated connection from
  // this address; only their own held messages can be removed.
  if (!ctx.hub.any_authenticated_from(req.remote)) {
    return error_response(401, "no authenticated connection from this address");
  }
  auto holds_connection = [&](const std::string& recipient) {
    return ctx.hub.authenticated_from(recipient, req.remote);
  };
  for (const auto& removed : ctx.storage.remove_message(*id, holds_connection)) {
    // Without a sender id there is nobody to push a receipt to, but the message stays removed.
    if (removed.sender_id.empty()) continue;
    // The receipt travels backwards, so its sender_pk is the original recipient: when B
    // acknowledges m1 from A, A receives m1 with B as sender_pk.
    json receipt{{"message_id", removed.message_id},
                 {"sender_pk", removed.recipient},
                 {"type", "receipt"}};
    ctx.hub.push(removed.sender_id, std::make_shared<const std::string>(dump_json(receipt)));
  }
  return ok_response();
}

// Unlike handle_send, this does not look up the recipient, so an unregistered one is accepted too.
Response handle_bench_sink(RelayContext&, const Request& req) {
  json posted = json::parse(req.body, nullptr, false);
  if (posted.is_discarded()) return error_response(400, "malformed JSON");
  auto converted = convert_envelope(posted, now_ms());
  if (auto* err = std::get_if<EnvelopeError>(&converted)) return error_response(400, err->message);
  const auto& env = std::get<ConvertedEnvelope>(converted);
  // Same serialisation work as a real post, then nothing.
  std::string frame = dump_json(env.delivered);
  if (frame.empty()) return error_response(500, "empty frame");
  return accepted(env.id);
}

}  // namespace qn::relay
