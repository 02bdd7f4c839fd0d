// Processing of every message the relay delivers.
#pragma once

#include "relay_client/delivered_message.h"
#include "shell/app/app_state.h"
#include "shell/messaging/incoming_open.h"

namespace qn {

// Handles one delivered message completely, as a pipeline: classify it (a
// receipt, something to drop, a message), drop a second delivery, file it
// under its chat, open it, record and report it, save and acknowledge it.
// Each step takes the lock at most once and prints nothing but what it
// reports. Takes the lock itself; the caller must not hold it.
void handle_incoming(const AppHandle& app, const DeliveredMessage& message);

}  // namespace qn
