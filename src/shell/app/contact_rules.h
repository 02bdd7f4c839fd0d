// Whom the user refuses (blocked) and whose first contact waits for /accept
// (requests), kept in contact_rules.json in the data folder. A peer that
// knows nothing of these rules sees nothing of them: nothing is ever sent.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app/app_state.h"
#include "storage/save_report.h"

namespace qn {

inline constexpr const char* kContactRulesFile = "contact_rules.json";

// {"blocked":[ids],"requests":[ids]} for the sets in the locked state.
std::string contact_rules_text(const AppState& locked_state);
// Merges a parsed document into the state; anything that is not a list of
// 16-digit ids is skipped. Caller holds the lock.
void merge_contact_rules(const nlohmann::json& doc, AppState& locked_state);

// Reads the file at start (a damaged one is kept aside as every store is).
void load_contact_rules(SharedApp& app);
// Writes the file whole, atomically and for the owner only; takes the lock
// itself. A failure is reported by the save.
SaveResult save_contact_rules(SharedApp& app);

}  // namespace qn
