/*
 * Picks the client address by slicing views of the header text, copying only the result.
 */
#include "net/remote_address.h"

namespace qn::relay {

std::string remote_address(std::string_view peer, bool trust_proxy,
                           std::string_view forwarded_for) {
  if (!trust_proxy) return std::string(peer);
  auto comma = forwarded_for.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  auto begin = last.find_first_not_of(" \t");
  // An absent header or blank last entry, as in "a, ", falls back to the peer, not to "a".
  if (begin == std::string_view::npos) return std::string(peer);
  auto end = last.find_last_not_of(" \t");
  return std::string(last.substr(begin, end - begin + 1));
}

}  // namespace qn::relay
