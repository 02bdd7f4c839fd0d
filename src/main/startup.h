// Start-up: identity, relay publication, release check, background start.
#pragma once

#include "main/app_state.h"

namespace qn {

void run_startup(const AppHandle& app);      // identity lines + publish_identity
void publish_identity(const AppHandle& app);
void announce_update(const AppHandle& app);
void start_background(const AppHandle& app);

}  // namespace qn
