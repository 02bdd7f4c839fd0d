/*
 * Turns background events into JSON-RPC notifications, one to a line. The event methods build
 * their parameters, wrap them in a notification and hand it to write_json_line, which encodes it
 * as ASCII and passes the finished line to the console layer. The receiver class holds no state of
 * its own.
 */
#include "shell/app/json_events.h"

#include "platform/console.h"
#include "text/screen_text.h"

namespace qn {
namespace {

using nlohmann::json;

const char* session_event_name(SessionEvent event) {
  switch (event) {
    case SessionEvent::HandshakeDone: return "handshake_done";
    case SessionEvent::RecoveryStarted: return "recovery_started";
    case SessionEvent::RecoveryFinished: return "recovery_finished";
    case SessionEvent::ResetByPartner: return "reset_by_partner";
  }
  // Reached only by a value outside the enumerators; the switch covers all four.
  return "unknown";
}

class JsonEvents final : public AppEvents {
 public:
  void line(const std::string& text, LineKind kind) override {
    console_out(screen_safe(text) + "\n", kind);  // standard error with --verbose
    // The JSON copy carries the text unfiltered, because the encoder escapes control characters
    // itself. Lines of any other kind go to the console only.
    if (kind == LineKind::Essential) write_json_line(rpc_notification("error", {{"message", text}}));
  }

  void message(const ReceivedEvent& e) override {
    write_json_line(rpc_notification("message", {{"chat_id", e.chat_id},
                                                  {"name", e.name},
                                                  {"text", e.text},
                                                  {"id", e.message_id},
                                                  {"timestamp", e.timestamp},
                                                  {"received_at", e.received_ms}}));
  }

  void contact(const std::string& chat_id, const std::string& name, bool greeting) override {
    write_json_line(rpc_notification(
        "contact", {{"chat_id", chat_id}, {"name", name}, {"greeting", greeting}}));
  }

  void delivered(const std::string& message_id, const std::string& chat_id) override {
    write_json_line(
        rpc_notification("delivered", {{"message_id", message_id}, {"chat_id", chat_id}}));
  }

  void session(const std::string& chat_id, SessionEvent event) override {
    write_json_line(rpc_notification(
        "session", {{"chat_id", chat_id}, {"event", session_event_name(event)}}));
  }

  void delivery(const std::string& message_id, const std::string& chat_id, Delivery state,
                const std::string& reason) override {
    json params{{"message_id", message_id},
                {"chat_id", chat_id},
                {"state", std::string(delivery_name(state))}};
    // The member is left out when there is no reason, so a reader must treat it as optional.
    if (!reason.empty()) params["reason"] = reason;
    write_json_line(rpc_notification("delivery", std::move(params)));
  }

  void connection(bool connected) override {
    write_json_line(rpc_notification("connection", {{"connected", connected}}));
  }
};

}  // namespace

void write_json_line(const json& value) {
  // An indent of -1 keeps the value on one line, and a newline inside a string becomes an escape,
  // so one line is always one whole value. With the replace handler, invalid UTF-8 turns into
  // U+FFFD; the default handler would throw, and one malformed message text would then lose the
  // event.
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
  // The one character below U+0080 the encoder leaves as it is; it can only
  // stand inside a string, where its escape means the same.
  std::string line;
  // Room for the text and its newline. Each replaced character adds five more bytes, for which the
  // string grows by itself.
  line.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '\x7f') {
      line += "\\u007f";
    } else {
      line += c;
    }
  }
  // The newline is part of the string, so the line and its end go out in a single call.
  line += '\n';
  console_protocol_line(line);
}

json rpc_notification(const std::string& method, json params) {
  // There is no "id" member: under JSON-RPC 2.0 that is what marks a notification, to which no
  // reply is expected.
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

std::shared_ptr<AppEvents> make_json_events() { return std::make_shared<JsonEvents>(); }

}  // namespace qn
