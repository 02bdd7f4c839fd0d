// A sealed envelope kept on disk until the relay has taken it, and how large
// its posted body can grow. The record holds the envelope's own fields (not
// the posted body), so posting it again gives the relay the same bytes.
#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "relay_client/envelope.h"

namespace qn {

nlohmann::json envelope_record(const Envelope& envelope);
// Absent when `record` is not one envelope_record wrote (a damaged file).
std::optional<Envelope> envelope_from_record(const nlohmann::json& record);

// The largest body the relay takes on "/send".
inline constexpr std::size_t kRelayBodyLimit = 256 * 1024;

// An upper bound of the posted body for a text of `text_bytes` sealed with a
// display name of `name_bytes`, in any of the three forms. The ratchet's
// message text is hex inside JSON, and the envelope carries that text as an
// array of decimal byte values: up to eight body bytes per plaintext byte.
std::size_t posted_size_bound(std::size_t text_bytes, std::size_t name_bytes);

// True when a text of that size could be sealed and still be taken.
bool fits_relay_limit(std::size_t text_bytes, std::size_t name_bytes);

}  // namespace qn
