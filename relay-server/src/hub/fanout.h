// Where the news of a commit goes: a stored message to its recipient's push
// connections, an acknowledgement to the windows that hold it, a receipt to
// the original sender. A single relay hands them to its own hub; a node of a
// cluster also tells the others (cluster_fanout.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/ws_hub.h"

namespace qn::relay {

class Fanout {
 public:
  virtual ~Fanout() = default;
  // Called in numbering order with one writer (the group commit's completions
  // run one at a time); with several, `message.previous` tells a gap.
  virtual void stored(const std::string& recipient, const HeldFrame& message) = 0;
  virtual void acknowledged(const std::string& recipient, std::int64_t seq) = 0;
  // `recipient` acknowledged `message_id`, which `sender` had sent.
  virtual void receipt(const std::string& sender, const std::string& recipient,
                       const std::string& message_id) = 0;
};

// The receipt frame the original sender gets.
std::shared_ptr<const std::string> receipt_frame(const std::string& recipient,
                                                 const std::string& message_id);

class LocalFanout final : public Fanout {
 public:
  explicit LocalFanout(WsHub& hub) : hub_(hub) {}
  void stored(const std::string& recipient, const HeldFrame& message) override {
    hub_.deliver(recipient, message);
  }
  void acknowledged(const std::string& recipient, std::int64_t seq) override {
    hub_.acknowledged(recipient, seq);
  }
  void receipt(const std::string& sender, const std::string& recipient,
               const std::string& message_id) override {
    hub_.push(sender, receipt_frame(recipient, message_id));
  }

 private:
  WsHub& hub_;
};

}  // namespace qn::relay
