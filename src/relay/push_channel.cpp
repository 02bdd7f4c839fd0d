/*
 * Keeps a WebSocket to the relay open from a background thread and hands what arrives to
 * handle_incoming. Each round chooses an address, connects, fetches the stored messages, then
 * reads until the connection ends; the next round starts after a pause. The shared application
 * state is touched under app.mu, while mu_ covers the socket pointer that stop() needs from
 * another thread. A stop travels by the thread's stop token, which ends the pause, and by aborting
 * the published socket.
 */
#include "relay/push_channel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "relay/http_request.h"
#include "relay/incoming.h"
#include "relay/push_auth.h"
#include "relay/recovery.h"
#include "relay/relay_api.h"
#include "relay/relay_http.h"
#include "relay/ws_client.h"

namespace qn {

namespace {

using json = nlohmann::json;
constexpr auto kReconnectDelay = std::chrono::seconds(3);

// Takes app.mu itself; code already inside that lock calls background_print directly, as run()
// does after connecting.
void print_locked(SharedApp& app, const std::string& line) {
  std::lock_guard lock(app.mu);
  background_print(app.state, line);
}

// The thread works on `this`, so the destructor goes through stop() while the members are still
// alive.
class PushChannelTask final : public PushChannel {
 public:
  explicit PushChannelTask(AppHandle app)
      : app_(std::move(app)), thread_([this](std::stop_token st) { run(st); }) {}

  ~PushChannelTask() override { stop(); }

  void stop() override {
    // The request must come before the abort: a task that publishes its socket after the block
    // below then sees the stop under mu_ and never connects, and one that published earlier has
    // its socket aborted.
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      if (socket_) socket_->abort();
    }
    // After an earlier stop() has joined, joinable() is false, so the destructor can repeat the
    // call. A thread cannot join itself, hence the id comparison.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Only after the task has ended: it may start a responder wait up to then.
    stop_recovery_waits();
  }

 private:
  void run(std::stop_token st) {
    std::string user_id;
    std::string ed25519_sk;
    {
      // Copied out so that signing and the network calls run without holding app.mu.
      std::lock_guard lock(app_->mu);
      user_id = app_->state.user_id;
      ed25519_sk = app_->state.ed25519_sk;
    }
    while (!st.stop_requested()) {
      std::string url = choose_url(user_id, ed25519_sk, st);
      if (st.stop_requested()) return;

      auto socket = std::make_shared<WsClient>();
      {
        std::lock_guard lock(mu_);
        // Checked under the same lock stop() takes, so no socket can slip in between its request
        // and its abort.
        if (st.stop_requested()) return;
        socket_ = socket;
      }
      std::optional<std::string> failure = socket->connect(url);
      if (failure) {
        release_socket();
        // A connect that fails during a stop or shutdown is expected and is not reported.
        if (shutdown_flag || st.stop_requested()) return;
        print_locked(*app_, "[relay] WS connect failed: " + *failure);
        if (!wait_before_retry(st)) return;
        continue;
      }

      {
        std::lock_guard lock(app_->mu);
        app_->state.push_connected = true;
        background_print(app_->state, "[relay] WebSocket connected");
      }
      // Fetched after connecting rather than before: anything stored between a fetch and the
      // connect would otherwise wait for the next connection. Pushed frames are read only once
      // this returns.
      drain_offline();
      read_loop(*socket, st);
      {
        std::lock_guard lock(app_->mu);
        app_->state.push_connected = false;
      }
      release_socket();
      // An orderly close waits too, so a relay that closes each connection at once is not called
      // in a tight loop.
      if (!wait_before_retry(st)) return;
    }
  }

