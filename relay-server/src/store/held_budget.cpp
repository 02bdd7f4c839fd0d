/*
 * Keeps running counts and byte sums of held messages per recipient, sender and posting address,
 * and refuses a posting that would pass a limit. reserve charges the posting at once and parks it
 * in pending_ under a ticket; confirm then moves it to held_, or release takes the charge back.
 * Acknowledgement and expiry uncharge held messages, and reload rebuilds the sums from a scan. The
 * sums must match held_ and pending_ together; one mutex guards them all, and the _locked methods
 * expect it to be held.
 */
#include "store/held_budget.h"

#include <algorithm>

namespace qn::relay {
namespace {

// Contacts remembered per recipient: enough for anyone's address book, and a
// bound on what a recipient acknowledging forged senders can make us keep.
constexpr std::size_t kMaxContactsPerRecipient = 4096;

// `percent` of `whole`, at least one (a share of nothing would refuse everyone).
std::uint64_t share(std::uint64_t whole, unsigned percent) {
  // Dividing first avoids overflow without losing precision: 25 percent of 10,050 is 100 * 25 + 50
  // * 25 / 100 = 2,512.
  return std::max<std::uint64_t>(1, whole / 100 * percent + whole % 100 * percent / 100);
}

bool over(std::size_t count, std::uint64_t bytes, std::size_t max_count, std::uint64_t max_bytes,
          std::uint64_t more) {
  // Counts the new message in, so landing exactly on a limit is allowed: with 2,500 places, 2,499
  // held passes and 2,500 does not.
  return count + 1 > max_count || bytes + more > max_bytes;
}

}  // namespace

bool HeldBudget::is_contact_locked(const std::string& recipient,
                                   const std::string& sender_id) const {
  auto it = contacts_.find(recipient);
  return it != contacts_.end() && it->second.count(sender_id) != 0;
}

bool HeldBudget::is_contact(const std::string& recipient, const std::string& sender_id) const {
  std::lock_guard lock(mu_);
  return is_contact_locked(recipient, sender_id);
}

void HeldBudget::forget_id_locked(const Entry& e) { ids_.erase(id_key(e)); }

// Charges (+1) or uncharges (-1) an entry in every sum it belongs to. Both calls must see the same
// bytes, address and stranger mark, or the unsigned sums drift or wrap. Accounts that reach zero
// are erased, so the maps do not grow with every sender ever seen.
void HeldBudget::add_locked(const Entry& e, int sign) {
  auto apply = [&](Totals& t) {
    if (sign > 0) {
      ++t.count;
      t.bytes += e.bytes;
    } else {
      --t.count;
      t.bytes -= e.bytes;
    }
  };
  Recipient& r = recipients_[e.recipient];
  apply(r.all);
  if (e.stranger) apply(r.strangers);
  Totals& by_sender = r.by_sender[e.sender_id];
  apply(by_sender);
  if (by_sender.count == 0) r.by_sender.erase(e.sender_id);
  if (!e.address.empty()) {
    Totals& by_address = r.by_address[e.address];
    apply(by_address);
    if (by_address.count == 0) r.by_address.erase(e.address);
    std::uint64_t& held = address_bytes_[e.address];
    held = sign > 0 ? held + e.bytes : held - e.bytes;
    if (held == 0) address_bytes_.erase(e.address);
  }
  // Comes after the last use of `r`, which this erase destroys.
  if (r.all.count == 0) recipients_.erase(e.recipient);
  total_bytes_ = sign > 0 ? total_bytes_ + e.bytes : total_bytes_ - e.bytes;
}

std::variant<HeldBudget::Ticket, BudgetRefusal> HeldBudget::reserve(
    const std::string& recipient, const std::string& message_id, const std::string& sender_id,
    const std::string& address, std::uint64_t bytes, std::int64_t stored_ms) {
  std::lock_guard lock(mu_);
  // Tested before any limit, so a repeat succeeds even when the queue is full. Tickets start at 1,
  // so confirm and release find nothing under kNoRoom and leave the first posting's charge alone.
  if (ids_.count(recipient + '\n' + message_id) != 0) return kNoRoom;
  if (total_bytes_ + bytes > limits_.total_bytes) {
    return BudgetRefusal{507, "the relay's storage for held messages is full"};
  }
  if (!address.empty()) {
    auto it = address_bytes_.find(address);
    if ((it == address_bytes_.end() ? 0 : it->second) + bytes > limits_.address_bytes) {
      return BudgetRefusal{507, "messages posted from this address use all the storage they may"};
    }
  }
  // Decided once and kept in the entry: if the sender becomes a contact later, the charge must
  // still come off the strangers' sum.
  const bool stranger = !is_contact_locked(recipient, sender_id);
  // Stands in for a missing account, so a refused posting creates none.
  static const Recipient kNothingHeld;
  const auto found = recipients_.find(recipient);
  const Recipient& r = found == recipients_.end() ? kNothingHeld : found->second;
  if (over(r.all.count, r.all.bytes, limits_.recipient_places, limits_.recipient_bytes, bytes)) {
    return BudgetRefusal{429, "too many messages held for this recipient"};
  }
  if (stranger && over(r.strangers.count, r.strangers.bytes,
                       static_cast<std::size_t>(
                           share(limits_.recipient_places, limits_.stranger_share_percent)),
                       share(limits_.recipient_bytes, limits_.stranger_share_percent), bytes)) {
    return BudgetRefusal{
        429, "this recipient's room for messages from senders it has not answered is full"};
  }
  // With the default limits one sender gets 2,500 of 10,000 places and 64 of 256 MiB.
  const auto places =
      static_cast<std::size_t>(share(limits_.recipient_places, limits_.sender_share_percent));
  const std::uint64_t room = share(limits_.recipient_bytes, limits_.sender_share_percent);
  auto held_by = [](const std::unordered_map<std::string, Totals>& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? Totals{} : it->second;
  };
  const Totals from_sender = held_by(r.by_sender, sender_id);
  if (over(from_sender.count, from_sender.bytes, places, room, bytes)) {
    return BudgetRefusal{429, "this sender holds its whole share of the recipient's queue"};
  }
  const Totals from_address = address.empty() ? Totals{} : held_by(r.by_address, address);
  if (over(from_address.count, from_address.bytes, places, room, bytes)) {
    return BudgetRefusal{
        429, "messages from this address hold their whole share of the recipient's queue"};
  }
  // Charged under the same lock as the checks, so two postings cannot both take the last place.
  Entry e{recipient, message_id, sender_id, address, bytes, stored_ms, stranger};
  add_locked(e, +1);
  ids_.insert(id_key(e));
  const Ticket ticket = ++next_ticket_;
  pending_.emplace(ticket, std::move(e));
  return ticket;
}

void HeldBudget::put_held_locked(HeldKey key, Entry e) {
  by_age_.emplace(e.stored_ms, key.first, key.second);
  held_.insert_or_assign(std::move(key), std::move(e));
}

// Erases from held_ last, because the other steps read the entry through `it`.
void HeldBudget::drop_held_locked(std::map<HeldKey, Entry>::iterator it) {
  add_locked(it->second, -1);
  forget_id_locked(it->second);
  by_age_.erase(AgeKey{it->second.stored_ms, it->first.first, it->first.second});
  held_.erase(it);
}

void HeldBudget::confirm(Ticket ticket, std::int64_t seq) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return;
  HeldKey key{it->second.recipient, seq};
  // A reload may have read it from storage already: count it once.
  if (auto known = held_.find(key); known != held_.end()) {
    // Both copies are charged by now, so a 100-byte message counts as 200 until this one comes
    // off. The pending copy is kept because it knows the posting address, which a reloaded one may
    // lack.
    add_locked(known->second, -1);
    by_age_.erase(AgeKey{known->second.stored_ms, key.first, key.second});
  }
  put_held_locked(std::move(key), std::move(it->second));
  pending_.erase(it);
}

