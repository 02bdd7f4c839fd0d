// Builds the text of "messages.json" without re-serialising unchanged chats.
//
// Every save rewrites the whole history, so serialising it from scratch each
// time would cost as much as the history is long. Message lists only ever grow
// at the end, so the serialised array of a chat stays valid as long as the
// list still starts with the same messages: the cache keeps, per chat, the
// count, first and last message it covered, and only what was appended since
// is serialised. A list that was replaced or shortened (/delete, a reload)
// fails the check and is serialised again in full; a list changed in the
// middle is named to forget_chat.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store_types.h"

namespace qn {

class MessagesWriter {
 public:
  using Messages = std::map<std::string, std::vector<StoredMessage>>;

  // Brings the cache up to date with `messages` and returns the document as
  // consecutive pieces. The pieces point into the cache and stay valid until
  // the next call to update() or forget().
  std::vector<std::string_view> update(const Messages& messages);

  // Whether a document update() returned differs from the one last marked
  // written (true until one is): a save leaves an unchanged history alone.
  bool changed() const { return changed_; }
  void mark_written() { changed_ = false; }

  // Drops everything cached, e.g. after the lists were replaced wholesale.
  void forget();
  // Drops what is cached for one chat whose list changed other than at its
  // end (an entry replaced, inserted or taken out).
  void forget_chat(const std::string& key);

 private:
  struct ChatCache {
    std::string key_prefix;       // the escaped key followed by ':'
    std::string body;             // '[' and the serialised elements, no closing ']'
    std::size_t count = 0;        // messages covered by body
    std::string first_id;
    StoredMessage last;           // the last message covered, compared in full
  };

  static bool still_valid(const ChatCache& cache, const std::vector<StoredMessage>& list);
  static void append(ChatCache& cache, const std::vector<StoredMessage>& list);

  std::map<std::string, ChatCache> chats_;
  bool changed_ = true;
};

}  // namespace qn