  // A fresh challenge on every attempt; any problem short of a signing failure
  // silently falls back to the legacy address.
  std::string choose_url(const std::string& user_id, const std::string& ed25519_sk,
                         const std::stop_token& st) {
    // Stays empty unless a challenge arrives as a string and is signed; push_url then gets no
    // proof.
    std::optional<PushAuth> auth;
    std::optional<json> answer;
    {
      // A stop must not wait for a relay that does not answer the challenge;
      // losing the challenge costs nothing.
      RequestStopScope interruptible(st);
      answer = relay_auth_challenge(user_id);
    }
    if (answer && answer->is_object()) {
      auto it = answer->find("challenge");
      if (it != answer->end() && it->is_string()) {
        std::string challenge = it->get<std::string>();
        crypto::Result<std::string> signature = sign_push_challenge(challenge, ed25519_sk);
        if (signature) {
          auth = PushAuth{challenge, signature.value()};
          print_locked(*app_, "[relay] WebSocket auth: challenge signed");
        } else {
          print_locked(*app_, "[relay] Failed to sign challenge: " + signature.error().display() +
                                  " — falling back to legacy WS");
        }
      }
    }
    return push_url(relay_ws_base(), user_id, auth, qn::config::PLATFORM_NAME,
                    qn::config::CLIENT_VERSION);
  }

  // The relay hands stored messages over in the same step as it removes them,
  // so a fetched list is always processed to the end.
  void drain_offline() {
    std::string user_id;
    {
      std::lock_guard lock(app_->mu);
      user_id = app_->state.user_id;
    }
    std::optional<json> stored = relay_fetch_offline(user_id);
    if (!stored || !stored->is_array()) return;
    std::size_t count = 0;
    for (json& element : *stored) {
      // Stored elements name their kind in "msg_type"; copying it to "type" gives one with
      // "msg_type" "receipt" the type "receipt". Without a string there, "message" replaces
      // whatever "type" held. A value that is not an object is passed on unchanged and still
      // counted.
      std::string kind = "message";
      if (element.is_object()) {
        auto it = element.find("msg_type");
        if (it != element.end() && it->is_string()) kind = it->get<std::string>();
        element["type"] = kind;
      }
      handle_incoming(app_, element);
      ++count;
    }
    if (count > 0) {
      print_locked(*app_, "[relay] Drained " + std::to_string(count) + " offline message(s)");
    }
  }

  void read_loop(WsClient& socket, const std::stop_token& st) {
    while (true) {
      WsClient::Frame frame = socket.read();
      switch (frame.event) {
        case WsClient::Event::Text: {
          // With exceptions turned off, malformed text yields a discarded value; that frame is
          // skipped and the connection stays up.
          json message = json::parse(frame.data, nullptr, false);
          if (!message.is_discarded()) handle_incoming(app_, message);
          break;
        }
        case WsClient::Event::Binary:
          break;
        case WsClient::Event::Error:
          if (!shutdown_flag && !st.stop_requested()) {
            print_locked(*app_, "[relay] WS error: " + frame.error);
          }
          return;
        case WsClient::Event::Close:
        case WsClient::Event::EndOfStream:
          return;
      }
    }
  }

  // Drops only the shared pointer under mu_; run()'s own copy keeps the socket alive until the
  // round ends.
  void release_socket() {
    std::lock_guard lock(mu_);
    socket_.reset();
  }

  // False when the channel was stopped during the wait.
  bool wait_before_retry(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    // The predicate is never true, so a spurious wake-up goes back to waiting: only the full delay
    // or a stop ends it, and a stop already requested returns at once.
    cv_.wait_for(lock, st, kReconnectDelay, [] { return false; });
    return !st.stop_requested();
  }

  AppHandle app_;
  std::mutex mu_;  // guards socket_ between the task and stop()
  std::condition_variable_any cv_;
  std::shared_ptr<WsClient> socket_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace

// The task is started by the constructor, so it may already be connecting when the caller receives
// the pointer.
std::shared_ptr<PushChannel> start_push_channel(const AppHandle& app) {
  return std::make_shared<PushChannelTask>(app);
}

}  // namespace qn
