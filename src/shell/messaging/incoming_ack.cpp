#include "shell/messaging/incoming_ack.h"

#include <map>
#include <mutex>

#include "relay_client/relay_api.h"
#include "shell/app/app_store.h"

namespace qn {
namespace {

// A message that could not be read is acknowledged with a request for its
// text again; the request is kept (and saved) until one got through.
void acknowledge(const AppHandle& app, const std::string& id, const std::string& sender) {
  bool unreadable = false;
  {
    std::lock_guard lock(app->mu);
    unreadable = app->state.resend.to_report.contains(id);
  }
  if (!unreadable) {
    (void)app->relay->ack(id, sender);
    return;
  }
  if (!app->relay->ack_unreadable(id, sender)) return;
  std::lock_guard lock(app->mu);
  app->state.resend.to_report.erase(id);
}

// Saves; on success acknowledges every message waiting for a save.
void save_then_acknowledge_waiting(const AppHandle& app) {
  if (!save_all(*app)) return;  // reported by the save; the relay keeps them
  std::map<std::string, std::string> saved;
  {
    std::lock_guard lock(app->mu);
    saved.swap(app->state.unsaved_incoming);
  }
  // An acknowledgement that fails (reported by the request layer) leaves the
  // message with the relay, which delivers it again as a duplicate.
  for (const auto& [message_id, sender] : saved) acknowledge(app, message_id, sender);
}

}  // namespace

void save_and_acknowledge(const AppHandle& app, const std::string& id,
                          const std::string& sender_id) {
  if (!id.empty() && !sender_id.empty()) {
    // Recorded before the save, which then covers it whoever makes it.
    std::lock_guard lock(app->mu);
    app->state.unsaved_incoming.emplace(id, sender_id);
  }
  save_then_acknowledge_waiting(app);
}

void acknowledge_duplicate(const AppHandle& app, const std::string& id,
                           const std::string& sender_id) {
  if (id.empty() || sender_id.empty()) return;
  bool unsaved = false;
  {
    std::lock_guard lock(app->mu);
    unsaved = app->state.unsaved_incoming.contains(id);
  }
  if (unsaved) {
    save_then_acknowledge_waiting(app);
  } else {
    acknowledge(app, id, sender_id);  // a lost one comes back as a duplicate
  }
}

}  // namespace qn
