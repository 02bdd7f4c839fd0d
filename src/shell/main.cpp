// Process entry of quillnest-cli: start-up in a fixed order, then the prompt
// loop until the user leaves. Command-line arguments are ignored.
#include <memory>
#include <mutex>
#include <string>

#include "build_config.h"
#include "shell/app_state.h"
#include "shell/console_lines.h"
#include "shell/interactive_loop.h"
#include "shell/program_end.h"
#include "shell/startup.h"
#include "platform/line_editor.h"
#include "platform/self_exec.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"

int main(int argc, char** argv) {
  using namespace qn;
  remember_arguments(argc, argv);  // a self-update restarts with the same ones

  print_out("\n╔══════════════════════════════════════════════╗\n");
  print_out("║  QuillNest CLI — terminal messenger          ║\n");
  print_out("║  Type /help for commands                     ║\n");
  print_out("╚══════════════════════════════════════════════╝\n");
  print_out(std::string("Version: ") + CLIENT_VERSION + "\n\n");
  const AppHandle app = std::make_shared<SharedApp>();

  // One folder for the whole run, whatever happens to profile.txt meanwhile;
  // saves a killed run left half-done are cleared before anything is read.
  remove_write_temporaries(pin_data_dir());

  run_startup(app);
  announce_update(app);

  std::string error;
  std::unique_ptr<LineEditor> editor = LineEditor::create(error);
  if (!editor) {
    // An orderly end: nothing has been loaded or changed yet, so nothing is saved.
    print_err("[!] Cannot start the line editor: " + error + "\n");
    end_process(app, 0);
  }
  // data_dir creates the folders the history file lives in.
  const std::filesystem::path history_file = data_dir() / "history.txt";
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
