#include "shell/messaging/incoming_ack.h"

#include <map>
#include <mutex>
#include <vector>

#include "relay_client/relay_api.h"
#include "shell/app/app_store.h"

namespace qn {
namespace {

// Acknowledges `messages` (id to sender), a burst in one request where the
// relay takes that. A message that could not be read is acknowledged with a
// request for its text again; the request is kept (and saved) until one got
// through. An acknowledgement that fails (reported by the request layer)
// leaves the message with the relay, which delivers it again as a duplicate.
void acknowledge(const AppHandle& app, const std::map<std::string, std::string>& messages) {
  std::vector<AckItem> acks;
  acks.reserve(messages.size());
  {
    std::lock_guard lock(app->mu);
    for (const auto& [message_id, sender] : messages) {
      acks.push_back(AckItem{message_id, sender, app->state.resend.to_report.contains(message_id)});
    }
  }
  if (acks.empty()) return;
  const std::vector<bool> taken = app->relay->ack_all(acks);
  std::lock_guard lock(app->mu);
  for (std::size_t i = 0; i < acks.size() && i < taken.size(); ++i) {
    if (taken[i] && acks[i].unreadable) app->state.resend.to_report.erase(acks[i].message_id);
  }
}

}  // namespace

void save_and_acknowledge_waiting(const AppHandle& app) {
  if (!save_all(*app)) return;  // reported by the save; the relay keeps them
  std::map<std::string, std::string> saved;
  {
    std::lock_guard lock(app->mu);
    saved.swap(app->state.unsaved_incoming);
  }
  acknowledge(app, saved);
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
  acknowledge(app, {{id, sender_id}});  // a lost one comes back as a duplicate
  return false;
}

}  // namespace qn
