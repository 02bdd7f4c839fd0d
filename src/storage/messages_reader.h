// Reads "messages.json" straight into message lists.
//
// The history is the one large file; building a generic JSON tree of it first
// would take several times its size in memory and most of the load time, so it
// is parsed event by event instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store_types.h"

namespace qn {

using MessageLists = std::map<std::string, std::vector<StoredMessage>>;

// The lists held by `text`, or absent when it is not valid JSON. A chat whose
// value is not an array gets an empty list; an element is kept only when `id`
// and `text` are strings, `timestamp` an integer that fits 64 signed bits and
// `is_outgoing` a boolean (other members are ignored, and a repeated member
// counts with its last value). A document that is not an object holds no lists.
[[nodiscard]] std::optional<MessageLists> parse_message_lists(std::string_view text);

}  // namespace qn
