/*
 * Records an id in set and queue together and evicts from both; an empty id is never stored.
 */
#include "storage/chat_store.h"

namespace qn {

bool mark_seen(SeenIds& seen, const std::string& id) {
  if (id.empty()) return true;
  if (!seen.set.insert(id).second) return false;
  seen.queue.push_back(id);
  while (seen.queue.size() > SeenIds::kCapacity) {
    seen.set.erase(seen.queue.front());
    seen.queue.pop_front();
  }
  return true;
}

}  // namespace qn
