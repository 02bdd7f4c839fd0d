// The relay's notice that a partner reset their account while it still held
// a message of ours for them (base/account_retirement.h): the message is
// marked not sent, with the reason, and the notice is acknowledged once that
// mark is saved. A client that does not know the notice takes it for a
// receipt and passes it over.
#pragma once

#include "relay_client/delivered_message.h"
#include "shell/app/app_state.h"

namespace qn {

void take_reset_notice(const AppHandle& app, const DeliveredMessage& notice);

}  // namespace qn
