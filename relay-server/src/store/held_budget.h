// Shares and budgets of held messages. Posting is open to anyone, so without
// them one stranger could fill anyone's queue (every place, every byte, for the
// whole lifetime of a message) and one address the relay's disk. Each sender
// and each posting address gets a bounded share of a recipient's places and
// bytes; senders the recipient has never acknowledged (strangers) share a part
// of them together, so its contacts keep room while strangers flood; and the
// bytes held for one posting address and for everyone are bounded.
//
// The accounts live in memory: filled from storage at start (addresses are not
// stored, so messages held before the start count under no address), kept by
// the posting and acknowledging paths, trimmed by the expiry sweep, and read
// again from storage where other nodes change it too. Contacts are learnt from
// acknowledgements since the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "store/storage.h"

namespace qn::relay {

struct BudgetLimits {
  std::size_t recipient_places = 10'000;            // --max-held-messages
  std::uint64_t recipient_bytes = 256ull << 20;      // --max-held-bytes-per-recipient
  unsigned sender_share_percent = 25;                // --sender-share
  unsigned stranger_share_percent = 50;              // --stranger-share
  std::uint64_t address_bytes = 1ull << 30;          // --max-held-bytes-per-address
  std::uint64_t total_bytes = 16ull << 30;           // --max-held-bytes
};

// A refused posting: the status (429 over a share, 507 over a storage budget)
// and the reason given in the answer.
struct BudgetRefusal {
  int status = 429;
  std::string reason;
};

class HeldBudget {
 public:
  explicit HeldBudget(BudgetLimits limits) : limits_(limits) {}

  // Takes room for a posting before it is committed, or says why not.
  // Room taken is given back by `release` or kept by `confirm`. A message id
  // the recipient holds already (or is being stored) needs no room: the post
  // is a repeat, stored once, and answered as a success (ticket kNoRoom).
  using Ticket = std::uint64_t;
  static constexpr Ticket kNoRoom = 0;
  std::variant<Ticket, BudgetRefusal> reserve(const std::string& recipient,
                                              const std::string& message_id,
                                              const std::string& sender_id,
                                              const std::string& address, std::uint64_t bytes,
                                              std::int64_t stored_ms);
  void confirm(Ticket ticket, std::int64_t seq);  // stored as the recipient's number `seq`
  void release(Ticket ticket);                    // not stored (refused, duplicate, failed)

  // The recipient acknowledged a message of `sender_id`: it is gone, and the
  // sender is one of the recipient's contacts from now on.
  void acknowledged(std::int64_t seq, const std::string& recipient, const std::string& sender_id);

  // Forgets messages stored before `not_before_ms` (the storage dropped them).
  void expire(std::int64_t not_before_ms);

  // Replaces the accounts with what storage holds (`scan` calls its argument
  // once per held message), keeping the addresses of messages already known.
  void reload(const std::function<void(const std::function<void(const HeldSize&)>&)>& scan);

  bool is_contact(const std::string& recipient, const std::string& sender_id) const;

 private:
  struct Totals {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  struct Entry {
    std::string recipient;
    std::string message_id;
    std::string sender_id;
    std::string address;  // empty: unknown (held before the start)
    std::uint64_t bytes = 0;
    std::int64_t stored_ms = 0;
    bool stranger = false;
  };
  struct Recipient {
    Totals all;
    Totals strangers;
    std::unordered_map<std::string, Totals> by_sender;
    std::unordered_map<std::string, Totals> by_address;
  };

  void add_locked(const Entry& e, int sign);
  void forget_id_locked(const Entry& e);
  static std::string id_key(const Entry& e) { return e.recipient + '\n' + e.message_id; }
  bool is_contact_locked(const std::string& recipient, const std::string& sender_id) const;

  // A held message's number counts within its recipient's queue (a cluster
  // numbers each recipient on its own), so the recipient is part of the key.
  using HeldKey = std::pair<std::string, std::int64_t>;  // recipient, number
  using AgeKey = std::tuple<std::int64_t, std::string, std::int64_t>;  // stored_ms, recipient, number
  void put_held_locked(HeldKey key, Entry e);
  void drop_held_locked(std::map<HeldKey, Entry>::iterator it);

  const BudgetLimits limits_;
  mutable std::mutex mu_;
  std::map<HeldKey, Entry> held_;
  std::set<AgeKey> by_age_;                          // the same messages, oldest first
  std::unordered_map<Ticket, Entry> pending_;        // reserved, not yet committed
  std::unordered_set<std::string> ids_;              // id_key of everything above
  Ticket next_ticket_ = 0;
  std::unordered_map<std::string, Recipient> recipients_;
  std::unordered_map<std::string, std::uint64_t> address_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::unordered_map<std::string, std::unordered_set<std::string>> contacts_;
};

}  // namespace qn::relay
