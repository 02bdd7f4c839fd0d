// Everything this side keeps about its messaging session with one partner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/store_types.h"

namespace qn {

struct SessionRecord {
  std::optional<std::string> state;        // RatchetState JSON text, as saved
  bool ready = false;                      // a session may be used to send
  std::optional<std::uint64_t> sent;       // the send counter of the session
  std::optional<PendingX3dh> pending;      // an own handshake not yet delivered
  // When a recovery last started for the partner, or its reset handshake came.
  std::optional<std::chrono::steady_clock::time_point> recovery_started;

  // Nothing left to keep: the record may go.
  bool empty() const { return !state && !ready && !sent && !pending && !recovery_started; }
};

}  // namespace qn
