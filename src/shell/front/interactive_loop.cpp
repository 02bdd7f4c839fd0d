#include "shell/front/interactive_loop.h"

#include <mutex>

#include "shell/app/app_store.h"
#include "shell/app/console_lines.h"
#include "shell/commands/dispatcher.h"
#include "shell/messaging/program_end.h"
#include "text/screen_text.h"
#include "shell/messaging/send.h"
#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {

std::string prompt_for(const AppState& s) {
  // The label is a chat name, often chosen by the peer: the line editor
  // writes the prompt to the terminal as it is given.
  if (!s.active_chat) return screen_safe(s.user_id) + "> ";
  const auto it = s.chats.find(*s.active_chat);
  return screen_safe(it != s.chats.end() ? it->second.name : *s.active_chat) + "> ";
}

void run_interactive_loop(const AppHandle& app, LineEditor& editor,
                          const std::filesystem::path& history_file) {
  while (true) {
    std::string prompt;
    {
      std::lock_guard lock(app->mu);
      prompt = prompt_for(app->state);
    }
    const LineEditor::ReadResult read = editor.read_line(prompt);
    if (read.status != LineEditor::ReadStatus::Line) break;

    const std::string line = trim_whitespace(read.line);
    if (line.empty()) continue;
    editor.add_history(line);
    if (line.front() == '/') {
      dispatch_command(app, editor, line);
    } else {
      send_message(app, line);
    }
  }

  shutdown_flag = true;
  // Before saving: the channel may hold the lock the save needs.
  stop_push_channel(app);
  // The command history is a convenience: failing to write it must not keep
  // the program from saving the conversations and ending.
  (void)editor.save_history(history_file);
  (void)save_all(*app);  // a failure is reported by the save itself
  print_out("\nGoodbye!\n");
}

}  // namespace qn
