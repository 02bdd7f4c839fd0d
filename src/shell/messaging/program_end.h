// Stopping the push channel and leaving the process.
#pragma once

#include "shell/app/app_state.h"

namespace qn {

// Interrupts the push channel first (its requests end at once, so it soon
// lets go of the lock), then takes push_task out of the state under the lock
// and joins it after the lock is released. Does nothing when no channel runs.
void stop_push_channel(const AppHandle& app);

// Stops the push channel, flushes the standard streams and ends the process
// with `status`. Threads still running (recovery waits) are not joined and no
// static object is destroyed under them.
[[noreturn]] void end_process(const AppHandle& app, int status);

// /quit and /exit: saves the stores (not the line history) and ends.
[[noreturn]] void quit_program(const AppHandle& app);

}  // namespace qn
