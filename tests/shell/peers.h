// Building what a partner's client would send: legacy records, ratchet
// messages and session-opening handshakes, with the cryptography library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_relay.h"
#include "quillnest_crypto.h"
#include "storage/data_folder.h"

namespace qn::test {

using nlohmann::json;

struct Peer {
  crypto::IdentityKeys keys;
  crypto::KeyPair spk;  // its published signed pre-key
  std::string id() const { return keys.x25519_pk.substr(0, 16); }
  const std::string& pk() const { return keys.x25519_pk; }
};

Peer make_peer(const crypto::IdentityKeys& keys);
// Serves the peer's identity and pre-key bundle (with a valid or a forged
// signature over the signed pre-key).
void publish(FakeRelay& relay, const Peer& peer, bool forge_signature = false);

json legacy_from(const Peer& from, const std::string& to_pk, const std::string& text,
                 const std::string& id = "");

// A session that `initiator` set up towards a responder holding `spk`, and
// the responder's side of it.
struct SessionPair {
  crypto::RatchetState initiator;
  crypto::RatchetState responder;
};
SessionPair make_session_pair();

json ratchet_from(const Peer& from, crypto::RatchetState& state, const std::string& text);

// The responder's own pre-keys, stored in the key store of the given data
// directory.
struct OwnPrekeys {
  crypto::KeyPair spk;
  std::vector<crypto::KeyPair> otks;
  std::vector<std::string> publics() const;
};
OwnPrekeys install_prekeys(const DataFolder& folder, std::size_t one_time_count);

// A first message from `from` that opens a session with the holder of
// `to_keys` and `prekeys`. `otk` is the index of the one-time pre-key used
// (none: none used); `named` is the text sent as "used_otk_id" (none: omitted).
json prekey_from(const Peer& from, const crypto::IdentityKeys& to_keys, const OwnPrekeys& prekeys,
                 const std::optional<std::string>& otk_public, const std::optional<std::string>& named,
                 const std::string& text, crypto::RatchetState* sender_state = nullptr);

crypto::Bytes bytes_of(const std::string& text);

}  // namespace qn::test
