// Who is online: a user with at least one open push connection anywhere. A
// single relay asks its own hub; a node of a cluster also asks the database,
// where every node keeps its users under a lease (pg_node_registry.h).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "hub/ws_hub.h"

namespace qn::relay {

class OnlineRegistry {
 public:
  virtual ~OnlineRegistry() = default;
  // The hub's count of `user_id`'s connections on this node just changed.
  // Never blocks.
  virtual void changed(const std::string& user_id) = 0;
  virtual bool online(const std::string& user_id) = 0;
  // Those of `user_ids` who are online: one look-up for many ids.
  virtual std::unordered_set<std::string> online_among(const std::vector<std::string>& user_ids) {
    std::unordered_set<std::string> out;
    for (const auto& id : user_ids) {
      if (online(id)) out.insert(id);
    }
    return out;
  }
};

class LocalOnline final : public OnlineRegistry {
 public:
  explicit LocalOnline(const WsHub& hub) : hub_(hub) {}
  void changed(const std::string&) override {}
  bool online(const std::string& user_id) override { return hub_.online(user_id); }

 private:
  const WsHub& hub_;
};

}  // namespace qn::relay
