// When a delivered message is acknowledged. The relay forgets a message once
// it is acknowledged, so only a message whose processing is on disk may be:
// one whose save failed stays held there and comes again.
#pragma once

#include <string>

#include "shell/app/app_state.h"

namespace qn {

// After a delivered message was processed: saves everything. On success the
// message is acknowledged, together with every earlier one whose save had
// failed (the same save wrote them too); on failure it is kept for later.
// An empty id or sender cannot be acknowledged and is only saved. Takes the
// lock itself.
void save_and_acknowledge(const AppHandle& app, const std::string& id,
                          const std::string& sender_id);

// A message whose id was processed before. Its first acknowledgement may have
// been lost, so it is acknowledged again, but only once its processing has
// been saved: while that save is still failing, it is tried again first.
void acknowledge_duplicate(const AppHandle& app, const std::string& id,
                           const std::string& sender_id);

}  // namespace qn
