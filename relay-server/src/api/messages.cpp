#include "api/messages.h"

#include <memory>
#include <optional>

#include "api/commit_burst.h"
#include "api/envelope_convert.h"
#include "api/unreadable_notice.h"
#include "common/clock.h"

namespace qn::relay {
namespace {

using nlohmann::json;

std::int64_t expiry_cutoff(const RelayContext& ctx, std::int64_t now) {
  return now - ctx.options.message_ttl_ms;
}

Response accepted(const std::string& id) {
  return json_response(200, json{{"id", id}, {"status", "ok"}});
}

// The answers a failed commit gives every request of its batch: the same as a
// failure of the storage call itself gave before commits were shared.
std::optional<Response> commit_failure(const QueuedChange& change, CommitStatus status) {
  switch (status) {
    case CommitStatus::Committed:
      // One shard of several was down: only its users wait, and try again.
      if (change.unavailable) return error_response(503, "storage unavailable, try again");
      return std::nullopt;
    case CommitStatus::StorageFailed: return error_response(500, "storage failure");
    case CommitStatus::InternalError: break;
  }
  return error_response(500, "internal error");
}

}  // namespace

void handle_send(RelayContext& ctx, const Request& req, const Reply& reply) {
  const std::int64_t now = now_ms();
  auto converted = convert_envelope(req.body, now);
  if (auto* err = std::get_if<EnvelopeError>(&converted)) {
    return reply(error_response(400, err->message));
  }
  post_envelope(ctx, std::get<ConvertedEnvelope>(std::move(converted)), req.remote, now, reply);
}

void post_envelope(RelayContext& ctx, ConvertedEnvelope&& env, const std::string& remote,
                   std::int64_t now, const Reply& reply) {
  // Expired messages take no room, whether or not the sweep has dropped them yet.
  ctx.budget.expire(expiry_cutoff(ctx, now));
  auto room = ctx.budget.reserve(env.to, env.id, env.sender_id, remote,
                                 env.delivered.size(), now);
  if (auto* refusal = std::get_if<BudgetRefusal>(&room)) {
    return reply(error_response(refusal->status, refusal->reason));
  }
  const HeldBudget::Ticket ticket = std::get<HeldBudget::Ticket>(room);

  QueuedChange change;
  change.kind = QueuedChange::Kind::Store;
  change.message = {0, std::move(env.to), std::move(env.id), std::move(env.sender_id), now, {}};
  change.body = std::make_shared<const std::string>(std::move(env.delivered));
  change.max_held = ctx.options.max_held_per_recipient;
  change.not_before_ms = expiry_cutoff(ctx, now);
  auto done = [&ctx, reply, ticket](QueuedChange& c, CommitStatus status) {
    const bool stored = status == CommitStatus::Committed && c.stored.result == StoreResult::Stored;
    if (stored) ctx.budget.confirm(ticket, c.stored.seq);
    else ctx.budget.release(ticket);
    if (auto failed = commit_failure(c, status)) return reply(std::move(*failed));
    switch (c.stored.result) {
      case StoreResult::UnknownRecipient:
        return reply(error_response(400, "'to' is not a registered user"));
      case StoreResult::Retired:
        return reply(error_response(410, "recipient reset their account"));
      case StoreResult::OverLimit:
        return reply(error_response(429, "too many messages held for this recipient"));
      case StoreResult::Stored:
        // Completions run one at a time in commit order: see WsHub::deliver.
        ctx.fanout.stored(c.message.recipient,
                          HeldFrame{c.stored.seq, std::move(c.body), c.stored.previous});
        break;
      case StoreResult::Duplicate:
        // Already held under this id: the first copy is the one delivered.
        break;
    }
    reply(accepted(c.message.message_id));
  };
  try {
    submit_change(ctx.commits, std::move(change), std::move(done));
  } catch (...) {
    ctx.budget.release(ticket);
    throw;
  }
}

// Held messages reach their recipient only over a push connection that proved
// whose it is, and leave the relay only when acknowledged. A fetch that handed
// them out (let alone removed them) would let anyone who can send this request
// read a queue, and lose whatever the client failed to store.
Response handle_fetch_messages(RelayContext&, const Request&, const std::string&) {
  return json_response(200, json::array());
}

// The acknowledgement is an unsigned request whose form clients fix. What it
// proves is knowledge of the message id, a random version-4 UUID that only the
// sender and the recipient have seen (held messages go out only over
// authenticated push connections), together with the original sender. That is
// the same proof whatever the caller's address, so the address plays no part.
void handle_ack(RelayContext& ctx, const Request& req, const Reply& reply) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return reply(std::move(*bad));
  auto read = read_acknowledgement(ctx, body);
  if (auto* refusal = std::get_if<Response>(&read)) return reply(std::move(*refusal));
  submit_acknowledgement(ctx, std::get<QueuedChange>(std::move(read)), reply);
}

