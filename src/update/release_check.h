// Asking the relay for a newer signed release of the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_client/relay_settings.h"
#include "update/release_info.h"
#include "update/release_version.h"

namespace qn {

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
