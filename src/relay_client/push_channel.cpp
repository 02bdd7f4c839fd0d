#include "relay_client/push_channel.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "relay_client/http_request.h"
#include "relay_client/push_auth.h"
#include "relay_client/push_link.h"
#include "relay_client/relay_answers.h"
#include "relay_client/relay_http.h"
#include "relay_client/task_failure.h"
#include "relay_client/ws_client.h"

namespace qn {

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(3);
constexpr const char* kFailurePrefix = "[relay] Push channel failed, reconnecting: ";

class PushChannelTask;

// Every running task, so that a stop can reach it without the host's lock:
// the task may hold that lock across a relay lookup, and the stop is what
// ends the lookup.
struct LiveTasks {
  std::mutex mu;
  std::vector<PushChannelTask*> tasks;
};

LiveTasks& live_tasks() {
  static LiveTasks live;
  return live;
}

class PushChannelTask final : public PushChannel {
 public:
  PushChannelTask(std::shared_ptr<PushChannelHost> host, std::shared_ptr<RelayApi> relay,
                  std::string ws_base)
      : host_(std::move(host)),
        relay_(std::move(relay)),
        ws_base_(std::move(ws_base)),
        thread_([this](std::stop_token st) { run(st); }) {
    LiveTasks& live = live_tasks();
    std::lock_guard lock(live.mu);
    live.tasks.push_back(this);
  }

  ~PushChannelTask() override {
    {
      LiveTasks& live = live_tasks();
      std::lock_guard lock(live.mu);
      std::erase(live.tasks, this);
    }
    stop();
  }

  void stop() override {
    interrupt();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Only after the task has ended: it may start a responder wait up to then.
    host_->stopped();
  }

  // Ends the request or read in progress and every later one; does not wait.
  void interrupt() {
    thread_.request_stop();
    std::lock_guard lock(mu_);
    if (link_) link_->close();  // a request waiting on it fails at once
    if (socket_) socket_->abort();
  }

 private:
  void run(std::stop_token st) {
    // Every request this task makes may be abandoned by a stop: a lost
    // challenge costs nothing, and an unanswered lookup or acknowledgement
    // leaves the message held by the relay, which delivers it again.
    RequestStopScope interruptible(st);
    PushChannelHost::Credentials own = host_->credentials();
    const std::string& user_id = own.user_id;
    const std::string& ed25519_sk = own.ed25519_sk;
    while (!st.stop_requested()) {
      // Nothing a request, a file or a peer does may end the program: any
      // failure ends this connection only, and the task tries again.
      try {
        if (!connect_and_read(user_id, ed25519_sk, st)) return;
      } catch (const std::exception& e) {
        report_task_failure(kFailurePrefix, e.what());
      } catch (...) {
        report_task_failure(kFailurePrefix, "unknown error");
      }
      if (st.stop_requested()) return;
      if (!wait_before_retry(st)) return;
    }
  }

  // One connection from challenge to disconnection. False: the task ends.
  bool connect_and_read(const std::string& user_id, const std::string& ed25519_sk,
                        const std::stop_token& st) {
    host_->before_connect();
    if (st.stop_requested()) return false;
    std::string url = choose_url(user_id, ed25519_sk);
    if (st.stop_requested()) return false;

    auto socket = std::make_shared<WsClient>();
    {
      std::lock_guard lock(mu_);
      if (st.stop_requested()) return false;
      socket_ = socket;
    }
    std::optional<std::string> failure = socket->connect(url);
    if (failure) {
      release_socket();
      if (host_->shutting_down() || st.stop_requested()) return false;
      // The first failure in a row means the connection is gone and did not
      // come back: the user must know. The retries every few seconds after it
      // say nothing new.
      host_->print_line("[relay] WS connect failed: " + *failure,
                        outage_reported_ ? LineKind::Diagnostic : LineKind::Essential);
      outage_reported_ = true;
      return true;
    }

    // Read through the link from here on, so that answers to requests never
    // reach the host; the relay's offer decides whether requests go on it.
    const bool offered = offers_post_and_ack(socket->upgrade_field(kRequestsOfferField));
    auto link = std::make_shared<PushLink>(socket, user_id, offered);
    {
      std::lock_guard lock(mu_);
      link_ = link;
    }
    struct Disconnected {
      PushChannelTask& task;
      ~Disconnected() {
        // Requests go over HTTP from now on; whatever ended the connection,
        // what was handled is saved, and acknowledged as far as a stop lets
        // the requests go.
        task.release_link();
        task.settle_quietly();
        task.host_->disconnected();
        task.release_socket();
      }
    } disconnected{*this};
    relay_->use_push_link(link);
    if (offered) {
      host_->print_line("[relay] Posting and acknowledging over the push connection",
                        LineKind::Diagnostic);
    }
    host_->connected("[relay] WebSocket connected",
                     outage_reported_ ? LineKind::Essential : LineKind::Diagnostic);
    outage_reported_ = false;
    drain_offline(st);
    read_loop(*link, st);
    return true;
  }

