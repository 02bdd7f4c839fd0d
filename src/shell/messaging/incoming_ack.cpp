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

}  // namespace

void save_and_acknowledge_waiting(const AppHandle& app) {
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

void await_save(const AppHandle& app, const std::string& id, const std::string& sender_id) {
  if (id.empty() || sender_id.empty()) return;
  // Recorded before the save, which then covers it whoever makes it.
  std::lock_guard lock(app->mu);
  app->state.unsaved_incoming.emplace(id, sender_id);
}

bool acknowledge_duplicate(const AppHandle& app, const std::string& id,
                           const std::string& sender_id) {
  if (id.empty() || sender_id.empty()) return false;
  {
    std::lock_guard lock(app->mu);
    if (app->state.unsaved_incoming.contains(id)) return true;
  }
  acknowledge(app, id, sender_id);  // a lost one comes back as a duplicate
  return false;
}

}  // namespace qn
