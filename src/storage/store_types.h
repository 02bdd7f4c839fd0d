// Records of the chat and ratchet stores kept in AppState.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/envelope_wire.h"  // PendingX3dh, kept with a partner's session record

namespace qn {

struct ChatEntry {
  std::string name;
  std::string peer_pk;
  std::string last_msg;   // first 40 characters of the last message
  std::uint32_t unread = 0;
  bool operator==(const ChatEntry&) const = default;
};

struct StoredMessage {
  std::string id;
  std::string text;
  std::int64_t timestamp = 0;  // Unix milliseconds, UTC
  bool is_outgoing = false;
  bool operator==(const StoredMessage&) const = default;
};

// Processed incoming ids: a set plus the order they were recorded in; at most
// kCapacity ids are remembered (oldest forgotten first). See mark_seen.
struct SeenIds {
  static constexpr std::size_t kCapacity = 2000;
  std::unordered_set<std::string> set;
  std::deque<std::string> queue;
};

}  // namespace qn