  // A fresh challenge on every attempt; any problem short of a signing failure
  // silently falls back to the legacy address.
  std::string choose_url(const std::string& user_id, const std::string& ed25519_sk) {
    std::optional<PushAuth> auth;
    RelayResult<std::string> challenge = relay_->challenge(user_id);
    if (challenge) {
      crypto::Result<std::string> signature = sign_push_challenge(challenge.value(), ed25519_sk);
      if (signature) {
        auth = PushAuth{challenge.value(), signature.value()};
        host_->print_line("[relay] WebSocket auth: challenge signed", LineKind::Diagnostic);
      } else {
        host_->print_line("[relay] Failed to sign challenge: " + signature.error().display() +
                          " — falling back to legacy WS", LineKind::Essential);
      }
    }
    return push_url(ws_base_, user_id, auth, qn::config::PLATFORM_NAME,
                    qn::config::CLIENT_VERSION);
  }

  // A fetched list is processed to the end unless the task is stopped: the
  // messages not reached were not acknowledged, so the relay still holds them.
  void drain_offline(const std::stop_token& st) {
    RelayResult<std::vector<DeliveredMessage>> stored = relay_->fetch(host_->user_id());
    if (!stored) return;
    std::size_t count = 0;
    for (const DeliveredMessage& message : stored.value()) {
      if (st.stop_requested()) return;
      hand_over(message);
      ++count;
    }
    settle();
    if (st.stop_requested()) return;  // acknowledgements were cut short
    if (count > 0) {
      host_->print_line("[relay] Drained " + std::to_string(count) + " offline message(s)",
                        LineKind::Diagnostic);
    }
  }

  void read_loop(PushLink& socket, const std::stop_token& st) {
    while (true) {
      // Frames that have already arrived join the burst; the burst is
      // settled before the channel waits, so no message handled stays unsaved
      // or unacknowledged while nothing more comes.
      std::optional<WsClient::Frame> waiting;
      if (burst_open()) waiting = socket.read_if_waiting();
      if (!waiting) settle();
      WsClient::Frame frame = waiting ? std::move(*waiting) : socket.read();
      switch (frame.event) {
        case WsClient::Event::Text: {
          // A frame that is not JSON at all is no message; skipped.
          if (auto message = read_pushed_frame(frame.data)) hand_over(*message);
          break;
        }
        case WsClient::Event::Binary:
          break;
        case WsClient::Event::Error:
          if (!host_->shutting_down() && !st.stop_requested()) {
            // The channel reconnects; only a connection that fails is a warning.
            host_->print_line("[relay] WS error: " + frame.error, LineKind::Diagnostic);
          }
          return;
        case WsClient::Event::Close:
        case WsClient::Event::EndOfStream:
          return;
      }
    }
  }

  // Hands one message to the host; its save waits for the burst's settle.
  void hand_over(const DeliveredMessage& message) {
    if (unsettled_ == 0) burst_start_ = std::chrono::steady_clock::now();
    ++unsettled_;  // before: a delivery that throws half-way is settled too
    host_->deliver(message);
    if (unsettled_ >= kBurstLimit) settle();
  }

  // More may join the burst: it has room and is young enough.
  bool burst_open() const {
    return unsettled_ > 0 && std::chrono::steady_clock::now() - burst_start_ < kBurstTime;
  }

  void settle() {
    if (unsettled_ == 0) return;
    unsettled_ = 0;  // a settle that throws is not tried again for the same burst
    host_->settle();
  }

  // For the end of a connection, which may be an exception on its way.
  void settle_quietly() noexcept {
    try {
      settle();
    } catch (const std::exception& e) {
      report_task_failure(kFailurePrefix, e.what());
    } catch (...) {
      report_task_failure(kFailurePrefix, "unknown error");
    }
  }

  void release_socket() {
    std::lock_guard lock(mu_);
    socket_.reset();
  }

  void release_link() {
    relay_->use_push_link(nullptr);
    std::lock_guard lock(mu_);
    if (link_) link_->close();
    link_.reset();
  }

  // False when the channel was stopped during the wait.
  bool wait_before_retry(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, st, kReconnectDelay, [] { return false; });
    return !st.stop_requested();
  }

  const std::shared_ptr<PushChannelHost> host_;
  const std::shared_ptr<RelayApi> relay_;
  const std::string ws_base_;
  std::mutex mu_;  // guards socket_ and link_ between the task and stop()
  std::condition_variable_any cv_;
  std::shared_ptr<WsClient> socket_;
  std::shared_ptr<PushLink> link_;  // the connection's requests, while it lasts
  bool outage_reported_ = false;  // the task's own: a connect failure was shown
  std::size_t unsettled_ = 0;     // deliveries since the last settle
  std::chrono::steady_clock::time_point burst_start_;  // the first of them
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace

std::shared_ptr<PushChannel> start_push_channel(std::shared_ptr<PushChannelHost> host,
                                                std::shared_ptr<RelayApi> relay,
                                                std::string ws_base) {
  return std::make_shared<PushChannelTask>(std::move(host), std::move(relay), std::move(ws_base));
}

void interrupt_push_channels() {
  LiveTasks& live = live_tasks();
  std::lock_guard lock(live.mu);
  for (PushChannelTask* task : live.tasks) task->interrupt();
}

}  // namespace qn
