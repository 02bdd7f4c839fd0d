// The client's readers of what the relay sends: a frame pushed on the
// WebSocket (a message, or an answer to a request made there), and the bodies of the lookups (identity, bundle, presence,
// challenge, the stored-message list). Each input is read as all of them.
// No reader throws or crashes; a frame that is JSON is always a message (not
// an object: marked so); each text taken is the member's own text, and
// anything of another type reads as its default.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay_client/relay_answers.h"
#include "relay_client/request_book.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

// The member's text, or `fallback` when it is missing or not a string.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void check_delivered(const json& value, const qn::DeliveredMessage& m) {
  QN_FUZZ_CHECK(m.is_object == value.is_object());
  if (!value.is_object()) return;
  QN_FUZZ_CHECK(m.sender_pk == text_or(value, "sender_pk", ""));
  QN_FUZZ_CHECK(m.ciphertext == text_or(value, "ciphertext", ""));
  QN_FUZZ_CHECK(m.id == text_or(value, "id", ""));
  QN_FUZZ_CHECK(m.message_id == text_or(value, "message_id", ""));
  const auto ts = value.find("timestamp");
  if (ts == value.end() || !ts->is_number_unsigned()) {
    // Only a non-negative integer is taken (the parser reads those as unsigned).
    QN_FUZZ_CHECK(m.timestamp == 0);
  } else {
    QN_FUZZ_CHECK(m.timestamp == ts->get<std::uint64_t>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string frame(reinterpret_cast<const char*>(data), size);
  const std::optional<qn::DeliveredMessage> pushed = qn::read_pushed_frame(frame);
  const json value = json::parse(frame, nullptr, false);
  QN_FUZZ_CHECK(pushed.has_value() == !value.is_discarded());

  // Only an object of the kind "answer" is taken as an answer, and only a
  // well-formed one naming the open request answers it.
  qn::RequestBook book;
  const std::uint64_t open = *book.open();
  const qn::RequestBook::Taken taken = book.take(frame);
  const bool answer_kind = value.is_object() && text_or(value, "type", "") == "answer";
  QN_FUZZ_CHECK((taken == qn::RequestBook::Taken::NotAnswer) == !answer_kind);
  const std::optional<qn::PushOutcome> outcome = book.ready(open);
  QN_FUZZ_CHECK(outcome.has_value() == (taken == qn::RequestBook::Taken::Matched));
  if (outcome) QN_FUZZ_CHECK(outcome->answer.status >= 100 && outcome->answer.status <= 599);
  if (value.is_discarded()) return 0;
  check_delivered(value, *pushed);
  QN_FUZZ_CHECK(pushed->kind == (value.is_object() ? text_or(value, "type", "message") : "message"));

  const qn::RelayIdentity identity = qn::read_identity(value);
  QN_FUZZ_CHECK(identity.registered == (text_or(value, "status", "") != "not_found" ||
                                        !value.is_object()));
  const qn::RelayPrekeyBundle bundle = qn::read_prekey_bundle(value);
  if (value.is_object()) {
    QN_FUZZ_CHECK(bundle.signed_pre_key == text_or(value, "signed_pre_key", ""));
  }
  (void)qn::read_challenge(value);
  (void)qn::read_presence(value, "a1b2c3d4e5f60718");
  if (value.is_object()) {
    for (const auto& [user, entry] : value.items()) {
      const std::optional<qn::RelayPresence> presence = qn::read_presence(value, user);
      QN_FUZZ_CHECK(presence.has_value());
      QN_FUZZ_CHECK(presence->online == (entry.is_object() && entry.contains("online") &&
                                         entry["online"].is_boolean() &&
                                         entry["online"].get<bool>()));
    }
  }

  const auto stored = qn::read_offline_messages(value);
  QN_FUZZ_CHECK(stored.size() == (value.is_array() ? value.size() : 0));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    check_delivered(value[i], stored[i]);
    if (stored[i].is_object) QN_FUZZ_CHECK(stored[i].kind == text_or(value[i], "msg_type", "message"));
  }
  return 0;
}
