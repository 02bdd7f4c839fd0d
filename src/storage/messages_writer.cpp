#include "storage/messages_writer.h"

#include <nlohmann/json.hpp>

#include "storage/chat_documents.h"
#include "storage/json_text.h"

namespace qn {

bool MessagesWriter::still_valid(const ChatCache& cache, const std::vector<StoredMessage>& list) {
  if (cache.count == 0) return true;
  if (list.size() < cache.count) return false;
  return list.front().id == cache.first_id && list[cache.count - 1] == cache.last;
}

void MessagesWriter::append(ChatCache& cache, const std::vector<StoredMessage>& list) {
  for (std::size_t i = cache.count; i < list.size(); ++i) {
    if (i > 0) cache.body += ',';
    cache.body += dump_json(message_to_json(list[i]));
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
    while (cached != chats_.end() && cached->first < key) cached = chats_.erase(cached);
    if (cached == chats_.end() || cached->first != key) {
      cached = chats_.emplace_hint(cached, key, ChatCache{});
      cached->second.key_prefix = dump_json(nlohmann::json(key)) + ':';
      cached->second.body = "[";
    }
    ChatCache& cache = cached->second;
    if (!still_valid(cache, list)) {
      cache.body = "[";
      cache.count = 0;
    }
    append(cache, list);

    if (pieces.size() > 1) pieces.push_back(kComma);
    pieces.push_back(cache.key_prefix);
    pieces.push_back(cache.body);
    pieces.push_back(kCloseArray);
    ++cached;
  }
  chats_.erase(cached, chats_.end());
  pieces.push_back(kClose);
  return pieces;
}

void MessagesWriter::forget() { chats_.clear(); }

}  // namespace qn
