#include "shell/commands/update_command.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "shell/app/app_store.h"
#include "shell/commands/confirm.h"
#include "shell/app/console_lines.h"
#include "shell/messaging/program_end.h"
#include "text/screen_text.h"
#include "update/install_update.h"
#include "update/launch_update.h"
#include "update/release_check.h"

namespace qn {

namespace {
constexpr std::size_t kChangelogLines = 20;

// Why there is nothing to install. Only an unreachable relay is called one:
// a refused offer is a warning the user must not mistake for a network fault.
std::string no_offer_line(ReleaseCheckOutcome outcome) {
  switch (outcome) {
    case ReleaseCheckOutcome::NoRelease:
      return std::string("The relay offers no release for this program (you have ") +
             CLIENT_VERSION + ").\n";
    case ReleaseCheckOutcome::Unreadable:
      return "Could not check for updates (the relay's answer is not a release offer).\n";
    case ReleaseCheckOutcome::Refused:
      return "Could not check for updates (the relay offered a release not signed by the "
             "trusted release key; it was refused).\n";
    case ReleaseCheckOutcome::Unreachable:
    case ReleaseCheckOutcome::Offered:
      break;
  }
  return "Could not check for updates (relay unreachable).\n";
}
}  // namespace

std::string format_changelog(const std::string& changelog) {
  if (changelog.empty()) return {};
  // A final line feed leaves a last, empty line, which counts.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = changelog.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(changelog.substr(start));
      break;
    }
    lines.push_back(changelog.substr(start, lf - start));
    start = lf + 1;
  }
  // Only the version, digest and size are signed: the changelog is the
  // relay's text, shown line by line through the screen filter. The carriage
  // return of a CRLF line end is part of the line break, not a stray control.
  const std::size_t shown = std::min(lines.size(), kChangelogLines);
  std::string head;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i > 0) head += "\n";
    head += screen_safe(line);
  }
  if (lines.size() <= kChangelogLines) return "\n" + head + "\n\n";
  return "\n" + head + "\n... (" + std::to_string(lines.size() - kChangelogLines) +
         " more lines omitted)\n\n";
}

UpdateActions default_update_actions(const RelaySettings& relay) {
  UpdateActions actions;
  actions.check = [relay] { return check_release(relay); };
  actions.install = [](const ReleaseInfo& release) { return install_update(release); };
  actions.restart = [](const AppHandle& app) {
    bool handed_over = false;
    const std::string error = launch_update_script([&] {
      handed_over = true;
      shutdown_flag = true;  // as on the way out: the channel ends quietly
      stop_push_channel(app);
      std::fflush(stdout);
      std::fflush(stderr);
    });
    print_out("Update failed: " + screen_safe(error) + "\n");
    // The background work is already stopped and everything was saved: end
    // as after /quit rather than run on half-stopped.
    if (handed_over) end_process(app, 1);
  };
  return actions;
}

void update_command(const AppHandle& app, LineEditor& editor, const UpdateActions& actions) {
  std::optional<ReleaseInfo> release;
  {
    std::lock_guard lock(app->mu);
    release = std::move(app->state.pending_update);
    app->state.pending_update.reset();
  }

  if (release) {
    // Announced at start-up: the user has already seen it.
    print_out("Installing " + screen_safe(release->version) + " ...\n");
  } else {
    print_out("Checking for updates...\n");
    ReleaseCheckResult checked = actions.check();
    if (checked.outcome != ReleaseCheckOutcome::Offered || !checked.release) {
      print_out(no_offer_line(checked.outcome));
      return;
    }
    release = std::move(checked.release);
    if (!is_newer(parse_release_version(release->version), parse_release_version(CLIENT_VERSION))) {
      print_out(std::string("You already have the latest version (") + CLIENT_VERSION + ").\n");
      return;
    }
    print_out(std::string("\nUpdate available: ") + CLIENT_VERSION + " → " +
              screen_safe(release->version) + "\n");
    print_out(format_changelog(release->changelog));
    print_out("Size: " + std::to_string(release->file_size) + " bytes\n");
    if (!confirm(editor, INSTALL_PROMPT)) return;
  }

  if (auto error = actions.install(*release)) {
    print_out("Update failed: " + screen_safe(*error) + "\n");
    return;
  }
  print_out("Update ready. Restarting...\n");
  (void)save_all(*app);  // a failure is reported by the save itself
  actions.restart(app);
}

}  // namespace qn
