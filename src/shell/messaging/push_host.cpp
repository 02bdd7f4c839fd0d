#include "shell/messaging/push_host.h"

#include <mutex>
#include <string>

#include "shell/app/app_events.h"
#include "shell/messaging/incoming.h"
#include "shell/messaging/outbox_post.h"
#include "shell/messaging/recovery.h"
#include "shell/messaging/startup.h"

namespace qn {
namespace {

// Each callback takes the app's lock only for its own update; the push channel
// holds none of its locks while calling, so nothing here can wait on the
// network while holding the lock, except what handle_incoming documents.
class AppPushHost final : public PushChannelHost {
 public:
  explicit AppPushHost(AppHandle app) : app_(std::move(app)) {}

  Credentials credentials() override {
    std::lock_guard lock(app_->mu);
    return Credentials{app_->state.user_id, app_->state.ed25519_sk};
  }

  std::string user_id() override {
    std::lock_guard lock(app_->mu);
    return app_->state.user_id;
  }

  void deliver(const DeliveredMessage& message) override {
    receive_incoming(app_, message, burst_);
  }

  void settle() override { settle_incoming(app_, burst_); }

  void print_line(const std::string& line, LineKind kind) override {
    std::lock_guard lock(app_->mu);
    background_print(app_->state, line, kind);
  }

  void connected(const std::string& line, LineKind kind) override {
    {
      std::lock_guard lock(app_->mu);
      app_->state.push_connected = true;
      background_print(app_->state, line, kind);
      report_connection(app_->state, true);
    }
    // The relay answers again: what it could not take before goes out now,
    // in order, without the lock held across the posts.
    (void)post_outbox(app_, false, Announce::Background);
  }

  void disconnected() override {
    std::lock_guard lock(app_->mu);
    app_->state.push_connected = false;
    report_connection(app_->state, false);
  }

  bool shutting_down() override { return shutdown_flag; }

  // An identity made while the relay was down is registered once it answers.
  void before_connect() override { publish_again(app_); }

  // Responder waits for a partner's handshake run beside the push channel and
  // end with it.
  void stopped() override { stop_recovery_waits(); }

 private:
  AppHandle app_;
  IncomingBurst burst_;  // the channel's thread only
};

}  // namespace

std::shared_ptr<PushChannelHost> make_push_host(const AppHandle& app) {
  return std::make_shared<AppPushHost>(app);
}

std::shared_ptr<PushChannel> start_push_channel(const AppHandle& app) {
  return start_push_channel(make_push_host(app), app->relay, app->relay_settings.ws_base());
}

}  // namespace qn
