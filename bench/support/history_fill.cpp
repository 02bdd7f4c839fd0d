/*
 * Fills an app state with a large chat history whose random parts all come from the caller's
 * generator, so within one build the same seed and the same calls give the same data. The hex
 * helper supplies keys and the digits of ids; the filler draws the user's own identity first, then
 * each chat with its messages, entry and session, and last the seen ids. Adding or moving a draw
 * changes all the data after it.
 */
#include "history_fill.h"

#include <cstdint>
#include <string_view>

#include "storage/chat_store.h"

namespace qn::bench {

std::string hex_text(std::mt19937_64& rng, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s(len, '0');
  for (char& c : s) c = digits[rng() % 16];
  return s;
}

std::string uuid_like(std::mt19937_64& rng) {
  std::string h = hex_text(rng, 32);
  // Digits 12 and 16 of the hex are skipped and the fixed '4' and 'a' stand in their places, so 30
  // of the 32 digits are random.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

// 20 to 200 characters; every fourth text mixes in Cyrillic and an emoji, and
// some carry characters that need escaping.
std::string message_text(std::mt19937_64& rng) {
  static const std::string_view words[] = {"hello", "see", "you", "at", "the", "station",
                                           "tomorrow", "ok", "\"quoted\"", "path\\to"};
  static const std::string_view wide[] = {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                          "\xd0\xb4\xd0\xb0", "\xf0\x9f\x99\x82"};
  // The target runs from 20 to 200 and is where the loop stops, so the last word may carry the
  // text past it.
  const std::size_t target = 20 + rng() % 181;
  const bool non_ascii = rng() % 4 == 0;
  std::string text;
  std::size_t chars = 0;
  while (chars < target) {
    if (!text.empty()) {
      text += ' ';
      ++chars;
    }
    if (non_ascii && rng() % 3 == 0) {
      const std::string_view w = wide[rng() % 3];
      text += w;
      // Counts characters, not bytes: the 4-byte emoji is 1, and Cyrillic takes 2 bytes a letter,
      // so the 12-byte word adds 6.
      chars += w.size() == 4 ? 1 : w.size() / 2;
    } else {
      const std::string_view w = words[rng() % 10];
      text += w;
      chars += w.size();
    }
  }
  return text;
}

void fill_history(AppState& s, std::mt19937_64& rng) {
  s.x25519_pk = hex_text(rng, 64);
  s.user_id = s.x25519_pk.substr(0, 16);
  s.display_name = "CalmCrane";
  s.x25519_sk = hex_text(rng, 64);
  s.ed25519_pk = hex_text(rng, 64);
  s.ed25519_sk = hex_text(rng, 64);
  std::int64_t now = 1'700'000'000'000;
  for (int c = 0; c < kChats; ++c) {
    const std::string pk = hex_text(rng, 64);
    const std::string key = pk.substr(0, 16);
    auto& list = s.messages[key];
    for (int m = 0; m < kMessagesPerChat; ++m) {
      // The clock is shared by all chats and moves on 1000 per message, so no two messages have
      // the same time.
      list.push_back({uuid_like(rng), message_text(rng), now += 1000, rng() % 2 == 0});
    }
    s.chats[key] = ChatEntry{"Peer " + std::to_string(c), pk, "last message preview",
                                 static_cast<std::uint32_t>(c % 5)};
    // A session record of a realistic size: keys and counters.
    const std::string session = "{\"dh_self_secret\":\"" + hex_text(rng, 64) + "\",\"dh_self_public\":\"" +
                            hex_text(rng, 64) + "\",\"dh_remote\":\"" + hex_text(rng, 64) +
                            "\",\"root_key\":\"" + hex_text(rng, 64) + "\",\"chain_send\":\"" +
                            hex_text(rng, 64) + "\",\"chain_recv\":\"" + hex_text(rng, 64) +
                            "\",\"n_send\":12,\"n_recv\":40,\"pn\":3,\"skipped\":{}}";
    s.sessions.merge_saved({{key, session}}, {key}, {{key, 12}});
  }
  for (int i = 0; i < 2000; ++i) mark_seen(s.seen_ids, uuid_like(rng));
}

}  // namespace qn::bench
