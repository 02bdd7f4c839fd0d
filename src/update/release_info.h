// A release offer accepted by the release check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn {

struct ReleaseInfo {
  std::string version;
  std::string changelog;
  std::string download_url;
  std::optional<std::string> sha256;
  std::uint64_t file_size = 0;
  bool operator==(const ReleaseInfo&) const = default;
};

}  // namespace qn
