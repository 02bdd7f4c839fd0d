// What waits to be sent again after a partner could not read it, and which
// unreadable incoming messages still have to be reported ("resend.json").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn {

// A message of ours the partner reported unreadable: its text goes out again,
// sealed anew, once a session with the partner works again.
struct ResendItem {
  std::string peer;            // the partner's user id
  std::string id;              // the original message id
  std::string text;
  std::int64_t timestamp = 0;  // when the original went out, Unix milliseconds
  bool ready = false;          // the session changed since: it may go now
  // The sealed copy, saved before it is posted and kept until the relay has
  // taken it, so a crash in between posts the same envelope again instead
  // of sealing the text anew under a message key already spent.
  std::optional<nlohmann::json> envelope;
  bool operator==(const ResendItem&) const = default;
};

struct ResendBook {
  // In the order the originals went out.
  std::vector<ResendItem> to_send;
  // Incoming message id -> its sender's user id: still to be acknowledged as
  // unreadable.
  std::map<std::string, std::string> to_report;
  // Partner's user id -> when a session with them was last built (Unix
  // milliseconds): a message that went out before may go again. Kept across
  // restarts, since the partner's notice may come after one.
  std::map<std::string, std::int64_t> built;

  bool empty() const { return to_send.empty() && to_report.empty() && built.empty(); }
};

// {"built":{peer:ms},"to_report":{id:sender},
//  "to_send":[{"id","peer","ready","text","timestamp"}...]}
nlohmann::json resend_to_json(const ResendBook& book);
// What does not have the expected shape is skipped.
ResendBook resend_from_json(const nlohmann::json& doc);

}  // namespace qn
