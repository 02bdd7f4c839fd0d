/*
 * Turns a typed line into a call of the matching command. The line is split into a lower-cased
 * word and an optional argument, the word is looked up in one static table, and the entry's usage
 * text decides whether a missing argument stops the call. The list of command names comes from the
 * same table, so a new entry there is both runnable and listed.
 */
#include "shell/commands/dispatcher.h"

#include <functional>
#include <map>

#include "shell/commands/account_reset.h"
#include "shell/commands/blocking.h"
#include "shell/commands/search_command.h"
#include "shell/commands/commands_local.h"
#include "shell/app/console_lines.h"
#include "shell/commands/contact_admin.h"
#include "shell/commands/contacts.h"
#include "shell/messaging/program_end.h"
#include "shell/messaging/send.h"
#include "text/screen_text.h"
#include "shell/app/text_util.h"
#include "shell/commands/update_command.h"
#include "text/white_space.h"

namespace qn {

// The line must start with the command word, since the first space ends it: "/Rename ab12 New
// Name" gives the word "/rename" and the argument "ab12 New Name". Without a space, the count
// passed to substr is npos and the whole line is the word.
CommandLine parse_command_line(const std::string& line) {
  CommandLine cmd;
  const std::size_t blank = line.find(' ');
  cmd.word = to_lower_utf8(std::string_view(line).substr(0, blank));
  if (blank != std::string::npos) {
    std::string arg = trim_whitespace(std::string_view(line).substr(blank + 1));
    // Blanks alone count as no argument, so "/open   " gets the usage line just as "/open" does.
    if (!arg.empty()) cmd.arg = std::move(arg);
  }
  return cmd;
}

namespace {

struct Command {
  // Printed instead of running the command when the argument is missing;
  // empty for commands that take no argument (a given one is ignored).
  const char* usage;
  std::function<void(const AppHandle&, LineEditor&, const std::string& arg)> run;
};

const std::map<std::string, Command>& command_table() {
  using A = const AppHandle&;
  using E = LineEditor&;
  using S = const std::string&;
  // Built on the first call and shared afterwards. Keys must be lower case, because the typed word
  // is lower-cased before the lookup.
  static const std::map<std::string, Command> table = {
      {"/help", {"", [](A, E, S) { show_help(); }}},
      {"/chats", {"", [](A app, E, S) { list_chats(app); }}},
      {"/open",
       {"Usage: /open <user_id_or_pubkey_prefix>\n",
        [](A app, E, S arg) { open_conversation(app, arg); }}},
      {"/close", {"", [](A app, E, S) { close_conversation(app); }}},
      {"/add",
       {"Usage: /add quillnest:invite:<userId>:<publicKey>:<name>\n",
        [](A app, E, S arg) { add_contact(app, arg); }}},
      {"/delete",
       {"Usage: /delete <id>\n", [](A app, E editor, S arg) { delete_chat(app, editor, arg); }}},
      {"/rename", {"Usage: /rename <id> <new name>\n", [](A app, E, S arg) { rename_chat(app, arg); }}},
      {"/invite", {"", [](A app, E, S) { show_invite(app); }}},
      {"/fingerprint", {"", [](A app, E, S arg) { show_fingerprint(app, arg); }}},
      {"/info", {"", [](A app, E, S) { show_info(app); }}},
      {"/online", {"Usage: /online <id>\n", [](A app, E, S arg) { query_presence(app, arg); }}},
      {"/my_nickname",
       {"Usage: /my_nickname <new nickname>\n", [](A app, E, S arg) { change_nickname(app, arg); }}},
      {"/settings", {"", [](A app, E, S) { show_settings(app); }}},
      {"/account_reset", {"", [](A app, E editor, S) { account_reset(app, editor); }}},
      {"/update",
       {"", [](A app, E editor, S) {
          update_command(app, editor, default_update_actions(app->relay_settings));
        }}},
      {"/history", {"", [](A app, E, S arg) { show_history(app, arg); }}},
      {"/search", {"Usage: /search <text>\n", [](A app, E, S arg) { search_messages(app, arg); }}},
      {"/block", {"Usage: /block <id>\n", [](A app, E, S arg) { block_command(app, arg); }}},
      {"/unblock", {"Usage: /unblock <id>\n", [](A app, E, S arg) { unblock_command(app, arg); }}},
      {"/accept", {"Usage: /accept <id>\n", [](A app, E, S arg) { accept_command(app, arg); }}},
      {"/retry", {"", [](A app, E, S) { retry_outbox(app); }}},
      {"/quit", {"", [](A app, E, S) { quit_program(app); }}},
      {"/exit", {"", [](A app, E, S) { quit_program(app); }}},
  };
  return table;
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  // The map is sorted by key, so the names come out in that order, not in the order written above.
  for (const auto& [word, command] : command_table()) names.push_back(word);
  return names;
}

void dispatch_command(const AppHandle& app, LineEditor& editor, const std::string& line) {
  const CommandLine cmd = parse_command_line(line);
  const auto& table = command_table();
  const auto it = table.find(cmd.word);
  if (it == table.end()) {
    print_out("Unknown command: " + screen_safe(cmd.word) +
              ". Type /help for available commands.\n");
    return;
  }
  const Command& command = it->second;
  // An empty usage also suits an optional argument: /history and /fingerprint run without one and
  // still use it when given.
  const bool needs_arg = command.usage[0] != '\0';
  if (needs_arg && !cmd.arg) {
    print_out(command.usage);
    return;
  }
  // A missing argument arrives as an empty string. No lock is taken here, as handlers lock the
  // state themselves and confirm must run without it.
  command.run(app, editor, cmd.arg.value_or(std::string()));
}

}  // namespace qn
