/*
 * Entries come in only through add(), so the cap and the duplicate check hold for loaded entries
 * too.
 */
#include "platform/history.h"

namespace qn {

bool History::add(const std::string& entry) {
  if (!entries_.empty() && entries_.back() == entry) return false;
  entries_.push_back(entry);
  while (entries_.size() > kMaxEntries) entries_.pop_front();
  added_since_load_ = true;
  return true;
}

void History::replace(const std::vector<std::string>& entries) {
  entries_.clear();
  for (const auto& e : entries) add(e);
  // Must follow the loop, because add() sets the flag.
  added_since_load_ = false;
}

void History::clear() {
  entries_.clear();
  added_since_load_ = false;
}

}  // namespace qn
