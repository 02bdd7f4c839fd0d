#include "shell/app/app_state.h"

#include <cstdio>

#include "shell/app/event_receiver.h"
#include "text/screen_text.h"
#include "platform/line_editor.h"
#include "relay_client/relay_api.h"

namespace qn {

std::atomic<bool> shutdown_flag{false};

SharedApp::SharedApp() : SharedApp(open_data_folder(), relay_settings_from_environment()) {}

SharedApp::SharedApp(std::shared_ptr<RelayApi> relay_api)
    : SharedApp(open_data_folder(), relay_settings_from_environment(), std::move(relay_api)) {}

SharedApp::SharedApp(DataFolder data_folder, RelaySettings settings,
                     std::shared_ptr<RelayApi> relay_api)
    : data(std::move(data_folder)),
      relay_settings(std::move(settings)),
      relay(relay_api ? std::move(relay_api) : make_http_relay_api(relay_settings)) {}

namespace {

// Prints a line already made safe for the terminal (or hands the raw text to
// a program reading events).
void print_screened(AppState& locked_state, const std::string& raw, std::string safe,
                    LineKind kind, bool bell) {
  if (locked_state.events) {
    // A program reading events gets the line as it was written; the JSON
    // encoding keeps its bytes off the terminal.
    locked_state.events->line(raw, kind);
    return;
  }
  if (!console_shows(kind)) return;
  safe += "\n";
  // The bell goes first: after the line it would stand at the start of the
  // next one (the prompt, for a program reading the output).
  if (locked_state.printer) {
    if (bell) locked_state.printer->bell();
    locked_state.printer->print(safe);
    return;
  }
  // The one control character the program writes on purpose, never one that
  // came with the text.
  if (bell) console_out("\a", kind);
  console_out(safe, kind);
}

}  // namespace

void background_print(AppState& locked_state, const std::string& text, LineKind kind, bool bell) {
  if (locked_state.events) return print_screened(locked_state, text, {}, kind, bell);
  // Every background line is one line, and most carry what a peer or the
  // relay sent (names, texts, ids); so the whole line goes through the screen
  // filter here, where no caller can forget it, before the printer sees it.
  print_screened(locked_state, text, screen_safe(text), kind, bell);
}

void background_print_message(AppState& locked_state, const std::string& head,
                              const std::string& text, LineKind kind, bool bell) {
  if (locked_state.events) return print_screened(locked_state, head + text, {}, kind, bell);
  print_screened(locked_state, head + text, screen_safe(head) + screen_safe_lines(text), kind,
                 bell);
}

}  // namespace qn
