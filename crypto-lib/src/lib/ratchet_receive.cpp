#include <utility>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

void wipe_secrets(RatchetState& state) {
  wipe(state.root_key);
  for (std::optional<Bytes>* slot : {&state.sending_chain_key, &state.receiving_chain_key,
                                     &state.sending_ratchet_priv}) {
    if (*slot) wipe(**slot);
  }
  for (auto& [index, key] : state.skipped_keys) wipe(key);
}

}  // namespace

RatchetReceipt ratchet_receive(RatchetState& state, const RatchetMessage& message) {
  RatchetReceipt receipt;
  if (state.receiving_ratchet_pub) receipt.previous_key = hex_encode(*state.receiving_ratchet_pub);
  receipt.receiving_index = state.next_receiving_index;

  // Both the step and ratchet_decrypt change the state as they go, so they
  // run on a copy that is kept only if the message opens.
  RatchetState work = state;
  const std::string& header = message.header_key;
  if (!header.empty()) {
    receipt.header =
        header == receipt.previous_key ? RatchetReceipt::Header::Same : RatchetReceipt::Header::New;
  }
  if (receipt.header == RatchetReceipt::Header::New) {
    Result<Bytes> remote = hex_decode(header);
    if (remote) {
      Status step = ratchet_dh_step(work, remote.value(), false);
      receipt.stepped = step.ok();
      if (!step) receipt.step_error = step.error();
    }
  }
  receipt.text = ratchet_decrypt(work, message);
  if (receipt.text) {
    wipe_secrets(state);
    state = std::move(work);
  } else {
    wipe_secrets(work);
  }
  return receipt;
}

}  // namespace qn::crypto
