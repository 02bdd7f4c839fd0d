// The own pre-keys that answer one incoming handshake: the signed pre-key's
// secret and the one-time pre-keys, read from the key store for that answer,
// the one the sender named looked up, the answer computed and the one-time
// key it used taken out of the store.
//
// The secrets live only inside this object and are wiped when it goes,
// whichever way the answer ends (answered, refused as forged, abandoned by a
// stop), so no early return can leave one readable in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <quillnest_crypto.h>

#include "session/session_answer.h"
#include "storage/data_folder.h"

namespace qn {

class HandshakePreKeys {
 public:
  // Reads the signed pre-key's secret and both one-time lists from the key
  // store; what is missing reads as empty.
  static HandshakePreKeys read(const DataFolder& folder);

  HandshakePreKeys(const DataFolder& folder, std::string signed_secret,
                   std::vector<std::string> one_time_secrets,
                   std::vector<std::string> one_time_publics);
  ~HandshakePreKeys();
  HandshakePreKeys(const HandshakePreKeys&) = delete;
  HandshakePreKeys& operator=(const HandshakePreKeys&) = delete;

  // Answers the handshake. `named_public` is the public half of the one-time
  // pre-key the sender says it used: a key we hold is used; a sender that
  // names none (or one we do not hold) used none as far as we know, and our
  // first one-time key is tried only when the message does not open
  // otherwise (older senders used it without saying so). The keys handed to
  // the computation are wiped before this returns.
  Answered answer(const std::string& own_sk, const std::string& sender_identity,
                  const std::string& ephemeral_key,
                  const std::optional<std::string>& named_public,
                  const std::optional<crypto::RatchetMessage>& message);

  // Takes the one-time pre-key `answered` used out of the store, both lists in
  // one write so they stay in step. Nothing happens when none was used. A
  // failed write is reported by the store; the answer stands.
  void consume(const Answered& answered);

  // For tests: when set, the destructor calls it with every secret after
  // wiping them, still in place, so a test can see that none outlives the
  // object. Not for use outside tests.
  using WipeProbe = void (*)(const std::string& signed_secret,
                             const std::vector<std::string>& one_time_secrets);
  static void set_wipe_probe(WipeProbe probe);

 private:
  // The index of the held one-time key whose public half is `named_public`.
  std::optional<std::size_t> held_index(const std::optional<std::string>& named_public) const;

  const DataFolder& folder_;
  std::string signed_secret_;
  // The held key the sender named, as found by the last answer.
  std::optional<std::size_t> named_index_;
  std::vector<std::string> one_time_secrets_;
  std::vector<std::string> one_time_publics_;
};

}  // namespace qn
