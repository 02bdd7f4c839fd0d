#include "shell/commands/account_reset.h"

#include <mutex>

#include "relay_client/push_channel.h"
#include "shell/app/app_store.h"
#include "shell/commands/confirm.h"
#include "shell/app/console_lines.h"
#include "shell/messaging/program_end.h"
#include "shell/messaging/startup.h"
#include "shell/messaging/push_host.h"
#include "storage/identity_store.h"

namespace qn {

void account_reset(const AppHandle& app, LineEditor& editor) {
  print_out("\n⚠️  This permanently erases your identity, all contacts, message history and command "
      "history.\n");
  print_out("A brand-new identity will be generated — existing contacts will no longer recognize "
      "you.\n");
  if (!confirm(editor, CONFIRM_PROMPT)) return;
  const std::string user_id = reset_account(app, &editor);
  print_out("Account reset complete. New identity: " + user_id + "\n\n");
}

std::string reset_account(const AppHandle& app, LineEditor* editor) {
  // The old channel must be gone before the files go, or a message it is
  // still processing could save the old account back to disk.
  stop_push_channel(app);
  wipe_data_files(app->data);
  if (editor) editor->clear_history();
  {
    std::lock_guard lock(app->mu);
    std::shared_ptr<ExternalPrinter> printer = std::move(app->state.printer);
    std::shared_ptr<AppEvents> events = std::move(app->state.events);
    const Preferences prefs = app->state.prefs;  // the user's settings, not the account's
    app->state = AppState{};
    app->state.printer = std::move(printer);
    app->state.events = std::move(events);
    app->state.prefs = prefs;
  }

  run_startup(app);

  std::shared_ptr<PushChannel> task = start_push_channel(app);
  std::lock_guard lock(app->mu);
  app->state.push_task = std::move(task);
  return app->state.user_id;
}

}  // namespace qn
