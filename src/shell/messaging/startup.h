// Start-up: identity, relay publication, release check, background start.
#pragma once

#include <functional>
#include <optional>

#include "shell/app/app_state.h"
#include "update/release_info.h"

namespace qn {

// Loads or creates the identity, prints the identity lines, then
// publish_identity. Run at start and again by the account reset.
void run_startup(const AppHandle& app);
// Registers the identity at the relay and publishes (or re-publishes) the
// pre-key bundle; ends with the "Connected to relay" line.
void publish_identity(const AppHandle& app);
// The release check at start: a newer release is announced and kept as
// pending_update.
void announce_update(const AppHandle& app);
void announce_update(const AppHandle& app,
                     const std::function<std::optional<ReleaseInfo>()>& check);
// Loads the stores, starts the push channel, waits for its first lines and
// lists the saved chats.
void start_background(const AppHandle& app);

}  // namespace qn
