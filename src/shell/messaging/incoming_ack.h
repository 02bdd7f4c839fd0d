// When a delivered message is acknowledged. The relay forgets a message once
// it is acknowledged, so only a message whose processing is on disk may be:
// one whose save failed stays held there and comes again.
#pragma once

#include <string>

#include "shell/app/app_state.h"

namespace qn {

// After a delivered message was processed: it waits for the next save,
// which save_and_acknowledge_waiting() makes. An empty id or sender cannot be
// acknowledged; the save still covers what the message changed. Takes the
// lock itself.
void await_save(const AppHandle& app, const std::string& id, const std::string& sender_id);

// Saves everything; on success acknowledges every message waiting for a save
// (the save wrote them all). On failure they keep waiting, held by the relay.
// Takes the lock itself.
void save_and_acknowledge_waiting(const AppHandle& app);

// A message whose id was processed before. Its first acknowledgement may have
// been lost, so it is acknowledged again, but only once its processing has
// been saved: true when it is still waiting for a save, whose
// save_and_acknowledge_waiting() then acknowledges it; otherwise it is
// acknowledged now.
[[nodiscard]] bool acknowledge_duplicate(const AppHandle& app, const std::string& id,
                                         const std::string& sender_id);

}  // namespace qn
