// Who a push connection belongs to, as the challenge handshake decided.
#pragma once

#include <string>

namespace qn::relay {

struct WsAdmission {
  std::string user_id;
  std::string platform;
  std::string version;
  bool authenticated = false;
  std::string remote;  // the address the connection came from (see remote_address.h)
};

}  // namespace qn::relay
