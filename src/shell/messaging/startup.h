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
// pre-key bundle; ends with the "Connected to relay" line when the relay took
// them, or a line saying it will keep trying.
void publish_identity(const AppHandle& app);
// When publish_identity could not reach the relay: registers and uploads the
// saved bundle again; once they are taken, says so above the prompt. Called
// whenever the push channel connects.
void publish_again(const AppHandle& app);
// The release check at start: a newer release is announced and kept as
// pending_update.
void announce_update(const AppHandle& app);
void announce_update(const AppHandle& app,
                     const std::function<std::optional<ReleaseInfo>()>& check);
// Loads the stores, starts the push channel, waits for its first lines and
// lists the saved chats.
void start_background(const AppHandle& app);

}  // namespace qn
