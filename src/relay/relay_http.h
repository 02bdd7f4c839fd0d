// Which relay the client talks to, and the two kinds of HTTP request it makes.
// Settings are read from the environment afresh on every call.
#pragma once

#include <optional>
#include <string>

namespace qn {

std::string relay_host();       // RELAY_HOST or the built-in default
bool relay_uses_tls();          // RELAY_TLS, else TLS unless the host ends in ":3000"
std::string relay_http_base();  // "http(s)://" + host
std::string relay_ws_base();    // "ws(s)://" + host

// Present: the server answered with a success status (body, possibly empty).
// Absent: the failure has been reported on standard error as
// "[relay] POST {path} failed: {error}" / "[relay] GET {path} failed: {error}".
std::optional<std::string> relay_post_json(const std::string& path, const std::string& body);
std::optional<std::string> relay_get(const std::string& path);

}  // namespace qn
