// The state of every message this client sent, in the order they were sealed:
// the sealed envelopes the relay has not taken yet (posted again, in order,
// until it does) and what became of the others. Saved as outbox.json with
// the other stores. Caller holds the AppState lock for every call.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/outbox_documents.h"

namespace qn {

class Outbox {
 public:
  // Settled records (taken by the relay, or refused) beyond this many are
  // forgotten, oldest first: their marks go, the messages stay. Unsent ones
  // are never dropped.
  static constexpr std::size_t kSettledLimit = 5000;

  void add(OutboxRecord record);
  OutboxRecord* find(const std::string& id);
  const OutboxRecord* find(const std::string& id) const;
  // The ids of the records to post, oldest first: every unsent one, and the
  // refused ones too when `with_refused` (the user asked for a retry).
  std::vector<std::string> to_post(bool with_refused) const;
  std::size_t unsent_count() const;

  // Records read from outbox.json; those already known keep their state here.
  void merge_saved(std::vector<OutboxRecord> saved);
  const std::vector<OutboxRecord>& records() const { return records_; }

 private:
  void trim();
  void reindex();

  std::vector<OutboxRecord> records_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The mark /history shows after an outgoing message: "✓" delivered, "…"
// waiting, "↻" sent again, "✗ not sent: {reason}".
std::string delivery_mark(const OutboxRecord& record);

}  // namespace qn
