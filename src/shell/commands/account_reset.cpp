#include "shell/commands/account_reset.h"

#include <mutex>

#include "base/account_retirement.h"
#include "quillnest_crypto.h"
#include "relay_client/push_channel.h"
#include "relay_client/relay_api.h"
#include "text/screen_text.h"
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
  const ResetOutcome reset = reset_account(app, &editor);
  print_out("Account reset complete. New identity: " + reset.user_id + "\n\n");
}

namespace {

struct OldIdentity {
  std::string user_id;
  std::string ed25519_sk;
};

// Tells the relay, with the old identity's signature, that it is retired:
// what contacts still send to it is then refused, and what the relay held
// for it goes back to its senders as notices. Prints one line when the relay
// could not be told; the reset goes on either way.
void retire_old_identity(const AppHandle& app, const OldIdentity& old, ResetOutcome& out) {
  if (old.user_id.empty()) return;
  const auto signature =
      crypto::ed25519_sign(crypto::hex_encode(retirement_statement(old.user_id)), old.ed25519_sk);
  std::string problem;
  if (!signature.ok()) {
    problem = "could not sign the request: " + signature.error().display();
  } else {
    const SendAnswer answer = app->relay->retire(old.user_id, signature.value());
    // 404: the relay never knew the id, so no one can write to it there.
    if (answer.outcome == SendAnswer::Outcome::Accepted ||
        (answer.outcome == SendAnswer::Outcome::Refused && answer.status == 404)) {
      out.old_retired = true;
      return;
    }
    if (answer.outcome == SendAnswer::Outcome::Unanswered) {
      problem = "relay unreachable";
    } else {
      const std::string status = "HTTP " + std::to_string(answer.status);
      problem = answer.reason.empty() ? status : answer.reason + ", " + status;
    }
  }
  out.retire_problem = problem;
  print_out("[relay] Could not tell the relay that " + old.user_id + " is retired (" +
            screen_safe(problem) + "): messages sent to it will wait there until they expire.\n");
}

}  // namespace

ResetOutcome reset_account(const AppHandle& app, LineEditor* editor) {
  ResetOutcome out;
  // The old channel must be gone before the files go, or a message it is
  // still processing could save the old account back to disk.
  stop_push_channel(app);
  OldIdentity old;
  {
    std::lock_guard lock(app->mu);
    old = {app->state.user_id, app->state.ed25519_sk};
  }
  retire_old_identity(app, old, out);
  crypto::wipe(old.ed25519_sk);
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
  out.user_id = app->state.user_id;
  return out;
}

}  // namespace qn
