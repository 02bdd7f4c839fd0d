// Release version texts such as "beta_0.11.0_1" and how two of them compare.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

struct ReleaseVersion {
  std::string channel;  // "dev", "alpha", "beta", "rc", "stable"
  std::uint32_t major = 0, minor = 0, patch = 0, build = 1;
  bool operator==(const ReleaseVersion&) const = default;
};

// Never fails: unknown channels read as "stable", bad numbers as 0 (build 1).
ReleaseVersion parse_release_version(const std::string& text);

// A higher channel wins; within a channel only the build number counts.
bool is_newer(const ReleaseVersion& candidate, const ReleaseVersion& current);

}  // namespace qn
