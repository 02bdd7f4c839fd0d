// Which relay the client talks to and whether over TLS: read from the
// environment once at start and handed to whatever forms a relay address.
#pragma once

#include <string>

namespace qn {

struct RelaySettings {
  std::string host;  // host[:port]
  bool tls = true;
  std::string http_base() const;  // "http(s)://" + host
  std::string ws_base() const;    // "ws(s)://" + host
};

// RELAY_HOST (or the built-in default) and RELAY_TLS (else TLS unless the host
// ends in ":3000"). A variable that is not valid UTF-8 counts as unset.
RelaySettings relay_settings_from_environment();

}  // namespace qn
