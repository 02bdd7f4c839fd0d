#include "shell/messaging/outbox_post.h"

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/account_retirement.h"
#include "relay_client/envelope_record.h"
#include "shell/app/delivery_state.h"
#include "shell/app/app_store.h"

namespace qn {

PostVerdict verdict_of(const SendAnswer& answer) {
  switch (answer.outcome) {
    case SendAnswer::Outcome::Accepted:
      return {Delivery::Waiting, {}};
    case SendAnswer::Outcome::Unanswered:
      return {Delivery::Unsent, kReasonUnreachable};
    case SendAnswer::Outcome::Refused:
      break;
  }
  const std::string status = "HTTP " + std::to_string(answer.status);
  // Over a limit or failing for now: the same envelope will be taken later.
  if (answer.status == 429) return {Delivery::Unsent, "relay busy (" + status + ") — will retry"};
  if (answer.status >= 500)
    return {Delivery::Unsent, "relay failed (" + status + ") — will retry"};
  if (answer.status == 413) return {Delivery::Refused, kReasonTooLarge};
  // The partner retired that identity: no later post will reach it.
  if (answer.status == kRetiredStatus) return {Delivery::Refused, kReasonPartnerReset};
  // Any other refusal would come again for the same envelope.
  const std::string said = answer.reason.empty() ? status : answer.reason + ", " + status;
  return {Delivery::Refused, "relay refused it (" + said + ")"};
}

namespace {

struct Pending {
  std::string id;
  std::optional<Envelope> envelope;
};

Pending next_pending(const AppHandle& app, const std::string& id) {
  std::lock_guard lock(app->mu);
  const OutboxRecord* r = app->state.outbox.find(id);
  if (r == nullptr || !r->envelope) return {id, std::nullopt};
  return {id, envelope_from_record(*r->envelope)};
}

Announce announce_for(const std::string& id, const std::string& quiet_id, Announce announce) {
  return id == quiet_id ? Announce::Silent : announce;
}

}  // namespace

OutboxRun post_outbox(const AppHandle& app, bool with_refused, Announce announce,
                      const std::string& quiet_id) {
  {
    // With nothing to post, the poster's lock is not waited for: the push
    // channel's thread comes here on every connection, and a poster on
    // another thread may be waiting for that thread to read its answer.
    std::lock_guard lock(app->mu);
    if (app->state.outbox.to_post(with_refused).empty()) return {};
  }
  std::lock_guard posting(app->post_mu);
  OutboxRun run;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(app->mu);
    ids = app->state.outbox.to_post(with_refused);
  }
  if (ids.empty()) return run;
  // Write-ahead: what is posted below must already be on disk with the
  // session it advanced, or a crash after the post would seal the next
  // message under the same key.
  if (!save_all(*app)) {
    run.saved = false;
    std::lock_guard lock(app->mu);
    for (const std::string& id : ids) {
      set_delivery(app->state, id, Delivery::Unsent, kReasonUnsaved,
                   announce_for(id, quiet_id, announce));
      run.outcome[id] = Delivery::Unsent;
    }
    return run;
  }
  bool stopped = false;
  std::string stop_reason;
  for (const std::string& id : ids) {
    if (stopped) {
      // Left behind an earlier one, so the partner gets them in order.
      std::lock_guard lock(app->mu);
      set_delivery(app->state, id, Delivery::Unsent, stop_reason,
                   announce_for(id, quiet_id, announce));
      run.outcome[id] = Delivery::Unsent;
      continue;
    }
    const Pending pending = next_pending(app, id);
    PostVerdict verdict{Delivery::Refused, "its sealed copy was damaged"};
    if (pending.envelope) verdict = verdict_of(app->relay->post_envelope(*pending.envelope));
    {
      std::lock_guard lock(app->mu);
      AppState& s = app->state;
      if (verdict.state == Delivery::Waiting) {
        // The partner's receipt names the id the envelope went to.
        s.awaiting_receipt.expect(id, std::visit([](const auto& e) { return e.to; },
                                                 *pending.envelope));
      }
      set_delivery(s, id, verdict.state, verdict.reason, announce_for(id, quiet_id, announce));
    }
    run.outcome[id] = verdict.state;
    if (verdict.state == Delivery::Unsent) {
      stopped = true;
      stop_reason = verdict.reason;
    }
  }
  (void)save_all(*app);  // a failure is reported by the save; the relay has them
  return run;
}

}  // namespace qn
