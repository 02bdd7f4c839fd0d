// Messages this client sent that the partner has not yet confirmed. The relay
// pushes a receipt when the partner acknowledges one; it is matched here to
// the message and to the partner it went to, so a receipt naming another
// user, or one that comes twice, is not taken.
//
// Kept in memory only: the relay does not hold receipts for a sender who is
// offline, so a list kept across restarts could still not report every
// delivery; and it is bounded, because a partner who never acknowledges must
// not make it grow without end (the oldest entries go first).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace qn {

class SentReceipts {
 public:
  static constexpr std::size_t kLimit = 4096;

  void expect(const std::string& message_id, const std::string& partner_id);
  // The chat (partner id) of `message_id` when it was sent to `from_partner`
  // and not confirmed before; the entry is then gone.
  std::optional<std::string> confirm(const std::string& message_id,
                                     const std::string& from_partner);
  std::size_t size() const { return partner_of_.size(); }

 private:
  std::map<std::string, std::string> partner_of_;
  std::deque<std::string> order_;  // oldest first; may hold ids already confirmed
};

}  // namespace qn
