// Processing of every message the relay delivers.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "main/app_state.h"

namespace qn {

void handle_incoming(const AppHandle& app, const nlohmann::json& message);

}  // namespace qn
