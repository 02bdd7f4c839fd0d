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
  // Initiated here and nothing sent or read under it yet: the partner cannot
  // know it, so a handshake of theirs replaces it whatever the key order.
  bool fresh = false;
  // The session a recovery dropped, kept until a newer one has opened a
  // message: the failure may have been a forgery, and the partner may still
  // be writing under it. Never saved.
  std::optional<std::string> previous;
  std::optional<std::uint64_t> previous_sent;
  // The kept session opened a message and came back: the recovery was a
  // false alarm. Cleared by whoever takes the news.
  bool revived = false;
  // When a recovery last started for the partner, or its reset handshake came.
  std::optional<std::chrono::steady_clock::time_point> recovery_started;

  // Nothing left to keep: the record may go.
  bool empty() const {
    return !state && !ready && !sent && !pending && !recovery_started && !previous;
  }
};

}  // namespace qn
