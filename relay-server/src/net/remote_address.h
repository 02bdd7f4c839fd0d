// The client's address, as the relay counts live challenges by it.
#pragma once

#include <string>
#include <string_view>

namespace qn::relay {

// `peer` is the socket's remote address. With `trust_proxy`, the address the
// reverse proxy appended to X-Forwarded-For (its last entry) is used instead:
// earlier entries come from the client and prove nothing.
std::string remote_address(std::string_view peer, bool trust_proxy,
                           std::string_view forwarded_for);

}  // namespace qn::relay
