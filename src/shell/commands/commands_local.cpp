/*
 * Prints the commands that need no request to the relay: help, the chat list, history, identity,
 * settings and the invite. Most take the state lock, build the whole text in one string and print
 * it, so a listing shows one consistent state. Text that a peer, the relay or an edited file could
 * have shaped passes through the screen filter while the string is built. The formatting helpers
 * take plain values and leave locking to their callers.
 */
#include "shell/commands/commands_local.h"

#include <cstdio>
#include <mutex>

#include "build_config.h"
#include "shell/app/clock_text.h"
#include "shell/app/console_lines.h"
#include "text/screen_text.h"
#include "shell/app/text_util.h"
#include "relay_client/relay_http.h"
#include "base/utf8.h"
#include "storage/prekey_store.h"

namespace qn {

void show_help() {
  static const char* const lines[] = {
      "\nCommands:\n",
      "  /help                    — this help\n",
      "  /chats                   — list chats\n",
      "  /open <id>               — open conversation (user_id or pubkey prefix)\n",
      "  /close                   — close current conversation\n",
      "  /add <invite>            — add contact from quillnest:invite:... string\n",
      "  /delete <id>             — remove a contact (asks to confirm)\n",
      "  /rename <id> <new name>  — rename a contact\n",
      "  /invite                  — show my invite string\n",
      "  /fingerprint             — show safety number for active chat\n",
      "  /info                    — show my identity info\n",
      "  /online <id>             — check if a contact is online\n",
      "  /my_nickname <name>      — change my own display name\n",
      "  /settings                — show all settings/config values\n",
      "  /account_reset           — wipe identity and local data (asks to confirm)\n",
      "  /update                  — check for and install updates\n",
      "  /history [N]             — show messages in active chat (the last N)\n",
      "  /search <text>           — find messages (open chat, else all chats)\n",
      "  /retry                   — send again the messages not sent yet\n",
      "  /block <id>              — drop a sender's messages unread\n",
      "  /unblock <id>            — take a blocked sender back\n",
      "  /accept <id>             — accept a contact request\n",
      "  /quit, /exit             — exit\n",
      "  <text>                   — send message (when conversation open)\n",
      "  //text                   — send a message that starts with /\n\n",
  };
  for (const char* line : lines) print_out(line);
}

std::string format_chat_row(const std::string& key, const ChatEntry& chat, bool active) {
  // Key, name and preview may all come from a peer. Filtered before padding:
  // each stand-in is one character, so the columns still line up.
  std::string row = "  " + pad_right(screen_safe(key), 10) + " " +
                    pad_right(screen_safe(chat.name), 20) + " | " + screen_safe(chat.last_msg) +
                    " | " + std::to_string(chat.unread);
  // Added after the last column, so the mark does not shift the others.
  if (active) row += " ◀";
  row += "\n";
  return row;
}

void list_chats(const AppHandle& app) {
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  if (s.chats.empty()) {
    print_out("No chats yet. Use /open <user_id> to start one.\n");
    return;
  }
  std::string text = "\nChats:\n";
  // The caller's lock covers the loop: chats and active_chat are read from the same moment, so the
  // mark fits the list.
  for (const auto& [key, chat] : s.chats) text += format_chat_row(key, chat, s.active_chat == key);
  text += "\n";
  print_out(text);
}

void close_conversation(const AppHandle& app) {
  {
    std::lock_guard lock(app->mu);
    app->state.active_chat.reset();
  }
  print_out("Conversation closed.\n");
}

// The offset is the zone's distance from UTC in minutes at the time of the message; the caller
// looks it up, which keeps this function free of time zone rules.
std::string format_history_row(const StoredMessage& message, int offset_minutes) {
  // Floor division keeps times before 1970 on the clock face too.
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, so -1 / 60000 is 0; the correction takes one off when there
    // is a remainder and the signs differ, giving -1.
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
  };
  // For a positive b the result lies between 0 and b - 1, also when a is negative.
  auto floor_mod = [&](std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; };
  // Shifted in minutes, so that no timestamp a peer sent can overflow.
  const std::int64_t minutes = floor_div(message.timestamp, 60'000) + offset_minutes;
  // Timestamp -1 with offset 0 gives minute -1: the hour is floor_mod(-1, 24) = 23 and the minute
  // floor_mod(-1, 60) = 59, so the clock reads 23:59.
  const auto hh = floor_mod(floor_div(minutes, 60), 24);
  const auto mm = floor_mod(minutes, 60);
  // Room for "HH:MM" and its end mark; the modulo steps above keep both numbers to two digits.
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(hh), static_cast<int>(mm));
  return std::string("  ") + (message.is_outgoing ? "→" : "←") + " [" + clock + "] " +
         screen_safe_lines(message.text) + "\n";
}

