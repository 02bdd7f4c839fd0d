// Process entry of quillnest-cli: the command-line flags, start-up in a fixed
// order, then the prompt loop (or, with --json, the request loop) until the
// user leaves. Without flags the program is the plain interactive one.
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "build_config.h"
#include "shell/app/app_state.h"
#include "shell/app/user_settings.h"
#include "shell/front/cli_flags.h"
#include "shell/front/folder_claim.h"
#include "shell/app/console_lines.h"
#include "shell/front/interactive_loop.h"
#include "shell/app/json_events.h"
#include "shell/front/json_rpc_loop.h"
#include "shell/messaging/program_end.h"
#include "shell/messaging/startup.h"
#include "platform/console_setup.h"
#include "platform/line_editor.h"
#include "platform/self_exec.h"
#include "relay_client/system_trust.h"
#include "storage/atomic_file.h"
#include "storage/data_folder.h"

int main(int argc, char** argv) {
  using namespace qn;
  prepare_console();
  prepare_tls_library();
  remember_arguments(argc, argv);  // a self-update restarts with the same ones

  // Decided before anything is read or created: --help, --version and a
  // refused flag leave the data folder untouched.
  const auto parsed = parse_cli_flags(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* refused = std::get_if<CliFlagError>(&parsed)) {
    print_err(refused->message);
    return 2;
  }
  const CliFlags& flags = std::get<CliFlags>(parsed);
  if (flags.help) {
    print_out(cli_help_text());
    return 0;
  }
  if (flags.version) {
    print_out(cli_version_text());
    return 0;
  }
  UserSettings settings = load_user_settings();
  if (flags.quiet) settings.quiet = {true, SettingOrigin::CommandLine};
  if (flags.json) {
    set_console_mode(flags.verbose ? ConsoleMode::JsonVerbose : ConsoleMode::Json);
#ifdef SIGPIPE
    // A program that stops reading our output must end the session in
    // order (saved, exit 0), not kill the process mid-save.
    std::signal(SIGPIPE, SIG_IGN);
#endif
  } else if (settings.quiet.value) {
    set_console_mode(ConsoleMode::Quiet);
  }

  print_out("\n╔══════════════════════════════════════════════╗\n");
  print_out("║  QuillNest CLI — terminal messenger          ║\n");
  print_out("║  Type /help for commands                     ║\n");
  print_out("╚══════════════════════════════════════════════╝\n");
  print_out(std::string("Version: ") + CLIENT_VERSION + "\n\n");
  // The data folder is decided here for the whole run, whatever happens to
  // profile.txt meanwhile, and the relay settings are read once.
  // A settings file with a mistake still starts the program: each mistake is
  // named once.
  for (const std::string& warning : settings.warnings) {
    print_err("[!] " + warning + "\n");
  }
  const AppHandle app =
      std::make_shared<SharedApp>(open_data_folder(flags.profile), relay_settings_of(settings));
  app->settings = settings;
  app->state.prefs = Preferences{settings.bell.value, settings.requests.value, settings.time.value};
  if (flags.json) app->state.events = make_json_events();
  // Held until the process ends: a second program on this folder would save
  // over this one's sessions. Nothing in the folder is read before this.
  const FolderLock folder_lock = claim_data_folder(app, flags.json);

  // Saves a killed run left half-done are cleared before anything is read.
  remove_write_temporaries(app->data.path());

  run_startup(app);
  announce_update(app);

  if (flags.json) {
    // Programs have no prompt to edit: no line editor, no history file.
    start_background(app);
    std::string user_id;
    {
      std::lock_guard lock(app->mu);
      user_id = app->state.user_id;
    }
    write_json_line(rpc_notification("ready", {{"user_id", user_id}}));
    run_json_rpc_loop(app, stdin);
    end_process(app, 0);
  }

  std::string error;
  std::unique_ptr<LineEditor> editor = LineEditor::create(error);
  if (!editor) {
    // An orderly end: nothing has been loaded or changed yet, so nothing is saved.
    print_err("[!] Cannot start the line editor: " + error + "\n");
    end_process(app, 0);
  }
  // The folder is made again if it has gone missing since.
  const std::filesystem::path history_file = app->data.file("history.txt");
  // A first start has no history file; an unreadable one starts empty.
  (void)editor->load_history(history_file);

  if (std::shared_ptr<ExternalPrinter> printer = editor->create_external_printer(error)) {
    std::lock_guard lock(app->mu);
    app->state.printer = std::move(printer);
  } else {
    print_err("[!] Failed to create external printer: " + error +
        " — background prints may corrupt the prompt\n");
  }

  start_background(app);
  run_interactive_loop(app, *editor, history_file);
  end_process(app, 0);
}
