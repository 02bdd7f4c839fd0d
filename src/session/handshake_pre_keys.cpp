/*
 * Holds the secrets for one incoming handshake from the key store to their wiping. read() loads
 * them, answer() picks the one-time key to offer and leaves the computation to answer_handshake(),
 * and consume() removes the key that was used and saves both lists. The index found by answer() is
 * kept for consume(), so the two must be called in that order on the same object.
 */
#include "session/handshake_pre_keys.h"

#include <iterator>
#include <utility>

#include "storage/prekey_store.h"

namespace qn {
namespace {

// One probe for the whole process, shared by every instance and not guarded by a lock.
HandshakePreKeys::WipeProbe wipe_probe = nullptr;

}  // namespace

HandshakePreKeys HandshakePreKeys::read(const DataFolder& folder) {
  return HandshakePreKeys(folder, signed_pre_key_secret(folder).value_or(""),
                          one_time_pre_key_secrets(folder), one_time_pre_key_publics(folder));
}

// The folder is kept by reference and must outlive the object, as consume() writes through it.
HandshakePreKeys::HandshakePreKeys(const DataFolder& folder, std::string signed_secret,
                                   std::vector<std::string> one_time_secrets,
                                   std::vector<std::string> one_time_publics)
    : folder_(folder),
      signed_secret_(std::move(signed_secret)),
      one_time_secrets_(std::move(one_time_secrets)),
      one_time_publics_(std::move(one_time_publics)) {}

HandshakePreKeys::~HandshakePreKeys() {
  crypto::wipe(signed_secret_);
  for (std::string& secret : one_time_secrets_) crypto::wipe(secret);
  if (wipe_probe) wipe_probe(signed_secret_, one_time_secrets_);
}

void HandshakePreKeys::set_wipe_probe(WipeProbe probe) { wipe_probe = probe; }

std::optional<std::size_t> HandshakePreKeys::held_index(
    const std::optional<std::string>& named_public) const {
  if (!named_public) return std::nullopt;
  // Stops at the shorter list, so the index returned is valid for the secrets as well.
  for (std::size_t i = 0; i < one_time_publics_.size() && i < one_time_secrets_.size(); ++i) {
    if (one_time_publics_[i] == *named_public) return i;
  }
  return std::nullopt;
}

Answered HandshakePreKeys::answer(const std::string& own_sk, const std::string& sender_identity,
                                  const std::string& ephemeral_key,
                                  const std::optional<std::string>& named_public,
                                  const std::optional<crypto::RatchetMessage>& message) {
  named_index_ = held_index(named_public);
  ResponderKeys keys;
  keys.own_sk = own_sk;
  keys.spk_secret = signed_secret_;
  keys.sender_identity = sender_identity;
  keys.ephemeral_key = ephemeral_key;
  // At most one of the two keys is set: a held key that was named rules out the fallback.
  if (named_index_) {
    keys.named_otk = one_time_secrets_[*named_index_];
  } else if (!one_time_secrets_.empty()) {
    keys.fallback_otk = one_time_secrets_[0];
  }
  Answered answered = answer_handshake(keys, message);
  crypto::wipe(keys.own_sk);
  crypto::wipe(keys.spk_secret);
  if (keys.named_otk) crypto::wipe(*keys.named_otk);
  if (keys.fallback_otk) crypto::wipe(*keys.fallback_otk);
  return answered;
}

// Call it once per answer: named_index_ is not reset, so a second call would remove the key that
// moved into the slot. With three keys and index 1 used, the third key moves to index 1.
void HandshakePreKeys::consume(const Answered& answered) {
  if (answered.error) return;
  std::optional<std::size_t> used;
  if (answered.used == UsedOtk::Named) used = named_index_;
  if (answered.used == UsedOtk::Fallback) used = 0;
  if (!used || *used >= one_time_secrets_.size()) return;
  // The removed secret is wiped here: the erase would free it unwiped.
  crypto::wipe(one_time_secrets_[*used]);
  one_time_secrets_.erase(std::next(one_time_secrets_.begin(), static_cast<std::ptrdiff_t>(*used)));
  if (*used < one_time_publics_.size()) {
    one_time_publics_.erase(
        std::next(one_time_publics_.begin(), static_cast<std::ptrdiff_t>(*used)));
  }
  (void)save_one_time_pre_keys(folder_, one_time_secrets_, one_time_publics_);
}

}  // namespace qn