void print_history(const std::vector<StoredMessage>& messages, std::size_t last,
                   TimeZoneChoice zone, const Outbox* outbox) {
  // The comparison comes before the subtraction because the sizes are unsigned. With 10 messages
  // and last = 3, from is 7; with last = 20 it is 0 and all are shown.
  const std::size_t from = messages.size() > last ? messages.size() - last : 0;
  std::string text = "\nMessage history:\n";
  if (from > 0) {
    text += "  … " + std::to_string(from) + " earlier (/history " +
            std::to_string(messages.size()) + " shows all)\n";
  }
  // The clock alone repeats every day: a line with the date stands wherever
  // the day changes.
  std::string day;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const StoredMessage& m = messages[i];
    // Asked for each message's own time, since the local offset can change during the year. The
    // date and the clock use the same offset and so agree around midnight.
    const int offset = zone_offset_minutes(m.timestamp, zone);
    const std::string date = date_text(civil_time(m.timestamp, offset));
    if (date != day) text += "  ── " + date + " ──\n";
    day = date;
    std::string row = format_history_row(m, offset);
    // Incoming messages have no mark, and neither do outgoing ones whose record the outbox has
    // already forgotten.
    const OutboxRecord* sent = outbox != nullptr && m.is_outgoing ? outbox->find(m.id) : nullptr;
    // The row ends in a line feed, so the mark goes in one place before the end to stay on the
    // same line.
    if (sent != nullptr) {
      // The reason may quote the relay.
      row.insert(row.size() - 1, "  " + screen_safe(delivery_mark(*sent)));
    }
    text += row;
  }
  text += "\n";
  print_out(text);
}

