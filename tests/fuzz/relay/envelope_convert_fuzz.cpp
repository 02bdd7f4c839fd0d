// The relay's conversion of a posted envelope (POST /send's body) into the
// frame its recipient is pushed. Whatever is posted, the conversion either
// refuses it with a reason or writes one JSON object that a client reads back
// to the same values, written exactly as the relay's JSON writer writes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/envelope_convert.h"
#include "fuzz_check.h"

namespace {

constexpr std::int64_t kNow = 1234;

bool text_member_is(const nlohmann::json& object, const char* name, const std::string& text) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view posted(reinterpret_cast<const char*>(data), size);
  auto converted = qn::relay::convert_envelope(posted, kNow);
  if (const auto* refused = std::get_if<qn::relay::EnvelopeError>(&converted)) {
    QN_FUZZ_CHECK(!refused->message.empty());
    return 0;
  }
  const auto& envelope = std::get<qn::relay::ConvertedEnvelope>(converted);

  const auto delivered = nlohmann::json::parse(envelope.delivered, nullptr, false);
  QN_FUZZ_CHECK(delivered.is_object());
  // Keys in sorted order and the usual escapes: the writer's own output.
  QN_FUZZ_CHECK(delivered.dump() == envelope.delivered);
  QN_FUZZ_CHECK(text_member_is(delivered, "to", envelope.to));
  QN_FUZZ_CHECK(text_member_is(delivered, "id", envelope.id));
  QN_FUZZ_CHECK(delivered.contains("type") && delivered["type"].is_string());
  QN_FUZZ_CHECK(delivered.value("timestamp", std::int64_t{0}) == kNow);
  // The receipt goes to the id the sender's key text starts with.
  const auto sender = delivered.find("sender_pk");
  QN_FUZZ_CHECK(sender != delivered.end() && sender->is_string());
  QN_FUZZ_CHECK(!envelope.sender_id.empty());
  QN_FUZZ_CHECK(sender->get_ref<const std::string&>().starts_with(envelope.sender_id));
  return 0;
}
