// The --json mode's output: JSON-RPC 2.0 objects, one per line, on standard
// output, and the receiver that turns background events into notifications.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app/app_events.h"

namespace qn {

// Writes `value` as one line. Everything outside ASCII is escaped, so what a
// peer wrote reaches a terminal showing the stream as escapes, never as
// control sequences; invalid UTF-8 is replaced rather than refused.
void write_json_line(const nlohmann::json& value);

// {"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json rpc_notification(const std::string& method, nlohmann::json params);

// Notifications "message", "contact", "delivered", "delivery", "session",
// "connection"
// and, for every warning a user would have seen above the prompt, "error".
// Other lines go to standard error with --verbose.
std::shared_ptr<AppEvents> make_json_events();

}  // namespace qn
