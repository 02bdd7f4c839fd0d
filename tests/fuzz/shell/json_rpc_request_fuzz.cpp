// The --json mode's reading of one request line, before any method runs.
// Whatever the line holds, the reader never throws; it either hands on a
// request (a method name, an object of parameters, an id a response can
// carry) or gives the JSON-RPC error answer that can be written as a line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/front/json_rpc_loop.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

bool answerable_id(const json& id) { return id.is_null() || id.is_string() || id.is_number(); }

bool known_error_code(int code) {
  return code == -32700 || code == -32600 || code == -32602;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto parsed = qn::parse_request_line(line);

  if (const auto* request = std::get_if<qn::RpcRequest>(&parsed)) {
    QN_FUZZ_CHECK(request->params.is_object());
    QN_FUZZ_CHECK(answerable_id(request->id));
    QN_FUZZ_CHECK(!request->notification || request->id.is_null());
    // Only a line that is one JSON object of the protocol's version gets here.
    const json again = json::parse(line, nullptr, false);
    QN_FUZZ_CHECK(again.is_object() && again.value("jsonrpc", json()) == "2.0");
    QN_FUZZ_CHECK(again.value("method", json()) == request->method);
    return 0;
  }

  const auto& answer = std::get<std::optional<json>>(parsed);
  if (!answer) return 0;  // a blank line, or a notification that gets no answer
  QN_FUZZ_CHECK(answer->is_object());
  QN_FUZZ_CHECK(answer->value("jsonrpc", json()) == "2.0");
  QN_FUZZ_CHECK(answer->contains("id") && answerable_id((*answer)["id"]));
  QN_FUZZ_CHECK(!answer->contains("result"));
  const json& error = (*answer)["error"];
  QN_FUZZ_CHECK(error.is_object() && error.contains("code") && error["code"].is_number_integer());
  QN_FUZZ_CHECK(known_error_code(error["code"].get<int>()));
  QN_FUZZ_CHECK(error.contains("message") && error["message"].is_string());
  // Written as one line of output: no exception for its text, no line feed in it.
  const std::string written = answer->dump();
  QN_FUZZ_CHECK(written.find('\n') == std::string::npos);
  return 0;
}
