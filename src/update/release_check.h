// Asking the relay for a newer signed release of the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/release_info.h"

namespace qn {

struct ReleaseVersion {
  std::string channel;  // "dev", "alpha", "beta", "rc", "stable"
  std::uint32_t major = 0, minor = 0, patch = 0, build = 1;
  bool operator==(const ReleaseVersion&) const = default;
};

// `release_key` is the trusted Ed25519 public key (hex); the built-in one by default.
std::optional<ReleaseInfo> check_for_update();
std::optional<ReleaseInfo> check_for_update(const std::string& release_key);

ReleaseVersion parse_release_version(const std::string& text);
bool is_newer(const ReleaseVersion& candidate, const ReleaseVersion& current);

}  // namespace qn
