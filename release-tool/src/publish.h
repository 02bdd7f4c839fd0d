// `quillnest-release publish`: a signed release in a folder the relay serves.
#pragma once

#include <filesystem>
#include <string>

namespace qn::release {

struct PublishRequest {
  std::filesystem::path executable;  // the new program
  std::string version;               // e.g. "beta_0.11.0_2"
  std::filesystem::path changelog;   // UTF-8 text shown before installing
  std::string platform;              // "CLI_LINUX" or "CLI_WINDOWS"
  std::string base_url;              // where the folder's archives are served from
  std::filesystem::path key_file;    // made by keygen
  std::filesystem::path out_dir;     // the relay's --release-dir
};

struct Published {
  std::filesystem::path archive;
  std::filesystem::path manifest;
  std::string download_url;
};

// Writes the archive, then the signed manifest "{platform}.json" that points
// to it (in that order, so a relay never offers an archive not yet there).
// The manifest is signed over exactly the text the client's release check
// verifies. Throws nothing; on failure returns an empty `manifest` and sets
// `error`.
Published publish(const PublishRequest& request, std::string& error);

// The executable's name inside the archive for a platform, empty for an
// unknown platform.
std::string executable_name_for(const std::string& platform);

}  // namespace qn::release
