// The identity file "state.json" and the account wipe.
#pragma once

#include <string>

#include "main/app_state.h"

namespace qn {

enum class IdentityOrigin { Loaded, Created };

IdentityOrigin load_or_create_identity(SharedApp& app);
void save_identity(SharedApp& app);  // takes the lock itself
std::string random_display_name();
void wipe_data_files();

}  // namespace qn
