// "secure.json": the own pre-key material, one string member per key.
// Independent of the AppState lock, but calls never interleave with each other.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "storage/save_report.h"

namespace qn {

class DataFolder;  // storage/data_folder.h

[[nodiscard]] std::optional<std::string> secure_get(const DataFolder& folder,
                                                    const std::string& key);
[[nodiscard]] SaveResult secure_set(const DataFolder& folder, const std::string& key,
                                    const std::string& value);

// Sets every member of `members` in one write of the file, so values that
// belong together (the one-time pre-key secrets and their publics) can never
// be found out of step after a crash.
[[nodiscard]] SaveResult secure_set_all(const DataFolder& folder,
                                        const std::map<std::string, std::string>& members);

}  // namespace qn
