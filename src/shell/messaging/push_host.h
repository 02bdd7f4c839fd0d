// Runs the push channel for the app: what it delivers is processed as incoming
// messages, its lines are shown above the prompt, and its connection state is
// kept in AppState.
#pragma once

#include <memory>

#include "shell/app/app_state.h"
#include "relay_client/push_channel.h"

namespace qn {

std::shared_ptr<PushChannelHost> make_push_host(const AppHandle& app);

// Starts the push channel for `app`, talking to app->relay.
std::shared_ptr<PushChannel> start_push_channel(const AppHandle& app);

}  // namespace qn
