#include "api/releases.h"

#include "api/release_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qn::relay {
namespace {

constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

// The platform names a file in the release directory, so it may hold nothing
// that could lead out of it.
bool is_platform_name(const std::string& p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Response handle_version(RelayContext& ctx, const Request& req) {
  auto platform = query_value(req.target, "platform");
  if (!platform || !is_platform_name(*platform)) {
    return error_response(400, "platform must be letters, digits, '_' or '-'");
  }
  // No release is an ordinary answer, not a failure: clients ask at every start.
  const Response none = json_response(200, nlohmann::json{{"status", "none"}});
  if (!ctx.options.release_dir) return none;
  std::filesystem::path file = std::filesystem::path(*ctx.options.release_dir) / (*platform + ".json");
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || !is_servable_release_file(file) || size > kMaxManifestBytes) return none;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return none;
  std::ostringstream text;
  text << in.rdbuf();
  return Response{200, text.str()};
}

}  // namespace qn::relay
