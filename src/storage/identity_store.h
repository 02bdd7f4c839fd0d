// The identity file "state.json" and the account wipe.
#pragma once

#include <optional>
#include <string>

#include "storage/save_report.h"

namespace qn {

class DataFolder;  // storage/data_folder.h

// The own keys and name as state.json holds them.
struct IdentityRecord {
  std::string user_id;
  std::string display_name;
  std::string x25519_pk;
  std::string x25519_sk;
  std::string ed25519_pk;
  std::string ed25519_sk;
};

// The identity in state.json. Absent when there is none, or when the file
// cannot be read or parsed: it is then kept aside (see damaged_files.h), as
// it may still hold keys the user wants back.
std::optional<IdentityRecord> read_identity_file(const DataFolder& folder);
// New keys with a random name; nothing is written.
IdentityRecord new_identity();
// The text of state.json for `identity`. It holds the secret keys: the caller
// wipes it once written.
std::string identity_file_text(const IdentityRecord& identity);
// Writes state.json; the caller reports a failure.
[[nodiscard]] SaveResult write_identity_file(const DataFolder& folder,
                                             const IdentityRecord& identity);
std::string random_display_name();
// Deletes the data files, the copies kept of damaged ones and the atomic
// writer's leftovers: after an account reset none of the old keys remain.
void wipe_data_files(const DataFolder& folder);

}  // namespace qn
