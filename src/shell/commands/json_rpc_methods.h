// The methods of the --json mode. Each calls the same operations as the
// command at the prompt and returns a result or an error instead of printing.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/app/app_state.h"

namespace qn {

// JSON-RPC error codes: the protocol's own, and this program's.
namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kNotFound = -32001;     // no such chat or user
inline constexpr int kRelayFailed = -32002;  // the relay could not be reached or refused
inline constexpr int kCryptoFailed = -32003;
inline constexpr int kAmbiguous = -32004;    // a chat address that names several chats
}  // namespace rpc_code

struct RpcError {
  int code;
  std::string message;
};

using RpcResult = std::variant<nlohmann::json, RpcError>;

// Runs `method` with `params` (a JSON object). Absent when there is no such
// method. Called without the lock; may take as long as the operation does
// (a send that sets up a session may wait for the partner's handshake).
std::optional<RpcResult> call_method(const AppHandle& app, const std::string& method,
                                     const nlohmann::json& params);

}  // namespace qn
