// Files the relay serves to everyone: readable by all, replaced atomically,
// so a reader never sees half of one.
#pragma once

#include <filesystem>
#include <string_view>

namespace qn::release {

// Writes `content` to a temporary file beside `file`, flushes it, gives it
// mode 0644 and renames it over `file`. Empty on success, else the reason.
std::string write_public_file(const std::filesystem::path& file, std::string_view content);

}  // namespace qn::release
