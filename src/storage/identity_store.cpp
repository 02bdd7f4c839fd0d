/*
 * Creates, loads and saves the user's keys and display name, and deletes the data files on an
 * account wipe. new_identity fills a record in memory, which outlasts the run only once
 * write_identity_file has stored it. read_identity_file maps the same six members back, so a
 * member added to identity_file_text has to be added there too.
 */
#include "storage/identity_store.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <quillnest_crypto.h>

#include "base/json_member.h"
#include "base/user_id.h"
#include "storage/atomic_file.h"
#include "storage/damaged_files.h"
#include "storage/data_folder.h"
#include "storage/json_text.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<const char*, 8> kAdjectives = {"Swift", "Silent", "Brave", "Calm",
                                                    "Wise",  "Sharp",  "Cool",  "Bright"};
constexpr std::array<const char*, 8> kAnimals = {"Fox",  "Owl",  "Wolf", "Bear",
                                                 "Hawk", "Lynx", "Deer", "Crane"};

std::uint64_t random_u64() {
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  return r;
}

}  // namespace

std::optional<IdentityRecord> read_identity_file(const DataFolder& folder) {
  const fs::path path = folder.file("state.json");
  std::error_code ec;
  // Tested before parsing, so a first start without state.json is not treated as a damaged file.
  if (!fs::exists(path, ec)) return std::nullopt;
  const std::optional<json> doc = parse_json_file(path);
  if (!doc) {
    keep_damaged_file(path);
    return std::nullopt;
  }
  IdentityRecord out;
  // A member that yields no text becomes an empty string, so a returned record may still lack
  // keys.
  out.display_name = json_text_member(*doc, "display_name").value_or("");
  out.ed25519_pk = json_text_member(*doc, "ed25519_pk").value_or("");
  out.ed25519_sk = json_text_member(*doc, "ed25519_sk").value_or("");
  out.user_id = json_text_member(*doc, "user_id").value_or("");
  out.x25519_pk = json_text_member(*doc, "x25519_pk").value_or("");
  out.x25519_sk = json_text_member(*doc, "x25519_sk").value_or("");
  return out;
}

IdentityRecord new_identity() {
  const crypto::IdentityKeys keys = crypto::generate_identity();
  IdentityRecord out;
  // The id is derived from the X25519 public key, so a new key pair brings its own id.
  out.user_id = user_id_of(keys.x25519_pk);
  out.display_name = random_display_name();
  out.x25519_pk = keys.x25519_pk;
  out.x25519_sk = keys.x25519_sk;
  out.ed25519_pk = keys.ed25519_pk;
  out.ed25519_sk = keys.ed25519_sk;
  return out;
}

std::string identity_file_text(const IdentityRecord& identity) {
  json doc = json::object();
  doc["display_name"] = identity.display_name;
  doc["ed25519_pk"] = identity.ed25519_pk;
  doc["ed25519_sk"] = identity.ed25519_sk;
  doc["user_id"] = identity.user_id;
  doc["x25519_pk"] = identity.x25519_pk;
  doc["x25519_sk"] = identity.x25519_sk;
  return dump_json(doc);
}

SaveResult write_identity_file(const DataFolder& folder, const IdentityRecord& identity) {
  std::string text = identity_file_text(identity);
  const WriteResult written = folder.write("state.json", text);
  // This has to follow the write, which reads text through a view. It comes before the result is
  // looked at, so the keys are wiped after a failed write as well.
  crypto::wipe(text);
  return save_result("state.json", written);
}

std::string random_display_name() {
  const std::uint64_t r1 = random_u64();
  const std::uint64_t r2 = random_u64();
  // r1 = 10 gives 10 % 8 = 2, "Brave", and r2 = 7 gives "Crane", so the name is "BraveCrane". As 8
  // divides 2^64, the remainder favours no word. There are 64 combinations, so two users can get
  // the same name.
  return std::string(kAdjectives[r1 % kAdjectives.size()]) + kAnimals[r2 % kAnimals.size()];
}

void wipe_data_files(const DataFolder& folder) {
  const fs::path& dir = folder.path();
  for (const char* name : {"state.json", "chats.json", "messages.json", "ratchets.json",
                           "secure.json", "seen.json", "outbox.json", "history.txt",
                           "unreadable.json", "departed.json", "resend.json",
                           "contact_rules.json"}) {
    // The error is ignored, so a missing file or one that cannot be deleted does not stop the rest
    // from going.
    std::error_code ec;
    fs::remove(dir / name, ec);
  }
  // Damaged copies and write temporaries can hold the secret keys under names the list above does
  // not contain, so both are searched for by pattern.
  remove_damaged_copies(dir);
  remove_write_temporaries(dir);
}

}  // namespace qn
