/*
 * Changes the lists of blocked senders and waiting requests, and prints what came of it. The three
 * operations share apply(), which resolves the typed word, changes the lists under the lock and
 * saves them after letting go of it. Its RuleOutcome carries the resolved id, or the reason none
 * was found, back to the command. The commands first pass that to report_miss() and then word the
 * success line with who(), which takes the lock again for itself.
 */
#include "shell/commands/blocking.h"

#include <mutex>
#include <set>

#include "base/user_id.h"
#include "shell/app/chat_address.h"
#include "shell/app/console_lines.h"
#include "shell/app/contact_rules.h"
#include "text/screen_text.h"

namespace qn {

namespace {

// Selects the change apply() makes, and also how far it looks for the sender: Accept searches the
// chats alone.
enum class Rule { Block, Unblock, Accept };

// Resolves `typed` and applies the rule under one hold of the lock.
RuleOutcome apply(const AppHandle& app, const std::string& typed, Rule rule) {
  RuleOutcome out;
  {
    // Held from the lookup to the change, so the chat that was resolved cannot vanish or be
    // renamed in between.
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    ChatAddress address = resolve_chat(s.chats, typed);
    if (address.kind == ChatAddress::Kind::NotFound && rule != Rule::Accept) {
      // A blocked sender may have no chat any more: their id or its prefix
      // still names them.
      std::map<std::string, ChatEntry> blocked;
      // resolve_chat() works on a map of chats, so the blocked ids are put into a temporary one
      // with empty entries. A prefix shared by several blocked ids can then come out as ambiguous,
      // like one shared by several chats.
      for (const std::string& id : s.blocked) blocked.emplace(id, ChatEntry{});
      address = resolve_chat(blocked, typed);
      // Blocking alone may name someone unknown so far, and then takes a full user id, not a
      // prefix. Unblocking an id that is on neither list stays NotFound.
      if (address.kind == ChatAddress::Kind::NotFound && rule == Rule::Block && is_user_id(typed)) {
        address.kind = ChatAddress::Kind::Found;
        address.chat_id = typed;
      }
    }
    switch (address.kind) {
      case ChatAddress::Kind::NotFound:
        out.change = RuleChange::NoSuchChat;
        out.chat_id = typed;
        return out;
      case ChatAddress::Kind::Ambiguous:
        out.change = RuleChange::Ambiguous;
        out.listing = ambiguity_lines(typed, address.candidates);
        return out;
      case ChatAddress::Kind::Found:
        break;
    }
    out.chat_id = address.chat_id;
    bool changed = false;
    switch (rule) {
      case Rule::Block:
        // Both lists are touched, and either change counts. The erase stands to the left of || so
        // that it runs even when the insert already changed something: a sender who is newly
        // blocked with a request waiting loses the request too.
        changed = s.blocked.insert(out.chat_id).second;
        // A refused request needs no answer either.
        changed = s.requests.erase(out.chat_id) > 0 || changed;
        break;
      case Rule::Unblock:
        changed = s.blocked.erase(out.chat_id) > 0;
        break;
      case Rule::Accept:
        changed = s.requests.erase(out.chat_id) > 0;
        break;
    }
    // Already means the lists were as asked before the call; nothing is written to disk then.
    out.change = changed ? RuleChange::Done : RuleChange::Already;
  }
  if (out.change == RuleChange::Done) (void)save_contact_rules(*app);  // reported by the save
  return out;
}

// The shown name of a chat, with its id, or the id alone.
std::string who(const AppHandle& app, const std::string& chat_id) {
  std::lock_guard lock(app->mu);
  const auto chat = app->state.chats.find(chat_id);
  // A chat named after its own id is shown once, not as "id (id)".
  if (chat == app->state.chats.end() || chat->second.name == chat_id) return screen_safe(chat_id);
  return screen_safe(chat->second.name) + " (" + screen_safe(chat_id) + ")";
}

// The lines every rule command prints when the word named nothing usable.
bool report_miss(const RuleOutcome& out) {
  // True means the miss has been printed and the command must stop; for Done and Already the
  // caller words its own line.
  switch (out.change) {
    case RuleChange::NoSuchChat:
      print_out("No chat with id " + screen_safe(out.chat_id) + "\n");
      return true;
    case RuleChange::Ambiguous:
      print_out(out.listing);
      return true;
    case RuleChange::Done:
    case RuleChange::Already:
      break;
  }
  return false;
}

}  // namespace

RuleOutcome block_sender(const AppHandle& app, const std::string& typed) {
  return apply(app, typed, Rule::Block);
}

RuleOutcome unblock_sender(const AppHandle& app, const std::string& typed) {
  return apply(app, typed, Rule::Unblock);
}

RuleOutcome accept_request(const AppHandle& app, const std::string& typed) {
  return apply(app, typed, Rule::Accept);
}

// Takes an exact chat id, so nothing is resolved here. The erase result decides whether to save,
// which spares a write each time a chat without a waiting request is opened.
void accept_if_requested(const AppHandle& app, const std::string& chat_id) {
  bool changed = false;
  {
    std::lock_guard lock(app->mu);
    changed = app->state.requests.erase(chat_id) > 0;
  }
  if (changed) (void)save_contact_rules(*app);  // a failure is reported by the save
}

void block_command(const AppHandle& app, const std::string& typed) {
  const RuleOutcome out = block_sender(app, typed);
  if (report_miss(out)) return;
  const std::string shown = who(app, out.chat_id);
  print_out(out.change == RuleChange::Done
                ? "Blocked " + shown + ": their messages are dropped unread. /unblock " +
                      screen_safe(short_id(out.chat_id)) + " takes it back.\n"
                : shown + " is blocked already.\n");
}

void unblock_command(const AppHandle& app, const std::string& typed) {
  const RuleOutcome out = unblock_sender(app, typed);
  if (report_miss(out)) return;
  const std::string shown = who(app, out.chat_id);
  print_out(out.change == RuleChange::Done ? "Unblocked " + shown + ".\n"
                                           : shown + " is not blocked.\n");
}

void accept_command(const AppHandle& app, const std::string& typed) {
  const RuleOutcome out = accept_request(app, typed);
  if (report_miss(out)) return;
  const std::string shown = who(app, out.chat_id);
  print_out(out.change == RuleChange::Done
                ? "Accepted " + shown + ". /open " + screen_safe(short_id(out.chat_id)) +
                      " shows what they wrote.\n"
                : shown + " has no request waiting.\n");
}

}  // namespace qn
