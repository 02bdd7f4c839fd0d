/*
 * Retires an id on a request signed with its Ed25519 key and tells the senders of messages still
 * held for it. The signature is checked against the stored key before anything changes. Storage
 * then retires the id and calls back for the notice each removed message leaves behind. Only after
 * that succeeds are the budget and the fan-out updated, from the outcome storage returned.
 */
#include "api/retirement.h"

#include <memory>
#include <string_view>

#include "base/account_retirement.h"
#include "common/clock.h"
#include "common/validate.h"
#include "quillnest_crypto.h"

namespace qn::relay {
namespace {

using nlohmann::json;

// Notices are receipts; one held for the retired id is dropped with it.
bool is_notice_id(std::string_view id) {
  return id.starts_with(kResetNoticePrefix) || id.starts_with("unreadable:");
}

}  // namespace

std::optional<HeldNotice> reset_notice(const HeldMessage& removed, std::int64_t now) {
  // Without the prefix check, two retired ids could keep producing notices about each other's
  // notices.
  if (removed.sender_id.empty() || is_notice_id(removed.message_id)) return std::nullopt;
  HeldNotice notice;
  notice.message.recipient = removed.sender_id;
  notice.message.message_id = std::string(kResetNoticePrefix) + removed.message_id;
  // Whom its acknowledgement names: the retired id.
  notice.message.sender_id = removed.recipient;
  // Keeps the original time rather than now, so the notice gets only the lifetime the message had
  // left.
  notice.message.stored_ms = removed.stored_ms;
  const json frame{{"id", notice.message.message_id},
                   {"message_id", removed.message_id},
                   {kResetNoticeMember, true},
                   {"sender_pk", removed.recipient},
                   {"timestamp", now},
                   {"type", "receipt"}};
  notice.body = std::make_shared<const std::string>(dump_json(frame));
  return notice;
}

Response handle_retire(RelayContext& ctx, const Request& req) {
  json body;
  if (auto bad = parse_object_body(req.body, body)) return *bad;
  const std::string* id = string_member(body, "user_id");
  const std::string* signature = string_member(body, "signature");
  if (!id || !is_user_id(*id)) return error_response(400, "user_id must be 16 lowercase hex");
  if (!signature || !is_lower_hex(*signature, 128)) {
    return error_response(400, "signature must be 128 lowercase hex");
  }
  const std::optional<UserRecord> user = ctx.storage.find_user(*id);
  const std::optional<UserRecord> retired = user ? std::nullopt : ctx.storage.retired_user(*id);
  // The key comes from the live record or, failing that, the retired one, so a repeated request
  // must carry a valid signature too.
  const std::optional<std::string> key =
      user ? user->ed25519_public_key : retired ? retired->ed25519_public_key : std::nullopt;
  // A live user without an Ed25519 key passes this line and gets the 409 below; an unknown id, or
  // a retired one without a key, gets the 404.
  if (!user && !key) return error_response(404, "unknown user");
  if (!key) return error_response(409, "the id has no identity key to check the request with");
  const auto verified = crypto::ed25519_verify(
      crypto::hex_encode(std::string_view(retirement_statement(*id))), *signature, *key);
  if (!verified.ok() || !verified.value()) return error_response(401, "signature does not verify");
  if (!user) return ok_response();  // retired before: nothing more to do

  const std::int64_t now = now_ms();
  // The key that verified the signature goes along, and a result other than Retired or
  // AlreadyRetired becomes a 409 the client may retry. The last argument is a point in time, not a
  // duration: with a lifetime of 1000 ms and now at 5000, it is 4000.
  RetireOutcome out = ctx.storage.retire_user(
      *id, *key, [now](const HeldMessage& removed) { return reset_notice(removed, now); },
      ctx.options.max_held_per_recipient, now - ctx.options.message_ttl_ms);
  if (out.result == RetireOutcome::Result::AlreadyRetired) return ok_response();
  if (out.result != RetireOutcome::Result::Retired) {
    return error_response(409, "the id changed meanwhile; try again");
  }
  for (const HeldMessage& removed : out.removed) {
    ctx.budget.acknowledged(removed.seq, removed.recipient, removed.sender_id);
  }
  std::size_t told = 0;
  for (HeldNotice& notice : out.notices) {
    // A notice that storage did not store is neither pushed nor counted, so the answer's number
    // can be lower than the number of messages removed.
    if (notice.stored.result != StoreResult::Stored) continue;
    ++told;
    // Outside the writer's order: a connection that has moved past this
    // number already gets the notice on its next connection.
    ctx.fanout.stored(notice.message.recipient,
                      HeldFrame{notice.stored.seq, notice.body, notice.stored.previous});
  }
  return json_response(200, json{{"notices", told}, {"status", "ok"}});
}

}  // namespace qn::relay
