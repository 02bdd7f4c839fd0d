// The JSON body "/send" posts for an envelope; only the relay client's
// implementation writes it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "relay_client/envelope.h"

namespace qn {

nlohmann::json envelope_json(const Envelope& envelope);

// Byte strings travel as arrays of integers 0..255.
nlohmann::json bytes_array(const std::string& bytes);

}  // namespace qn
