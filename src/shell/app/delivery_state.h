// Moving an outgoing message from one delivery state to the next, and
// telling the user where it matters: above the prompt when a message was not
// sent, was sent again, or was read after waiting more than a minute; in
// --json mode every change, as a "delivery" notification.
#pragma once

#include <string>

#include "shell/app/app_state.h"

namespace qn {

// A receipt that comes later than this after the message was sealed is
// announced: the sender has likely stopped watching for it.
inline constexpr std::int64_t kLateDeliveryMs = 60'000;

enum class Announce {
  Background,  // a line above the prompt where it matters
  Silent,      // the command that caused it prints its own outcome
};

// Caller holds the lock. Nothing happens for an id without a record, or when
// the state and reason are already those.
void set_delivery(AppState& locked_state, const std::string& message_id, Delivery state,
                  const std::string& reason, Announce announce);

// The partner's client acknowledged `message_id`; only a message that went to
// `partner_id` counts. Caller holds the lock.
void take_delivery_receipt(AppState& locked_state, const std::string& message_id,
                           const std::string& partner_id);

// Why a message to a partner who reset their account is not sent: the relay
// refused it, or told us it was held when they did.
inline constexpr const char* kReasonPartnerReset = "recipient reset their account";

// The relay's notice that `partner_id` reset their account while it still
// held `message_id`: marked not sent, with the reason, unless it did not go
// to that partner or was read after all. Caller holds the lock. True when the
// mark changed.
bool mark_partner_reset(AppState& locked_state, const std::string& message_id,
                        const std::string& partner_id);

// The message the partner could not read was sealed anew and posted again.
// Caller holds the lock.
void mark_resent(AppState& locked_state, const std::string& message_id);

}  // namespace qn
