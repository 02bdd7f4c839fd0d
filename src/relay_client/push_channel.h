// The push channel: one background thread holding an authenticated WebSocket to
// the relay, draining offline messages on every connection and handing every
// message to handle_incoming. Stopping takes effect at once.
#pragma once

#include <memory>

#include "shell/app_state.h"

namespace qn {

class PushChannel {
 public:
  virtual ~PushChannel() = default;
  // Ends the task now (closes its socket, wakes any wait) and joins it. Must be
  // called without holding the AppState lock.
  virtual void stop() = 0;
};

// Starts run_push_channel on its own thread.
std::shared_ptr<PushChannel> start_push_channel(const AppHandle& app);

// Asks every running push channel to end now (its request, read or wait in
// progress is cut short) without waiting for it. Needs no lock: the task may
// be holding the AppState lock across a relay lookup that only this ends.
void interrupt_push_channels();

}  // namespace qn
