// A large history to measure saves against: chats of messages of realistic
// lengths (some with characters to escape, some with Cyrillic and emoji),
// with a session record of a realistic size per chat and a list of seen ids.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "shell/app/app_state.h"

namespace qn::bench {

inline constexpr int kChats = 100;
inline constexpr int kMessagesPerChat = 1000;

std::string hex_text(std::mt19937_64& rng, std::size_t len);
std::string uuid_like(std::mt19937_64& rng);
// 20 to 200 characters.
std::string message_text(std::mt19937_64& rng);
// An identity and kChats chats of kMessagesPerChat messages each.
void fill_history(AppState& s, std::mt19937_64& rng);

}  // namespace qn::bench
