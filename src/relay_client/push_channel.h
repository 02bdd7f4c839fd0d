// The push channel: one background thread holding an authenticated WebSocket to
// the relay, draining offline messages on every connection and handing every
// message to its host. Stopping takes effect at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "relay_client/delivered_message.h"
#include "relay_client/relay_api.h"
#include "platform/console.h"

namespace qn {

class PushChannel {
 public:
  virtual ~PushChannel() = default;
  // Ends the task now (closes its socket, wakes any wait) and joins it. Must be
  // called without holding any lock the host's callbacks take.
  virtual void stop() = 0;
};

// What the push channel needs from the program above it. Every call is made on
// the channel's thread with no lock of the channel's held; each takes the
// program's own lock for as long as it needs and returns without it.
class PushChannelHost {
 public:
  virtual ~PushChannelHost() = default;

  struct Credentials {
    std::string user_id;
    std::string ed25519_sk;  // signs the relay's challenge
  };
  // Read once when the task starts.
  virtual Credentials credentials() = 0;
  // Read afresh before every drain of the stored messages.
  virtual std::string user_id() = 0;

  // Processes one delivered message. Its save and acknowledgement may wait
  // for the next settle(): messages that arrive together are saved once.
  virtual void deliver(const DeliveredMessage& message) = 0;
  // Saves what the deliveries since the last settle() changed and then
  // acknowledges them. Called after at most kBurstLimit deliveries, before
  // the channel waits for the network and before it disconnects. A host that
  // finishes each message in deliver() has nothing to do here.
  virtual void settle() {}
  // One line shown above the prompt (a Diagnostic one not under --quiet).
  virtual void print_line(const std::string& line, LineKind kind) = 0;
  // The socket is open: marks the program connected and shows `line`, both
  // at once so that nobody sees one without the other.
  // `kind` is Essential when the connection comes back after a failure the
  // user was told of: --quiet showed the outage, so it shows the return too.
  virtual void connected(const std::string& line, LineKind kind) = 0;
  virtual void disconnected() = 0;
  // The program is ending: failures from then on are not worth a line.
  virtual bool shutting_down() = 0;
  // Called by stop() once the task has ended, for work the host started on
  // the task's behalf that must end with it.
  virtual void stopped() = 0;
  // Before every attempt to connect, on the task's thread (its requests are
  // cut short by a stop): the relay signs in only a registered user, so a
  // host whose registration never reached the relay makes it here.
  virtual void before_connect() {}
};

// At most this many deliveries wait for one settle(); the channel also
// settles once kBurstTime has passed since the first of them.
inline constexpr std::size_t kBurstLimit = 64;
inline constexpr std::chrono::milliseconds kBurstTime{500};

// Starts the task on its own thread.
// `ws_base`: the relay's WebSocket address ("ws(s)://host").
std::shared_ptr<PushChannel> start_push_channel(std::shared_ptr<PushChannelHost> host,
                                                std::shared_ptr<RelayApi> relay,
                                                std::string ws_base);

// Asks every running push channel to end now (its request, read or wait in
// progress is cut short) without waiting for it. Needs no lock: the task may
// be holding the program's lock across a relay lookup that only this ends.
void interrupt_push_channels();

}  // namespace qn
