#include "api/unreadable_notice.h"

#include <algorithm>
#include <memory>

namespace qn::relay {

using nlohmann::json;

HeldNotice unreadable_notice(const HeldMessage& removed, std::int64_t now_ms,
                             std::int64_t ttl_ms) {
  HeldNotice notice;
  notice.message.recipient = removed.sender_id;
  notice.message.message_id = "unreadable:" + removed.message_id;
  // Whom its acknowledgement names, and whom the receipt of that goes to.
  notice.message.sender_id = removed.recipient;
  // Held messages expire by their age: dating it back makes it expire after
  // a day however long the relay holds messages.
  notice.message.stored_ms = now_ms - std::max<std::int64_t>(0, ttl_ms - kNoticeLifeMs);
  const json frame{{"id", notice.message.message_id},
                   {"message_id", removed.message_id},
                   {"sender_pk", removed.recipient},
                   {"timestamp", now_ms},
                   {"type", "receipt"},
                   {"unreadable", true}};
  notice.body = std::make_shared<const std::string>(dump_json(frame));
  return notice;
}

}  // namespace qn::relay
