// Asking the relay for a newer signed release of the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_client/relay_settings.h"
#include "update/release_info.h"
#include "update/release_version.h"

namespace qn {

// How a release check ended; /update tells the user which.
enum class ReleaseCheckOutcome {
  Offered,      // a signed offer by the trusted key: `release` holds it
  Unreachable,  // no answer, or an HTTP error status
  NoRelease,    // the relay answered that it has no release for this platform
  Unreadable,   // the answer was not a release offer the program understands
  Refused,      // an offer whose key or signature is wrong (reported on standard error)
};

struct ReleaseCheckResult {
  ReleaseCheckOutcome outcome = ReleaseCheckOutcome::Unreachable;
  std::optional<ReleaseInfo> release;  // only with Offered
};

// Asks the relay `relay` names. `release_key` is the trusted Ed25519 public key
// (hex); the built-in one by default.
// Every rejection is reported on standard error.
[[nodiscard]] ReleaseCheckResult check_release(const RelaySettings& relay);
[[nodiscard]] ReleaseCheckResult check_release(const RelaySettings& relay,
                                               const std::string& release_key);

// The offer alone: absent whatever the reason.
[[nodiscard]] std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay);
[[nodiscard]] std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay,
                                                          const std::string& release_key);

// The text a release answer's signature covers: "{version}:{sha256}:{file_size}".
std::string release_signed_text(const std::string& version, const std::optional<std::string>& sha256,
                                std::uint64_t file_size);

}  // namespace qn
