#include "shell/app_state.h"

#include <cstdio>

#include "text/screen_text.h"
#include "platform/line_editor.h"
#include "relay_client/relay_api.h"

namespace qn {

std::atomic<bool> shutdown_flag{false};

SharedApp::SharedApp() : SharedApp(make_http_relay_api()) {}

SharedApp::SharedApp(std::shared_ptr<RelayApi> relay_api) : relay(std::move(relay_api)) {}

void background_print(AppState& locked_state, const std::string& text) {
  // Every background line is one line, and most carry what a peer or the
  // relay sent (names, texts, ids); so the whole line goes through the screen
  // filter here, where no caller can forget it, before the printer sees it.
  std::string line = screen_safe(text) + "\n";
  if (locked_state.printer) {
    locked_state.printer->print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qn
