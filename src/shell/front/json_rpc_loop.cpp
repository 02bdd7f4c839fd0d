#include "shell/front/json_rpc_loop.h"

#include <exception>

#include "shell/app/app_store.h"
#include "shell/app/console_lines.h"
#include "shell/app/json_events.h"
#include "shell/commands/json_rpc_methods.h"
#include "shell/messaging/program_end.h"
#include "platform/console.h"
#include "text/white_space.h"

namespace qn {
namespace {

using nlohmann::json;

json error_response(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

bool valid_id(const json& id) { return id.is_string() || id.is_number() || id.is_null(); }

enum class ReadStatus { Line, TooLong, End };

// One line without its line feed, read by byte count: a NUL byte is part of
// the line (and makes it unparsable), never its end. A line past the limit is
// read to its end and dropped, so memory stays bounded whatever arrives.
ReadStatus read_request_line(std::FILE* in, std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() == kMaxRequestBytes) {
      too_long = true;
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return ReadStatus::End;
  return too_long ? ReadStatus::TooLong : ReadStatus::Line;
}

}  // namespace

std::variant<RpcRequest, std::optional<json>> parse_request_line(const std::string& line) {
  if (trim_whitespace(line).empty()) return std::nullopt;
  // JSON has no raw NUL, and the parser would take one for the end of the
  // input and answer the text before it.
  if (line.find('\0') != std::string::npos) {
    return error_response(nullptr, rpc_code::kParseError, "Parse error");
  }
  // Values nested past the limit are dropped while the line is parsed (the
  // parser itself keeps its own stack), so nothing ever walks a deep tree by
  // recursion: copying, comparing or printing one could overflow the stack.
  bool too_deep = false;
  const json::parser_callback_t depth_limit = [&too_deep](int depth, json::parse_event_t,
                                                          json&) {
    if (depth <= kMaxRequestDepth) return true;
    too_deep = true;
    return false;
  };
  json request = json::parse(line, depth_limit, /*allow_exceptions=*/false);
  if (request.is_discarded()) return error_response(nullptr, rpc_code::kParseError, "Parse error");
  if (request.is_array()) {
    return error_response(nullptr, rpc_code::kInvalidRequest,
                          "Invalid Request: batches are not supported, send one object per line");
  }
  if (!request.is_object()) {
    return error_response(nullptr, rpc_code::kInvalidRequest, "Invalid Request: not an object");
  }
  const auto id_it = request.find("id");
  const bool notification = id_it == request.end();
  if (!notification && !valid_id(*id_it)) {
    return error_response(nullptr, rpc_code::kInvalidRequest,
                          "Invalid Request: id must be a string, a number or null");
  }
  const json id = notification ? json(nullptr) : *id_it;
  if (too_deep) {
    return error_response(id, rpc_code::kInvalidRequest,
                          "Invalid Request: nested deeper than " +
                              std::to_string(kMaxRequestDepth) + " levels");
  }
  const auto version = request.find("jsonrpc");
  const auto method = request.find("method");
  if (version == request.end() || *version != "2.0") {
    return error_response(id, rpc_code::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method == request.end() || !method->is_string()) {
    return error_response(id, rpc_code::kInvalidRequest, "Invalid Request: method must be a string");
  }
  json params = json::object();
  if (const auto p = request.find("params"); p != request.end()) {
    if (!p->is_object()) {
      if (notification) return std::nullopt;
      return error_response(id, rpc_code::kInvalidParams, "Invalid params: params must be an object");
    }
    params = std::move(*p);
  }
  return RpcRequest{id, notification, method->get<std::string>(), std::move(params)};
}

std::optional<json> answer_request_line(const AppHandle& app, const std::string& line) {
  auto parsed = parse_request_line(line);
  if (auto* answer = std::get_if<std::optional<json>>(&parsed)) return std::move(*answer);
  const RpcRequest& request = std::get<RpcRequest>(parsed);
  const json& id = request.id;
  const bool notification = request.notification;

  std::optional<RpcResult> result;
  try {
    result = call_method(app, request.method, request.params);
  } catch (const std::exception& e) {
    result = RpcError{rpc_code::kInternalError, std::string("Internal error: ") + e.what()};
  }
  if (notification) return std::nullopt;  // no answer, whatever the outcome
  if (!result) {
    return error_response(id, rpc_code::kMethodNotFound,
                          "Method not found: " + request.method);
  }
  if (const RpcError* error = std::get_if<RpcError>(&*result)) {
    return error_response(id, error->code, error->message);
  }
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::get<json>(*result)}};
}

void run_json_rpc_loop(const AppHandle& app, std::FILE* in) {
  std::string line;
  for (;;) {
    if (console_protocol_closed()) {
      // The reader has gone (an answer or a notification could not be
      // written): what was received is saved below, and no request could be
      // answered any more.
      print_err("Standard output is closed; saving and ending.\n");
      break;
    }
    const ReadStatus status = read_request_line(in, line);
    if (status == ReadStatus::End) break;
    if (status == ReadStatus::TooLong) {
      write_json_line(error_response(nullptr, rpc_code::kInvalidRequest,
                                     "Invalid Request: line longer than " +
                                         std::to_string(kMaxRequestBytes) + " bytes"));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::optional<json> answer = answer_request_line(app, line)) write_json_line(*answer);
  }

  shutdown_flag = true;
  // Before saving: the channel may hold the lock the save needs.
  stop_push_channel(app);
  (void)save_all(*app);  // a failure is reported by the save itself
}

}  // namespace qn