std::optional<std::size_t> parse_count(const std::string& text) {
  // At most nine digits: 999999999 fits even a 32-bit size, so the sum below cannot overflow.
  // Leading zeros count as digits, and "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    // Signs and blanks are refused here too, so "-5" and "+5" are no counts.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

void show_history(const AppHandle& app, const std::string& arg) {
  // The largest possible size stands for "all": no list is longer, so print_history() starts at 0.
  std::size_t last = static_cast<std::size_t>(-1);
  if (!arg.empty()) {
    // Checked before the lock and the open chat, so a bad number gets the usage line even when no
    // conversation is open.
    const std::optional<std::size_t> n = parse_count(arg);
    if (!n) {
      print_out("Usage: /history [number of latest messages]\n");
      return;
    }
    last = *n;
  }
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  if (!s.active_chat) {
    print_out("No active conversation. Use /open first.\n");
    return;
  }
  const auto it = s.messages.find(*s.active_chat);
  if (it == s.messages.end() || it->second.empty()) {
    print_out("No messages yet.\n");
    return;
  }
  // The messages and the outbox are passed by reference, not copied, so the lock must stay held
  // until this returns.
  print_history(it->second, last, s.prefs.zone, &s.outbox);
}

void show_info(const AppHandle& app) {
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  std::string text = "\nMy identity:\n";
  // The identity fields are read from state.json, which may have been edited.
  text += "  User ID:     " + screen_safe(s.user_id) + "\n";
  text += "  Name:        " + screen_safe(s.display_name) + "\n";
  text += "  X25519 pk:   " + screen_safe(utf8_prefix(s.x25519_pk, 16)) + "...\n";
  text += "  Ed25519 pk:  " + screen_safe(utf8_prefix(s.ed25519_pk, 16)) + "...\n";
  text += std::string("  Connected:   ") + (s.push_connected ? "yes" : "no") + "\n";
  text += "  Chats:       " + std::to_string(s.chats.size()) + "\n";
  text += "\n";
  print_out(text);
}

void show_settings(const AppHandle& app) {
  // The key store is read without the lock: it is not part of AppState.
  // Number of one-time pre-keys still published.
  const std::size_t otks = one_time_pre_key_publics(app->data).size();
  const std::string dir = app->data.path().string();
  const std::string& host = app->relay_settings.host;
  const bool tls = app->relay_settings.tls;

  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  std::uint64_t unread = 0;
  // Summed in 64 bits over all chats, the open one included.
  for (const auto& [key, chat] : s.chats) unread += chat.unread;
  std::string text = "\nSettings:\n";
  text += "  User ID:       " + screen_safe(s.user_id) + "\n";
  text += "  Display name:  " + screen_safe(s.display_name) + "\n";
  text += "  Data dir:      " + screen_safe(dir) + "\n";
  text += "  Relay host:    " + screen_safe(host) + "\n";
  text += std::string("  TLS:           ") + (tls ? "on" : "off") + "\n";
  text += std::string("  Connected:     ") + (s.push_connected ? "yes" : "no") + "\n";
  text += "  Chats:         " + std::to_string(s.chats.size()) + "\n";
  text += "  Unread total:  " + std::to_string(unread) + "\n";
  text += "  OTKs left:     " + std::to_string(otks) + "\n";
  text += std::string("  CLI version:   ") + CLIENT_VERSION + "\n";
  text += "\n";
  // The host and TLS rows above show what the relay connection was given; this part shows the
  // configured values and where each came from.
  text += settings_origins(app->settings);
  print_out(text);
}

std::string settings_origins(const UserSettings& u) {
  const std::string file = u.file ? u.file->string() : std::string("(no configuration folder)");
  // "(none)" also follows the path of a file that exists but was refused for its size or encoding,
  // since file_read is false then.
  std::string text = "Settings file: " + screen_safe(file) + (u.file_read ? "\n" : " (none)\n");
  // Appends to text by reference, so the order of the calls below is the order on screen. A value
  // longer than 24 characters is kept whole and pushes its origin to the right.
  auto row = [&text](const char* key, const std::string& value, SettingOrigin origin) {
    text += "  " + pad_right(key, 11) + " " + pad_right(screen_safe(value), 24) + " (" +
            origin_name(origin) + ")\n";
  };
  auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
  row("relay_host", u.relay_host.value, u.relay_host.origin);
  row("tls", on_off(u.tls.value), u.tls.origin);
  row("quiet", on_off(u.quiet.value), u.quiet.origin);
  row("bell", on_off(u.bell.value), u.bell.origin);
  row("requests", on_off(u.requests.value), u.requests.origin);
  row("time", u.time.value == TimeZoneChoice::Local ? "local" : "utc", u.time.origin);
  return text + "\n";
}

// Reads the state without locking, so the caller must hold the lock. The string is returned
// unfiltered; show_invite() filters it for the screen.
std::string invite_string(const AppState& s) {
  return "quillnest:invite:" + s.user_id + ":" + s.x25519_pk + ":" + s.display_name;
}

void show_invite(const AppHandle& app) {
  std::lock_guard lock(app->mu);
  const std::string invite = invite_string(app->state);
  print_out("\nYour invite string (share with contacts):\n");
  print_out("  " + screen_safe(invite) + "\n\n");
}

}  // namespace qn
