#include "storage/messages_writer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/utf8.h"
#include "storage/json_text.h"

namespace qn {
namespace {

// Appends `text` as a JSON string exactly as the JSON library writes it,
// without building a JSON value per message. Text that is not valid UTF-8 goes
// through the library, which replaces the bad bytes.
void append_text(std::string& out, const std::string& text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    out += dump_json(nlohmann::json(text));
  }
}

// {"id":…,"is_outgoing":…,"text":…,"timestamp":…}: the members in byte order.
void append_message(std::string& out, const StoredMessage& m) {
  out += "{\"id\":";
  append_text(out, m.id);
  out += m.is_outgoing ? ",\"is_outgoing\":true,\"text\":" : ",\"is_outgoing\":false,\"text\":";
  append_text(out, m.text);
  out += ",\"timestamp\":";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, m.timestamp).ptr;
  out.append(digits, end);
  out += '}';
}

}  // namespace

bool MessagesWriter::still_valid(const ChatCache& cache, const std::vector<StoredMessage>& list) {
  if (cache.count == 0) return true;
  if (list.size() < cache.count) return false;
  return list.front().id == cache.first_id && list[cache.count - 1] == cache.last;
}

void MessagesWriter::append(ChatCache& cache, const std::vector<StoredMessage>& list) {
  if (cache.count == 0 && list.size() > 1) {
    // Serialising a whole list: size the buffer once instead of growing it
    // step by step through the history.
    std::size_t estimate = 1;
    for (const StoredMessage& m : list) estimate += m.id.size() + m.text.size() + 72;
    cache.body.reserve(estimate);
  }
  for (std::size_t i = cache.count; i < list.size(); ++i) {
    if (i > 0) cache.body += ',';
    append_message(cache.body, list[i]);
  }
  if (cache.count == 0 && !list.empty()) cache.first_id = list.front().id;
  if (!list.empty()) cache.last = list.back();
  cache.count = list.size();
}

std::vector<std::string_view> MessagesWriter::update(const Messages& messages) {
  static constexpr std::string_view kOpen = "{";
  static constexpr std::string_view kComma = ",";
  static constexpr std::string_view kCloseArray = "]";
  static constexpr std::string_view kClose = "}";

  // Both maps are ordered the same way, so walk them together: cache entries
  // of chats that no longer exist are dropped on the way.
  auto cached = chats_.begin();
  std::vector<std::string_view> pieces;
  pieces.reserve(messages.size() * 4 + 2);
  pieces.push_back(kOpen);
  for (const auto& [key, list] : messages) {
    while (cached != chats_.end() && cached->first < key) {
      cached = chats_.erase(cached);
      changed_ = true;
    }
    if (cached == chats_.end() || cached->first != key) {
      changed_ = true;
      cached = chats_.emplace_hint(cached, key, ChatCache{});
      cached->second.key_prefix = dump_json(nlohmann::json(key)) + ':';
      cached->second.body = "[";
    }
    ChatCache& cache = cached->second;
    if (!still_valid(cache, list)) {
      cache.body = "[";
      cache.count = 0;
      changed_ = true;
    }
    if (list.size() > cache.count) changed_ = true;
    append(cache, list);

    if (pieces.size() > 1) pieces.push_back(kComma);
    pieces.push_back(cache.key_prefix);
    pieces.push_back(cache.body);
    pieces.push_back(kCloseArray);
    ++cached;
  }
  if (cached != chats_.end()) changed_ = true;
  chats_.erase(cached, chats_.end());
  pieces.push_back(kClose);
  return pieces;
}

void MessagesWriter::forget() {
  chats_.clear();
  changed_ = true;
}

void MessagesWriter::forget_chat(const std::string& key) {
  chats_.erase(key);
  changed_ = true;
}

}  // namespace qn
