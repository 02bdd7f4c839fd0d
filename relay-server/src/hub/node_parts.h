// The parts of a relay that the nodes of a cluster share; a single relay keeps
// them in its own memory and hub.
#pragma once

#include <functional>
#include <memory>

#include "hub/challenge_book.h"
#include "hub/fanout.h"
#include "hub/online_registry.h"
#include "hub/ws_hub.h"

namespace qn::relay {

// What a node of a cluster shares with the others; a single relay keeps them
// in its memory and its own hub.
struct NodeParts {
  std::unique_ptr<ChallengeBook> challenges;
  std::unique_ptr<OnlineRegistry> online;
  std::unique_ptr<Fanout> fanout;
};
using MakeNodeParts = std::function<NodeParts(WsHub& hub)>;

}  // namespace qn::relay
