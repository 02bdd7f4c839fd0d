// Every relay endpoint the client uses, as one interface taking and returning
// typed records. The JSON of the requests and answers stays behind it; tests
// that need a relay misbehaving in a way the real one never does implement it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_client/delivered_message.h"
#include "relay_client/envelope.h"
#include "relay_client/relay_records.h"
#include "relay_client/relay_result.h"
#include "relay_client/relay_settings.h"
#include "relay_client/request_book.h"

namespace qn {

// What became of a post to "/send".
struct SendAnswer {
  enum class Outcome { Accepted, Unanswered, Refused };
  Outcome outcome = Outcome::Unanswered;
  long status = 0;     // Refused: the HTTP status
  std::string reason;  // Refused: the relay's "error" text, when it gave one
};

// An answer on the push connection as the answer of "/send" it stands for.
SendAnswer send_answer_of(const PushAnswer& answer);

// One message to acknowledge, as "/ack" names it.
struct AckItem {
  std::string message_id;
  std::string sender_user_id;  // or the sender's whole public key
  bool unreadable = false;     // as ack_unreadable()
};

class PushLink;

// What proves, at registration, that the client holds both identity secrets
// (base/registration_proof.h).
struct RegistrationProof {
  std::string signature_hex;
  std::string mac_hex;
};

class RelayApi {
 public:
  virtual ~RelayApi() = default;

  // "/register" and "/register/identity".
  virtual RelayPosted register_key(const std::string& user_id, const std::string& x25519_pk) = 0;
  virtual RelayPosted register_identity(const std::string& user_id, const std::string& x25519_pk,
                                        const std::string& ed25519_pk) = 0;
  // "/register/key": the relay's key for registration proofs; Malformed when
  // the answer carries none (a relay that takes no proofs).
  virtual RelayResult<std::string> registration_key() { return RelayFailure::Malformed; }
  // "/register/identity" with the proof; a stand-in relay that knows no proofs
  // takes it as the plain form.
  virtual RelayPosted register_identity_proven(const std::string& user_id,
                                               const std::string& x25519_pk,
                                               const std::string& ed25519_pk,
                                               const RegistrationProof& proof) {
    (void)proof;
    return register_identity(user_id, x25519_pk, ed25519_pk);
  }
  // "/prekey/upload".
  virtual RelayPosted upload_prekeys(const PrekeyUpload& upload) = 0;

  // "/identity/{id}"; a user the relay does not know is an answer
  // (registered false), not a failure.
  virtual RelayResult<RelayIdentity> identity(const std::string& user_id) = 0;
  // "/prekey/{id}".
  virtual RelayResult<RelayPrekeyBundle> bundle(const std::string& user_id) = 0;
  // "/presence/query" for one user: absent inside when the answer has no entry.
  virtual RelayResult<std::optional<RelayPresence>> presence(const std::string& user_id) = 0;
  // "/send".
  virtual RelayPosted send(const Envelope& envelope) = 0;
  // "/send", telling a relay that refused the envelope (with its reason)
  // from one that did not answer. A stand-in relay that only implements
  // send() never refuses.
  virtual SendAnswer post_envelope(const Envelope& envelope);
  // "/auth/challenge": Malformed when the answer carries no challenge text.
  virtual RelayResult<std::string> challenge(const std::string& own_user_id) = 0;
  // "/messages/{id}": the stored messages, in the relay's order.
  virtual RelayResult<std::vector<DeliveredMessage>> fetch(const std::string& own_user_id) = 0;
  // "/ack". `sender_user_id` may also be the sender's whole public key: the
  // relay is told its first 16 characters, which is the user id.
  virtual RelayPosted ack(const std::string& message_id, const std::string& sender_user_id) = 0;
  // "/ack" for a message that could not be read: the relay also holds a
  // notice of it for the sender, whose client may then send its text again.
  // A relay that knows no such notice takes it as a plain acknowledgement.
  virtual RelayPosted ack_unreadable(const std::string& message_id,
                                     const std::string& sender_user_id) {
    return ack(message_id, sender_user_id);
  }
  // Several acknowledgements at once; for each, whether the relay took it.
  // A stand-in relay takes them one by one.
  virtual std::vector<bool> ack_all(const std::vector<AckItem>& acks);
  // While `link` is usable, posts and acknowledgements go over it instead of
  // HTTP (and over HTTP whenever it gives no answer); null: HTTP only. A
  // stand-in relay keeps to its own ways.
  virtual void use_push_link(std::shared_ptr<PushLink> link) { (void)link; }
  // The owner retires `user_id` before resetting the account
  // (base/account_retirement.h); `signature_hex` is the identity key's
  // signature over its statement. A stand-in relay that does not implement
  // it does not answer.
  virtual SendAnswer retire(const std::string& user_id, const std::string& signature_hex) {
    (void)user_id;
    (void)signature_hex;
    return SendAnswer{};
  }
};

// The relay the settings name, over HTTP. Failures of the request itself are
// reported on standard error by the request layer.
std::shared_ptr<RelayApi> make_http_relay_api(RelaySettings settings);

}  // namespace qn
