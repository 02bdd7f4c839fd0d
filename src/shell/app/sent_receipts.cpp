/*
 * Pairs a map, which answers whether a message awaits its receipt and from whom, with a queue of
 * the same ids that tells which entry to forget first.
 */
#include "shell/app/sent_receipts.h"

namespace qn {

void SentReceipts::expect(const std::string& message_id, const std::string& partner_id) {
  if (message_id.empty()) return;
  // A repeated id takes the new partner but keeps its old place in the queue.
  if (!partner_of_.insert_or_assign(message_id, partner_id).second) return;  // already listed
  order_.push_back(message_id);
  // The front id may be confirmed already; erasing it then changes nothing and the loop goes on to
  // the next.
  while (partner_of_.size() > kLimit && !order_.empty()) {
    partner_of_.erase(order_.front());
    order_.pop_front();
  }
  // Confirmed ids leave order_ lazily; keep it from outgrowing the map by much.
  if (order_.size() > 2 * kLimit) {
    std::deque<std::string> live;
    for (const std::string& id : order_) {
      if (partner_of_.contains(id)) live.push_back(id);
    }
    order_.swap(live);
  }
}

std::optional<std::string> SentReceipts::confirm(const std::string& message_id,
                                                 const std::string& from_partner) {
  const auto it = partner_of_.find(message_id);
  // A receipt from the wrong partner leaves the entry, so the right one can still confirm it.
  if (it == partner_of_.end() || it->second != from_partner) return std::nullopt;
  std::string chat = std::move(it->second);
  partner_of_.erase(it);
  return chat;
}

}  // namespace qn
