// The two kinds of HTTP request the client makes to the relay the settings name.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "relay_client/relay_settings.h"

namespace qn {

// The trust store for TLS connections: the file named by SSL_CERT_FILE when it
// is set and not empty, else the system's default store (absent).
std::optional<std::string> tls_ca_file();

// How long a relay that accepted the connection may stay silent before the
// request is given up and reported like any other failure. Some callers hold
// the application lock across a request, so the wait must end.
inline constexpr std::chrono::seconds RELAY_SILENCE_LIMIT{30};
// A relay that trickles its answer (a byte now and then) never counts as
// silent, so every request also has an overall bound. Relay answers are small
// JSON documents; a minute leaves a slow link or a busy relay ample room.
inline constexpr std::chrono::seconds RELAY_TOTAL_LIMIT{60};

struct RelayLimits {
  std::chrono::seconds silence = RELAY_SILENCE_LIMIT;  // whole seconds, at least one
  std::chrono::seconds total = RELAY_TOTAL_LIMIT;      // at least one second
};

// Present: the server answered with a success status (body, possibly empty).
// Absent: the failure has been reported on standard error as
// "[relay] POST {path} failed: {error}" / "[relay] GET {path} failed: {error}".
std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body);
std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path);

// A post whose caller must tell a refusal from a relay that did not answer.
struct RelayReply {
  std::optional<std::string> body;  // present on success
  long status = 0;                  // the HTTP status; 0 when no answer came
  std::string refusal;              // the relay's body when it refused (status >= 400)
};
// As relay_post_json (the same line on standard error on failure).
RelayReply relay_post_for_reply(const RelaySettings& relay, const std::string& path,
                                const std::string& body);

// The same with other limits; a bare silence limit keeps the overall bound.
std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body, RelayLimits limits);
std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path,
                                     RelayLimits limits);
std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body,
                                           std::chrono::seconds silence_limit);
std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path,
                                     std::chrono::seconds silence_limit);

}  // namespace qn
