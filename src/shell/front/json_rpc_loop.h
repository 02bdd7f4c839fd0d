// The --json mode's input side: one JSON-RPC 2.0 request per line on standard
// input, each answered on standard output before the next is read.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/app/app_state.h"

namespace qn {

// A request line longer than this is refused without being parsed.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

// A request nested deeper than this (the request object is level 0, its
// members level 1) is refused with -32600; no method takes anything deeper.
inline constexpr int kMaxRequestDepth = 16;

// One line read as a JSON-RPC 2.0 request, before any method runs.
struct RpcRequest {
  nlohmann::json id;  // null for a notification
  bool notification = false;
  std::string method;
  nlohmann::json params;  // always an object
};

// The request a line holds, or the answer the line gets without running
// anything (absent: no answer at all). Touches no state and never throws.
std::variant<RpcRequest, std::optional<nlohmann::json>> parse_request_line(const std::string& line);

// The answer to one input line: a response object, or absent for a
// notification (a request without "id") and for a blank line. Never throws.
std::optional<nlohmann::json> answer_request_line(const AppHandle& app, const std::string& line);

// Answers every line of `in` until end of input (or a read error), then
// stops the push channel and saves everything. The lock is never held while
// a line is read.
void run_json_rpc_loop(const AppHandle& app, std::FILE* in);

}  // namespace qn
