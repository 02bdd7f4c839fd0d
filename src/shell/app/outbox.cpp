/*
 * Keeps the records in one vector in the order they were added, with a map from message id to
 * position in that vector. A new id goes to the end, so known positions stay right until trim() or
 * merge_saved() rebuilds the vector and reindex() renumbers the map. A pointer from find() points
 * into the vector, so it must not be kept across a call that adds or merges records.
 */
#include "shell/app/outbox.h"

#include <algorithm>

namespace qn {

void Outbox::add(OutboxRecord record) {
  // A known id is overwritten where it stands, so a change of state does not move the message in
  // the posting order.
  if (OutboxRecord* known = find(record.id)) {
    *known = std::move(record);
    return;
  }
  index_[record.id] = records_.size();
  records_.push_back(std::move(record));
  trim();
}

OutboxRecord* Outbox::find(const std::string& id) {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

const OutboxRecord* Outbox::find(const std::string& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

std::vector<std::string> Outbox::to_post(bool with_refused) const {
  std::vector<std::string> ids;
  for (const OutboxRecord& r : records_) {
    const bool wanted =
        r.state == Delivery::Unsent || (with_refused && r.state == Delivery::Refused);
    // Without an envelope there is nothing to post, so such a record is passed over even when
    // unsent.
    if (wanted && r.envelope) ids.push_back(r.id);
  }
  return ids;
}

std::size_t Outbox::unsent_count() const {
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [](const auto& r) {
    return r.state == Delivery::Unsent;
  }));
}

void Outbox::merge_saved(std::vector<OutboxRecord> saved) {
  std::vector<OutboxRecord> merged;
  merged.reserve(saved.size() + records_.size());
  // index_ still describes the records in memory here, so it tells which saved ones are new. Saved
  // [a, b] and memory [b, c] give [a, b, c], with b as memory had it.
  for (OutboxRecord& r : saved) {
    if (!index_.contains(r.id)) merged.push_back(std::move(r));
  }
  for (OutboxRecord& r : records_) merged.push_back(std::move(r));
  records_ = std::move(merged);
  reindex();
  trim();
}

void Outbox::trim() {
  std::size_t settled = records_.size() - unsent_count();
  if (settled <= kSettledLimit) return;
  std::vector<OutboxRecord> kept;
  kept.reserve(records_.size());
  for (OutboxRecord& r : records_) {
    // With 5003 records, 2 of them unsent, settled starts at 5001: the first settled record is
    // dropped, and the rest are kept in order.
    if (settled > kSettledLimit && r.state != Delivery::Unsent) {
      --settled;
      continue;
    }
    kept.push_back(std::move(r));
  }
  records_ = std::move(kept);
  reindex();
}

void Outbox::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) index_[records_[i].id] = i;
}

std::string delivery_mark(const OutboxRecord& record) {
  switch (record.state) {
    case Delivery::Delivered: return "✓";
    case Delivery::Waiting: return "…";
    case Delivery::Resent: return "↻";
    case Delivery::Unsent:
      // An unsent record without a reason looks like a waiting one; the failure mark needs a
      // reason to show.
      return record.reason.empty() ? "…" : "✗ not sent: " + record.reason;
    case Delivery::Refused: return "✗ not sent: " + record.reason;
  }
  return "";
}

}  // namespace qn
