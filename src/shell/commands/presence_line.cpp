#include "shell/commands/presence_line.h"

#include "text/screen_text.h"

namespace qn {

std::string presence_line(const std::string& id, const std::optional<RelayPresence>& presence) {
  const std::string shown_id = screen_safe(id);
  if (!presence) {
    return "No presence info for " + shown_id + " (never connected, or relay unreachable).\n";
  }
  // Any registered user sets its own platform and version texts.
  return shown_id + ": " + (presence->online ? "online" : "offline") + " (" +
         screen_safe(presence->platform) + " v" + screen_safe(presence->version) + ")\n";
}

}  // namespace qn
