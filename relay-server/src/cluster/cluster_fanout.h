// The news of a commit on a node of a cluster. A local push connection takes
// the new message as it is only when it follows the last one the connection
// has (recipients' numbers are handed out one after another); otherwise it
// reads storage: messages stored by different nodes reach a connection in
// numbering order only through storage, and a connection that took a later
// number first would skip an earlier one. The other nodes hear the news over
// the bus and read the message from storage.
//
// A notice goes only to the nodes holding push connections of the user it is
// for (redis_bus.h). A notice on the bus is one line of text: the sending node's id, a kind and
// its fields, separated by single spaces:
//   "<node> s <recipient> <seq>"              a message was stored
//   "<node> a <recipient> <seq>"              a message was acknowledged
//   "<node> r <sender> <recipient> <message_id>"  a receipt for the sender
// The message id comes last, as it may hold spaces.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cluster/redis_bus.h"
#include "hub/fanout.h"

namespace qn::relay {

struct BusNotice {
  enum class Kind { Stored, Acknowledged, Receipt };
  std::string node;
  Kind kind = Kind::Stored;
  std::string user;        // recipient (Stored, Acknowledged) or sender (Receipt)
  std::int64_t seq = 0;    // Stored, Acknowledged
  std::string recipient;   // Receipt
  std::string message_id;  // Receipt
};

std::string encode_notice(const BusNotice& notice);
// nullopt for anything malformed: the bus is one more outside input.
std::optional<BusNotice> decode_notice(const std::string& text);

class ClusterFanout final : public Fanout {
 public:
  // Without a bus URL, news stays on this node (a single node on PostgreSQL).
  // `lease`: how long the bus keeps this node's entry for a user unrenewed.
  ClusterFanout(WsHub& hub, std::string node_id, const std::optional<std::string>& bus_url,
                std::chrono::milliseconds lease);

  // This node's push connections of `user` changed: the bus learns where to
  // send the user's notices.
  void connections_changed(const std::string& user);

  void stored(const std::string& recipient, const HeldFrame& message) override;
  void acknowledged(const std::string& recipient, std::int64_t seq) override;
  void receipt(const std::string& sender, const std::string& recipient,
               const std::string& message_id) override;

 private:
  void heard(const std::string& text);
  void announce(const BusNotice& notice);

  WsHub& hub_;
  const std::string node_id_;
  std::unique_ptr<RedisBus> bus_;  // last: its threads call the members above
};

}  // namespace qn::relay