std::variant<QueuedChange, Response> read_acknowledgement(RelayContext& ctx, const json& body) {
  AckFields fields;
  fields.is_object = body.is_object();
  if (fields.is_object) {
    auto member = [&body](const char* name) {
      AckMember m;
      const auto it = body.find(name);
      if (it == body.end()) return m;
      if (it->is_string()) {
        m.kind = AckMember::Kind::String;
        m.text = it->get<std::string>();
      } else if (it->is_boolean()) {
        m.kind = AckMember::Kind::Boolean;
        m.flag = it->get<bool>();
      } else {
        m.kind = AckMember::Kind::Other;
      }
      return m;
    };
    fields.message_id = member("message_id");
    fields.sender_pk = member("sender_pk");
    fields.receipt_type = member("receipt_type");
    fields.unreadable = member("unreadable");
  }
  return read_acknowledgement(ctx, std::move(fields));
}

std::variant<QueuedChange, Response> read_acknowledgement(RelayContext& ctx, AckFields&& ack) {
  using Kind = AckMember::Kind;
  if (!ack.is_object) return error_response(400, "an acknowledgement must be a JSON object");
  if (ack.message_id.kind != Kind::String || ack.message_id.text.empty()) {
    return error_response(400, "message_id must be a non-empty string");
  }
  if (ack.sender_pk.kind != Kind::String || ack.sender_pk.text.empty()) {
    return error_response(400, "sender_pk must be a non-empty string");
  }
  if (ack.receipt_type.kind != Kind::Absent && ack.receipt_type.kind != Kind::String) {
    return error_response(400, "receipt_type must be a string");
  }
  if (ack.unreadable.kind != Kind::Absent && ack.unreadable.kind != Kind::Boolean) {
    return error_response(400, "unreadable must be a boolean");
  }
  QueuedChange change;
  change.kind = QueuedChange::Kind::Acknowledge;
  change.message.message_id = std::move(ack.message_id.text);
  change.message.sender_id = std::move(ack.sender_pk.text);
  if (ack.unreadable.flag) {
    const std::int64_t now = now_ms();
    const std::int64_t ttl = ctx.options.message_ttl_ms;
    change.notice_for = [now, ttl](const HeldMessage& removed) {
      return unreadable_notice(removed, now, ttl);
    };
    change.max_held = ctx.options.max_held_per_recipient;
    change.not_before_ms = expiry_cutoff(ctx, now);
  }
  return change;
}

void submit_acknowledgement(RelayContext& ctx, QueuedChange&& change, const Reply& reply) {
  submit_change(ctx.commits, std::move(change), [&ctx, reply](QueuedChange& c, CommitStatus status) {
    if (auto failed = commit_failure(c, status)) return reply(std::move(*failed));
    for (const auto& removed : c.removed) {
      ctx.budget.acknowledged(removed.seq, removed.recipient, removed.sender_id);
      ctx.fanout.acknowledged(removed.recipient, removed.seq);
      ctx.fanout.receipt(removed.sender_id, removed.recipient, removed.message_id);
    }
    for (auto& notice : c.notices) {
      if (notice.stored.result != StoreResult::Stored) continue;
      ctx.fanout.stored(notice.message.recipient, HeldFrame{notice.stored.seq, notice.body, notice.stored.previous});
    }
    reply(ok_response());
  });
}

Response handle_bench_sink(RelayContext&, const Request& req) {
  // Same parsing and conversion as a real post, then nothing.
  auto converted = convert_envelope(req.body, now_ms());
  if (auto* err = std::get_if<EnvelopeError>(&converted)) return error_response(400, err->message);
  const auto& env = std::get<ConvertedEnvelope>(converted);
  if (env.delivered.empty()) return error_response(500, "empty frame");
  return accepted(env.id);
}

}  // namespace qn::relay
