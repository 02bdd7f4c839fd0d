#include "storage/identity_store.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <quillnest_crypto.h>

#include "storage/atomic_file.h"
#include "storage/damaged_files.h"
#include "storage/data_dir.h"
#include "storage/json_text.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<const char*, 8> kAdjectives = {"Swift", "Silent", "Brave", "Calm",
                                                    "Wise",  "Sharp",  "Cool",  "Bright"};
constexpr std::array<const char*, 8> kAnimals = {"Fox",  "Owl",  "Wolf", "Bear",
                                                 "Hawk", "Lynx", "Deer", "Crane"};

std::string string_member(const json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  return (it != doc.end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

std::uint64_t random_u64() {
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  return r;
}

}  // namespace

IdentityOrigin load_or_create_identity(SharedApp& app) {
  const fs::path path = data_dir() / "state.json";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (const std::optional<json> doc = parse_json_file(path)) {
      std::lock_guard lock(app.mu);
      AppState& s = app.state;
      s.display_name = string_member(*doc, "display_name");
      s.ed25519_pk = string_member(*doc, "ed25519_pk");
      s.ed25519_sk = string_member(*doc, "ed25519_sk");
      s.user_id = string_member(*doc, "user_id");
      s.x25519_pk = string_member(*doc, "x25519_pk");
      s.x25519_sk = string_member(*doc, "x25519_sk");
      return IdentityOrigin::Loaded;
    }
    // An unusable identity file may still hold keys the user wants back.
    keep_damaged_file(path);
  }

  const crypto::IdentityKeys keys = crypto::generate_identity();
  std::string name = random_display_name();
  {
    std::lock_guard lock(app.mu);
    AppState& s = app.state;
    s.user_id = keys.x25519_pk.substr(0, 16);
    s.display_name = std::move(name);
    s.x25519_pk = keys.x25519_pk;
    s.x25519_sk = keys.x25519_sk;
    s.ed25519_pk = keys.ed25519_pk;
    s.ed25519_sk = keys.ed25519_sk;
  }
  if (!save_identity(app)) return IdentityOrigin::Unsaved;
  return IdentityOrigin::Created;
}

SaveResult save_identity(SharedApp& app) { return report_save(write_identity(app)); }

SaveResult write_identity(SharedApp& app) {
  std::lock_guard lock(app.mu);
  const AppState& s = app.state;
  json doc = json::object();
  doc["display_name"] = s.display_name;
  doc["ed25519_pk"] = s.ed25519_pk;
  doc["ed25519_sk"] = s.ed25519_sk;
  doc["user_id"] = s.user_id;
  doc["x25519_pk"] = s.x25519_pk;
  doc["x25519_sk"] = s.x25519_sk;
  const WriteResult written = write_file_atomic(data_dir() / "state.json", dump_json(doc));
  return save_result("state.json", written);
}

std::string random_display_name() {
  const std::uint64_t r1 = random_u64();
  const std::uint64_t r2 = random_u64();
  return std::string(kAdjectives[r1 % kAdjectives.size()]) + kAnimals[r2 % kAnimals.size()];
}

void wipe_data_files() {
  const fs::path dir = data_dir();
  for (const char* name : {"state.json", "chats.json", "messages.json", "ratchets.json",
                           "secure.json", "seen.json", "history.txt"}) {
    std::error_code ec;
    fs::remove(dir / name, ec);
  }
  remove_damaged_copies(dir);
  remove_write_temporaries(dir);
}

}  // namespace qn
