/*
 * Builds the receipt as shared, unchanging text that several connections can send without copying;
 * its "sender_pk" is the recipient, who acknowledged the message.
 */
#include "hub/fanout.h"

#include <nlohmann/json.hpp>

#include "common/json_errors.h"

namespace qn::relay {

std::shared_ptr<const std::string> receipt_frame(const std::string& recipient,
                                                 const std::string& message_id) {
  const nlohmann::json receipt{
      {"message_id", message_id}, {"sender_pk", recipient}, {"type", "receipt"}};
  return std::make_shared<const std::string>(dump_json(receipt));
}

}  // namespace qn::relay
