// The cryptography library's JSON records: a ratchet state (read from the
// data folder), a ratchet message and a legacy message (both from peers).
// Each input is offered to all three readers. What a reader accepts must be
// written back and read again to the same record, and must be safe to use:
// a read message is received on a real session, a read state sends and
// receives, a legacy message is opened. A message that does not open leaves
// the state as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillnest_crypto.h"
#include "fuzz_check.h"

namespace {

using namespace qn::crypto;

// A session of two: the initiator's first message, and the responder's state
// that opens it. The responder's ratchet secret is 32 bytes of 2.
struct Session {
  Session() {
    const Bytes secret(32, 1);
    const Bytes responder_secret(32, 2);
    const Bytes responder_public = {206, 141, 58,  209, 204, 182, 51, 236, 123, 112, 193,
                                    120, 20,  165, 199, 110, 205, 2,  150, 133, 5,   13,
                                    52,  71,  69,  186, 5,   135, 14, 88,  125, 89};
    auto initiator = ratchet_init(secret, responder_public, std::nullopt);
    QN_FUZZ_CHECK(initiator.ok());
    auto first = ratchet_encrypt(initiator.value(), Bytes{'h', 'i'}, Bytes{'a', 'd'});
    QN_FUZZ_CHECK(first.ok());
    message = first.value();
    auto own = ratchet_init(secret, std::nullopt, responder_secret);
    QN_FUZZ_CHECK(own.ok());
    responder = own.value();
    RatchetState check = responder;
    QN_FUZZ_CHECK(ratchet_receive(check, message).text.ok());
    legacy_secret = secret;
  }
  RatchetMessage message;
  RatchetState responder;
  Bytes legacy_secret;
};

const Session& session() {
  static const Session s;
  return s;
}

void receive_unchanged_unless_opened(RatchetState& state, const RatchetMessage& message) {
  const RatchetState before = state;
  const RatchetReceipt receipt = ratchet_receive(state, message);
  if (!receipt.text.ok()) QN_FUZZ_CHECK(state == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Session& fixed = session();

  if (auto state = ratchet_state_from_json(text)) {
    auto again = ratchet_state_from_json(ratchet_state_to_json(state.value()));
    QN_FUZZ_CHECK(again.ok() && again.value() == state.value());
    RatchetState sending = state.value();
    (void)ratchet_encrypt(sending, Bytes{'x'}, Bytes{});
    RatchetState receiving = state.value();
    receive_unchanged_unless_opened(receiving, fixed.message);
  }

  if (auto message = ratchet_message_from_json(text)) {
    auto again = ratchet_message_from_json(ratchet_message_to_json(message.value()));
    QN_FUZZ_CHECK(again.ok() && again.value() == message.value());
    RatchetState state = fixed.responder;
    receive_unchanged_unless_opened(state, message.value());
  }

  if (auto legacy = encrypted_message_from_json(text)) {
    auto again = encrypted_message_from_json(encrypted_message_to_json(legacy.value()));
    QN_FUZZ_CHECK(again.ok() && again.value() == legacy.value());
    (void)legacy_decrypt(legacy.value(), fixed.legacy_secret);
  }
  return 0;
}
