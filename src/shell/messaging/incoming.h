// Processing of every message the relay delivers.
#pragma once

#include <string>
#include <vector>

#include "relay_client/delivered_message.h"
#include "shell/app/app_state.h"
#include "shell/messaging/incoming_open.h"

namespace qn {

// What the messages of a burst leave to be done once they are all handled.
struct IncomingBurst {
  bool save = false;               // something changed, or waits for its acknowledgement
  std::vector<std::string> peers;  // partners heard from, whose queued re-sends may go now
};

// Handles one delivered message up to its save, as a pipeline: classify it (a
// receipt, something to drop, a message), drop a second delivery, file it
// under its chat, open it, record and report it. What needs the disk and the
// acknowledgement is left in `burst` for settle_incoming: nothing is
// acknowledged before a save has written it. Each step takes the lock at most
// once and prints nothing but what it reports. Takes the lock itself; the
// caller must not hold it.
void receive_incoming(const AppHandle& app, const DeliveredMessage& message, IncomingBurst& burst);

// Saves once for all the messages received into `burst`, then acknowledges
// them and sends the re-sends they made ready; empties `burst`.
void settle_incoming(const AppHandle& app, IncomingBurst& burst);

// One message on its own: received, saved and acknowledged.
void handle_incoming(const AppHandle& app, const DeliveredMessage& message);

}  // namespace qn
