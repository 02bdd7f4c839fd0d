#include "shell/commands/contact_admin.h"

#include <mutex>

#include "shell/app/app_store.h"
#include "shell/app/chat_address.h"
#include "shell/commands/confirm.h"
#include "shell/app/console_lines.h"
#include "text/screen_text.h"
#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {

namespace {

// A change that could not be written is still in effect for this run and is
// written by the next save that succeeds; the line says so instead of
// claiming it was kept.
std::string not_saved(const std::string& done, const SaveResult& saved) {
  return "[!] " + done + " for this session only: could not save " + saved.file + ": " +
         saved.reason + "\n";
}

}  // namespace

bool rename_entry(const AppHandle& app, const std::string& id, const std::string& new_name) {
  std::lock_guard lock(app->mu);
  const auto it = app->state.chats.find(id);
  if (it == app->state.chats.end()) return false;
  it->second.name = new_name;
  return true;
}

void forget_chat(const AppHandle& app, const std::string& id) {
  // The chat may have changed since the caller looked; whatever is stored
  // under the id now goes.
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  // Who the partner was stays known, not what was said: their next message
  // is recovered from like any partner's and brings the chat back.
  if (auto chat = s.chats.find(id); chat != s.chats.end()) {
    s.departed[id] = DepartedPartner{chat->second.name, chat->second.peer_pk};
  }
  s.chats.erase(id);
  s.messages.erase(id);
  s.sessions.forget(id);
  if (s.active_chat == id) s.active_chat.reset();
}

void rename_chat(const AppHandle& app, const std::string& arg) {
  const std::size_t blank = arg.find(' ');
  const std::string new_name =
      blank == std::string::npos ? std::string() : trim_whitespace(arg.substr(blank + 1));
  if (new_name.empty()) {
    print_out("Usage: /rename <id> <new name>\n");
    return;
  }
  const std::optional<std::string> chosen = chosen_chat(app, arg.substr(0, blank));
  if (!chosen) return;
  const std::string& id = *chosen;
  if (!rename_entry(app, id, new_name)) {
    print_out("No chat with id " + screen_safe(id) + "\n");  // deleted meanwhile
    return;
  }
  const std::string done = "Renamed " + screen_safe(id) + " to " + screen_safe(new_name);
  const SaveResult saved = save_all(*app);
  print_out(saved ? done + "\n" : not_saved(done, saved));
}

void delete_chat(const AppHandle& app, LineEditor& editor, const std::string& typed) {
  const std::optional<std::string> chosen = chosen_chat(app, typed);
  if (!chosen) return;
  const std::string& id = *chosen;
  print_out("This will permanently delete the chat, messages and encryption state for " +
            screen_safe(id) + ".\n");
  if (!confirm(editor, CONFIRM_PROMPT)) return;
  forget_chat(app, id);
  const SaveResult saved = save_all(*app);
  print_out(saved ? "Deleted " + screen_safe(id) + ".\n"
                  : not_saved("Deleted " + screen_safe(id), saved));
}

void change_nickname(const AppHandle& app, const std::string& name) {
  {
    std::lock_guard lock(app->mu);
    app->state.display_name = name;
  }
  const SaveResult saved = save_identity(*app);
  print_out(saved ? "Nickname changed to: " + screen_safe(name) + "\n"
                  : not_saved("Nickname changed to " + screen_safe(name), saved));
}

}  // namespace qn
