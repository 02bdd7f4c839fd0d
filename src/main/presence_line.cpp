/*
 * Formats a relay's presence answer as one printable line; a missing answer and one that
 * read_presence() yields nothing from give the same message.
 */
#include "main/presence_line.h"

#include "relay/relay_answers.h"

namespace qn {

using nlohmann::json;

std::string presence_line(const std::string& id, const std::optional<json>& answer) {
  const std::optional<RelayPresence> presence =
      answer ? read_presence(*answer, id) : std::nullopt;
  if (!presence) return "No presence info for " + id + " (never connected, or relay unreachable).\n";
  return id + ": " + (presence->online ? "online" : "offline") + " (" + presence->platform + " v" +
         presence->version + ")\n";
}

}  // namespace qn
