#include "shell/messaging/reset_notice.h"

#include <mutex>

#include "base/user_id.h"
#include "relay_client/relay_api.h"
#include "shell/app/app_store.h"
#include "shell/app/delivery_state.h"

namespace qn {

void take_reset_notice(const AppHandle& app, const DeliveredMessage& notice) {
  const std::string partner = user_id_of(notice.sender_pk);
  bool marked = false;
  {
    std::lock_guard lock(app->mu);
    marked = mark_partner_reset(app->state, notice.message_id, partner);
  }
  // Unacknowledged until the mark is on disk: the relay delivers it again.
  if (marked && !save_all(*app)) return;
  if (!notice.id.empty()) (void)app->relay->ack(notice.id, partner);
}

}  // namespace qn