void HeldBudget::release(Ticket ticket) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(ticket);
  if (it == pending_.end()) return;
  add_locked(it->second, -1);
  forget_id_locked(it->second);
  pending_.erase(it);
}

void HeldBudget::acknowledged(std::int64_t seq, const std::string& recipient,
                              const std::string& sender_id) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(HeldKey{recipient, seq}); it != held_.end()) drop_held_locked(it);
  // Learnt even if the message was not in held_. Messages already held from this sender keep their
  // stranger mark; at the cap, new senders are not added.
  auto& known = contacts_[recipient];
  if (known.size() < kMaxContactsPerRecipient) known.insert(sender_id);
}

void HeldBudget::expire(std::int64_t not_before_ms) {
  std::lock_guard lock(mu_);
  // by_age_ sorts by time first, so the loop can stop at the first message that is new enough; one
  // stored exactly at the bound stays. Pending entries are not in by_age_ and never expire here.
  while (!by_age_.empty() && std::get<0>(*by_age_.begin()) < not_before_ms) {
    const auto& [stored_ms, recipient, seq] = *by_age_.begin();
    auto it = held_.find(HeldKey{recipient, seq});
    if (it == held_.end()) {
      by_age_.erase(by_age_.begin());
      continue;
    }
    drop_held_locked(it);
  }
}

void HeldBudget::reload(
    const std::function<void(const std::function<void(const HeldSize&)>&)>& scan) {
  std::map<HeldKey, Entry> fresh;
  // Read outside the lock: a scan of a large store takes a while.
  scan([&](const HeldSize& m) {
    fresh.emplace(HeldKey{m.recipient, m.seq},
                  Entry{m.recipient, m.message_id, m.sender_id, {}, m.bytes, m.stored_ms, false});
  });
  std::lock_guard lock(mu_);
  // Must run before held_ is cleared: the scan supplies neither the address nor the stranger mark.
  for (auto& [key, e] : fresh) {
    if (auto known = held_.find(key); known != held_.end()) {
      e.address = known->second.address;
      e.stranger = known->second.stranger;
    } else {
      e.stranger = !is_contact_locked(e.recipient, e.sender_id);
    }
  }
  recipients_.clear();
  address_bytes_.clear();
  ids_.clear();
  total_bytes_ = 0;
  held_.clear();
  by_age_.clear();
  for (auto& [key, e] : fresh) {
    add_locked(e, +1);
    ids_.insert(id_key(e));
    put_held_locked(key, std::move(e));
  }
  // Clearing the sums dropped these charges too. Without adding them back, a later release would
  // subtract what is no longer counted.
  for (const auto& [ticket, e] : pending_) {
    add_locked(e, +1);
    ids_.insert(id_key(e));
  }
}

}  // namespace qn::relay
