#include "shell/front/interactive_loop.h"

#include <mutex>

#include "shell/app/app_store.h"
#include "shell/app/chat_address.h"
#include "shell/app/console_lines.h"
#include "shell/commands/dispatcher.h"
#include "shell/front/completion_words.h"
#include "shell/messaging/program_end.h"
#include "text/screen_text.h"
#include "shell/messaging/send.h"
#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {

std::string prompt_for(const AppState& s) {
  // How many chats wait to be read, in front, so that it is seen while typing.
  std::size_t waiting = 0;
  for (const auto& [id, chat] : s.chats) waiting += chat.unread != 0 ? 1 : 0;
  const std::string unread = waiting ? "(" + std::to_string(waiting) + " unread) " : "";
  // The label is a chat name, often chosen by the peer: the line editor
  // writes the prompt to the terminal as it is given.
  if (!s.active_chat) return unread + screen_safe(s.user_id) + "> ";
  const auto it = s.chats.find(*s.active_chat);
  if (it == s.chats.end()) return unread + screen_safe(*s.active_chat) + "> ";
  // Where two chats share a name, the id says which one a typed line goes to.
  std::string label = it->second.name;
  if (label != it->first && name_shared(s.chats, it->first, label)) {
    label += " [" + short_id(it->first) + "]";
  }
  return unread + screen_safe(label) + "> ";
}

void run_interactive_loop(const AppHandle& app, LineEditor& editor,
                          const std::filesystem::path& history_file) {
  // Tab asks for the lock for a moment while a line is read; it is never
  // held across the read itself.
  editor.set_completer([app, commands = command_names()](const std::string& before,
                                                         const std::string& word) {
    std::lock_guard lock(app->mu);
    return completion_candidates(app->state, commands, before, word);
  });
  while (true) {
    std::string prompt;
    {
      std::lock_guard lock(app->mu);
      prompt = prompt_for(app->state);
    }
    const LineEditor::ReadResult read = editor.read_line(prompt);
    if (read.status == LineEditor::ReadStatus::Interrupted) {
      // Ctrl-C abandons the line, not the program; the draft stays one Up
      // away.
      const std::string draft = trim_whitespace(read.line);
      if (!draft.empty()) editor.add_history(draft);
      continue;
    }
    if (read.status != LineEditor::ReadStatus::Line) break;

    const std::string line = trim_whitespace(read.line);
    if (line.empty()) continue;
    editor.add_history(line);
    if (line.starts_with("//")) {
      // A doubled slash sends the line with one slash: a message may start
      // with "/" too.
      send_message(app, line.substr(1));
    } else if (line.front() == '/') {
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
