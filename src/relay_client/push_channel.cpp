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

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "relay_client/http_request.h"
#include "shell/incoming.h"
#include "relay_client/push_auth.h"
#include "shell/recovery.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_http.h"
#include "relay_client/task_failure.h"
#include "relay_client/ws_client.h"

namespace qn {

namespace {

using json = nlohmann::json;
constexpr auto kReconnectDelay = std::chrono::seconds(3);
constexpr const char* kFailurePrefix = "[relay] Push channel failed, reconnecting: ";

void print_locked(SharedApp& app, const std::string& line) {
  std::lock_guard lock(app.mu);
  background_print(app.state, line);
}

class PushChannelTask;

// Every running task, so that a stop can reach it without the AppState lock:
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
  explicit PushChannelTask(AppHandle app)
      : app_(std::move(app)), thread_([this](std::stop_token st) { run(st); }) {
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
    stop_recovery_waits();
  }

  // Ends the request or read in progress and every later one; does not wait.
  void interrupt() {
    thread_.request_stop();
    std::lock_guard lock(mu_);
    if (socket_) socket_->abort();
  }

 private:
  void run(std::stop_token st) {
    // Every request this task makes may be abandoned by a stop: a lost
    // challenge costs nothing, and an unanswered lookup or acknowledgement
    // leaves the message held by the relay, which delivers it again.
    RequestStopScope interruptible(st);
    std::string user_id;
    std::string ed25519_sk;
    {
      std::lock_guard lock(app_->mu);
      user_id = app_->state.user_id;
      ed25519_sk = app_->state.ed25519_sk;
    }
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
      if (shutdown_flag || st.stop_requested()) return false;
      print_locked(*app_, "[relay] WS connect failed: " + *failure);
      return true;
    }

    {
      std::lock_guard lock(app_->mu);
      app_->state.push_connected = true;
      background_print(app_->state, "[relay] WebSocket connected");
    }
    struct Disconnected {
      PushChannelTask& task;
      ~Disconnected() {
        {
          std::lock_guard lock(task.app_->mu);
          task.app_->state.push_connected = false;
        }
        task.release_socket();
      }
    } disconnected{*this};
    drain_offline(st);
    read_loop(*socket, st);
    return true;
  }

  // A fresh challenge on every attempt; any problem short of a signing failure
  // silently falls back to the legacy address.
  std::string choose_url(const std::string& user_id, const std::string& ed25519_sk) {
    std::optional<PushAuth> auth;
    std::optional<json> answer = relay_auth_challenge(user_id);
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

  // A fetched list is processed to the end unless the task is stopped: the
  // messages not reached were not acknowledged, so the relay still holds them.
  void drain_offline(const std::stop_token& st) {
    std::string user_id;
    {
      std::lock_guard lock(app_->mu);
      user_id = app_->state.user_id;
    }
    std::optional<json> stored = relay_fetch_offline(user_id);
    if (!stored || !stored->is_array()) return;
    std::size_t count = 0;
    for (json& element : *stored) {
      if (st.stop_requested()) return;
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

  void release_socket() {
    std::lock_guard lock(mu_);
    socket_.reset();
  }

  // False when the channel was stopped during the wait.
  bool wait_before_retry(const std::stop_token& st) {
    std::unique_lock lock(mu_);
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

std::shared_ptr<PushChannel> start_push_channel(const AppHandle& app) {
  return std::make_shared<PushChannelTask>(app);
}

void interrupt_push_channels() {
  LiveTasks& live = live_tasks();
  std::lock_guard lock(live.mu);
  for (PushChannelTask* task : live.tasks) task->interrupt();
}

}  // namespace qn
