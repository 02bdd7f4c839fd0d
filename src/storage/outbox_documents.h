// "outbox.json": what became of each message this client sent. A message is
// recorded the moment it is sealed, before it is posted, together with the
// sealed envelope: after a crash the same envelope (same id, same message
// key) is posted again, never a new message under a key already used. The
// envelope is dropped once the relay has taken it; the state stays, so the
// history can show it after a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn {

enum class Delivery {
  Unsent,     // sealed, not taken by the relay yet (reason: why the last try failed)
  Refused,    // the relay refused it for good (reason: what it said); only /retry posts it
  Waiting,    // the relay holds it for the partner
  Delivered,  // the partner's client acknowledged it
  Resent,     // the partner could not read it and it was sealed and sent again
};

struct OutboxRecord {
  std::string id;    // the message id, as in messages.json
  std::string chat;  // the chat key it was sent in
  Delivery state = Delivery::Unsent;
  std::string reason;
  // The sealed envelope, as the relay client's codec wrote it; present until
  // the relay has taken it.
  std::optional<nlohmann::json> envelope;
  std::int64_t since_ms = 0;  // when it was sealed
  bool operator==(const OutboxRecord&) const = default;
};

// The state's name in the file and in --json output: "unsent", "refused",
// "waiting", "delivered", "resent".
std::string_view delivery_name(Delivery state);

nlohmann::json outbox_to_json(const std::vector<OutboxRecord>& records);
// Records in their order; an entry that is not a well-formed record is left
// out, so one damaged entry costs only its own mark.
std::vector<OutboxRecord> outbox_from_json(const nlohmann::json& doc);

}  // namespace qn
