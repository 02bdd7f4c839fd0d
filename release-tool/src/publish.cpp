/*
 * Turns a program and its changelog into a ZIP archive and a signed JSON manifest. publish()
 * checks the request, key and input files, builds the archive in memory, then hashes and signs it,
 * all before touching the output folder, so rejected input leaves earlier releases as they were.
 * The archive is written first and the manifest last. Each step reports through `error` and ends
 * the run at the first failure.
 */
#include "publish.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "key_file.h"
#include "public_file.h"
#include "quillnest_crypto.h"
#include "release_archive.h"
#include "base/utf8.h"
#include "update/release_check.h"

namespace qn::release {
namespace {

// Version texts become part of a file name and of the signed text
// "{version}:{sha256}:{size}", where a ':' would make two releases sign alike.
bool is_version_text(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool read_whole(const std::filesystem::path& file, std::string& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = file.string() + ": read error";
    return false;
  }
  // An empty file is not an error here: publish() refuses an empty program itself but accepts an
  // empty changelog.
  out = text.str();
  return true;
}

}  // namespace

std::string executable_name_for(const std::string& platform) {
  if (platform == "CLI_WINDOWS") return "quillnest-cli.exe";
  if (platform == "CLI_LINUX") return "quillnest-cli";
  return {};
}

Published publish(const PublishRequest& r, std::string& error) {
  Published out;
  const std::string entry = executable_name_for(r.platform);
  if (entry.empty()) {
    error = "unknown platform " + r.platform + " (CLI_LINUX or CLI_WINDOWS)";
    return out;
  }
  if (!is_version_text(r.version)) {
    error = "the version may hold only letters, digits, '_', '.' and '-'";
    return out;
  }
  std::string base = r.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    error = "the base address must start with http:// or https://";
    return out;
  }
  const auto key = read_key_file(r.key_file, error);
  if (!key) return out;

  std::string program, changelog;
  if (!read_whole(r.executable, program, error) || !read_whole(r.changelog, changelog, error)) {
    return out;
  }
  if (program.empty()) {
    error = r.executable.string() + ": empty";
    return out;
  }
  // The JSON library's dump() throws on invalid UTF-8, so this must come before the manifest is
  // built.
  if (!is_valid_utf8(changelog)) {
    error = r.changelog.string() + ": not UTF-8 text";
    return out;
  }

  const std::string archive = make_release_archive(entry, program, error);
  if (archive.empty()) return out;
  // Hash and size describe the archive that is downloaded, not the program inside it.
  const std::string sha256 = crypto::hex_encode(
      crypto::sha256(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  const std::uint64_t size = archive.size();

  // The text the client checks, built by the client's own function.
  const std::string signed_text = release_signed_text(r.version, sha256, size);
  // The signing call takes its message as hex, as in the key file's trial signature.
  const auto signature = crypto::ed25519_sign(crypto::hex_encode(signed_text), key->secret_hex);
  if (!signature) {
    error = "signing failed: " + signature.error().display();
    return out;
  }

  // Version "beta_0.11.0_2" for CLI_LINUX gives "quillnest-cli-beta_0.11.0_2-CLI_LINUX.zip".
  const std::string archive_name = "quillnest-cli-" + r.version + "-" + r.platform + ".zip";
  out.archive = r.out_dir / archive_name;
  out.download_url = base + "/" + archive_name;
  std::error_code ec;
  std::filesystem::create_directories(r.out_dir, ec);
  if (ec) {
    error = r.out_dir.string() + ": " + ec.message();
    return out;
  }
  if (error = write_public_file(out.archive, archive); !error.empty()) return out;

  const nlohmann::json manifest = {
      {"changelog", changelog}, {"download_url", out.download_url},
      {"file_size", size},      {"release_public_key", key->public_hex},
      {"sha256", sha256},       {"signature", signature.value()},
      {"status", "ok"},         {"version", r.version}};
  // Named by platform alone, so a new release replaces the previous manifest while archives of
  // other versions stay.
  const std::filesystem::path manifest_file = r.out_dir / (r.platform + ".json");
  if (error = write_public_file(manifest_file, manifest.dump(2) + "\n"); !error.empty()) return out;
  // Set only after both writes succeeded, because callers read an empty manifest path as failure.
  out.manifest = manifest_file;
  return out;
}

}  // namespace qn::release
