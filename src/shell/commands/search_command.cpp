/*
 * Searches the stored messages for a text, ignoring case, and prints the hits as one report. With
 * a chat open only that chat is searched, otherwise each chat is, and the lines then also name
 * theirs. search_report only reads the state and relies on the caller's lock, which
 * search_messages holds until the report is printed.
 */
#include "shell/commands/search_command.h"

#include <mutex>

#include "shell/app/chat_address.h"
#include "shell/app/clock_text.h"
#include "shell/app/console_lines.h"
#include "shell/app/text_util.h"
#include "text/screen_text.h"

namespace qn {

namespace {

// More hits than a screen holds are not read; the newest are shown.
constexpr std::size_t kMaxHits = 50;

std::string hit_line(const AppState& s, const std::string& chat_id, const StoredMessage& m,
                     bool with_chat) {
  const CivilTime at = civil_time(m.timestamp, zone_offset_minutes(m.timestamp, s.prefs.zone));
  std::string line = std::string("  ") + (m.is_outgoing ? "→" : "←") + " [" + date_text(at) + " " +
                     clock_text(at) + "] ";
  if (with_chat) {
    // Messages can be stored under an id that has no chat entry; the id then stands in for the
    // name.
    const auto chat = s.chats.find(chat_id);
    line += screen_safe(chat != s.chats.end() ? chat->second.name : chat_id) + " (" +
            screen_safe(short_id(chat_id)) + "): ";
  }
  return line + screen_safe_lines(m.text) + "\n";
}

}  // namespace

std::string search_report(const AppState& s, const std::string& text) {
  const std::string needle = to_lower_utf8(text);
  const bool all = !s.active_chat;
  std::vector<std::string> hits;
  for (const auto& [chat_id, list] : s.messages) {
    if (!all && chat_id != *s.active_chat) continue;
    for (const StoredMessage& m : list) {
      // Both sides are lower-cased, so "Hello" finds "hello"; the original text is what gets
      // shown. An empty needle would match each message.
      if (to_lower_utf8(m.text).find(needle) != std::string::npos) {
        hits.push_back(hit_line(s, chat_id, m, all));
      }
    }
  }
  const std::string where = all ? "in all chats" : "in this chat";
  if (hits.empty()) return "No messages " + where + " contain '" + screen_safe(text) + "'.\n";
  std::string report = "\n" + std::to_string(hits.size()) + " found " + where + ":\n";
  std::size_t from = 0;
  if (hits.size() > kMaxHits) {
    // With 73 hits, from is 23: the first 23 are counted as not shown and the last 50 are printed.
    from = hits.size() - kMaxHits;
    report += "  … " + std::to_string(from) + " more not shown\n";
  }
  for (std::size_t i = from; i < hits.size(); ++i) report += hits[i];
  return report + "\n";
}

void search_messages(const AppHandle& app, const std::string& text) {
  std::lock_guard lock(app->mu);
  print_out(search_report(app->state, text));
}

}  // namespace qn
