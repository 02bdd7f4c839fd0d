// Asking the relay for a newer signed release of the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_client/relay_settings.h"
#include "update/release_info.h"
#include "update/release_version.h"

namespace qn {

// What a release check came to: the relay could not be asked, it offers no
// release, the release it offered was rejected (the reason is on standard
// error), or a release whose signature holds.
struct ReleaseCheck {
  enum class Status { Unreachable, NoRelease, Rejected, Offered };
  Status status = Status::Unreachable;
  std::optional<ReleaseInfo> release;  // set when Offered
};

[[nodiscard]] ReleaseCheck check_release(const RelaySettings& relay);
[[nodiscard]] ReleaseCheck check_release(const RelaySettings& relay,
                                         const std::string& release_key);

// Asks the relay `relay` names. `release_key` is the trusted Ed25519 public key
// (hex); the built-in one by default. Every rejection is reported on standard
// error; the result is then absent.
[[nodiscard]] std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay);
[[nodiscard]] std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay,
                                                          const std::string& release_key);

// The text a release answer's signature covers: "{version}:{sha256}:{file_size}".
std::string release_signed_text(const std::string& version, const std::optional<std::string>& sha256,
                                std::uint64_t file_size);

}  // namespace qn
