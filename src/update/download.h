// Fetching a release archive into a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qn {

struct DownloadOptions {
  // The transfer is given up after this long without a single byte; a slow
  // but steady download of any size is never cut off.
  std::chrono::seconds silence_limit{60};
  // The signed size (0: unknown). It sizes the progress line and bounds the
  // download: more bytes than were signed cannot be the signed archive, and
  // the address they come from is not covered by the signature.
  std::uint64_t expected_size = 0;
  // Redraw a progress line on standard output while bytes arrive.
  bool show_progress = false;
};

// GETs `url` into `file` (created or truncated), writing the body as it
// arrives. On failure returns "download failed: {the HTTP client's text}"
// (or "download failed: more than the signed N bytes") or the text of a
// local I/O error.
std::optional<std::string> download_to_file(const std::string& url,
                                            const std::filesystem::path& file,
                                            const DownloadOptions& options);

}  // namespace qn
