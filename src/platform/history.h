// The editor's in-memory command history: the newest entries up to a fixed
// cap, never the same entry twice in a row, and a note of whether anything was
// added since it was last loaded or cleared (only then is the file rewritten).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace qn {

class History {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Appends `entry` unless it equals the newest entry. Drops the oldest entry
  // when the cap is exceeded. Returns whether the entry was appended.
  bool add(const std::string& entry);

  // Replaces everything with `entries` (oldest first), keeping the newest ones
  // under the cap and collapsing adjacent duplicates; the result counts as
  // freshly loaded, so nothing is pending for the file.
  void replace(const std::vector<std::string>& entries);

  void clear();

  const std::deque<std::string>& entries() const { return entries_; }
  bool added_since_load() const { return added_since_load_; }

 private:
  std::deque<std::string> entries_;
  bool added_since_load_ = false;
};

}  // namespace qn
