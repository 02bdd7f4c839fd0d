// Posting the outbox: every sealed envelope the relay has not taken yet goes
// out in the order it was sealed, as the same envelope (same id, same message
// key) however often it is tried. The files are saved before the first post,
// so an envelope is on disk, with its advanced session, before the relay can
// have it; the AppState lock is never held across a post.
#pragma once

#include <map>
#include <string>

#include "relay_client/relay_api.h"
#include "shell/app/app_state.h"
#include "shell/app/delivery_state.h"

namespace qn {

inline constexpr const char* kReasonUnreachable = "relay unreachable — will retry";
inline constexpr const char* kReasonTooLarge = "message larger than the relay accepts (256 KiB)";
inline constexpr const char* kReasonUnsaved = "could not be saved first — will retry";

// How the relay's answer leaves a message: taken (Waiting), to be tried
// again (Unsent) or refused for good (Refused), with the reason to show.
struct PostVerdict {
  Delivery state = Delivery::Unsent;
  std::string reason;
};
PostVerdict verdict_of(const SendAnswer& answer);

struct OutboxRun {
  bool saved = true;  // false: nothing was posted, the write-ahead save failed
  // The state each posted (or passed over) message was left in.
  std::map<std::string, Delivery> outcome;
};

// Saves, then posts every unsent envelope (and the refused ones too when
// `with_refused`), oldest first, stopping at the first the relay does not
// take for a passing reason; saves again after. A message other than
// `quiet_id` that changes state is announced as `announce` says.
OutboxRun post_outbox(const AppHandle& app, bool with_refused, Announce announce,
                      const std::string& quiet_id = {});

}  // namespace qn
