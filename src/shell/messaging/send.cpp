#include "shell/messaging/send.h"

#include <quillnest_crypto.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/user_id.h"
#include "base/utf8.h"
#include "relay_client/envelope.h"
#include "relay_client/envelope_record.h"
#include "shell/app/console_lines.h"
#include "shell/messaging/outbox_post.h"
#include "storage/json_text.h"
#include "text/screen_text.h"

namespace qn {

namespace {

constexpr std::size_t kPreviewChars = 40;
crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Recipient {
  std::string chat_key;
  std::string peer_key;
  std::string user_id;  // the partner's id at the relay
};

// Caller holds the lock. The sealed message enters the history and the
// outbox together, before anything is posted: from here on it is either
// taken by the relay or shown as not sent, never lost.
void record_sealed(AppState& s, const Recipient& to, StoredMessage message,
                   const Envelope& envelope) {
  s.outbox.add(OutboxRecord{message.id, to.chat_key, Delivery::Unsent, {},
                            envelope_record(envelope), now_millis()});
  if (auto chat = s.chats.find(to.chat_key); chat != s.chats.end())
    chat->second.last_msg = utf8_prefix(message.text, kPreviewChars);
  s.messages[to.chat_key].push_back(std::move(message));
}

enum class RatchetOutcome { Sealed, UseLegacy };

// Seals `text` with the chat's ratchet session and records it. The caller
// holds the lock, so the push channel cannot advance or replace this session
// between reading it and storing it advanced. UseLegacy: there is no usable
// session (nothing changed).
RatchetOutcome seal_by_ratchet(AppState& s, const Recipient& to, const std::string& text,
                               SendReport& report) {
  Sealed sealed = s.sessions.seal(to.chat_key, bytes_of(text), bytes_of(s.display_name));
  switch (sealed.status) {
    case Sealed::Status::Sealed:
      break;
    case Sealed::Status::NoSession:
    case Sealed::Status::NoHandshake:
      return RatchetOutcome::UseLegacy;
    case Sealed::Status::BadState:
    case Sealed::Status::EncryptFailed:
      // A damaged stored session must not end the program: like a failing
      // seal, it sends the message by the older scheme.
      print_err("[!] Ratchet encrypt failed: " + screen_safe(sealed.error->display()) +
                " — falling back to legacy DH\n");
      return RatchetOutcome::UseLegacy;
  }
  const crypto::RatchetMessage& m = sealed.message;
  const std::optional<PendingX3dh>& handshake = sealed.handshake;
  const std::string message_json = crypto::ratchet_message_to_json(m);
  // The handshake travels in this envelope, which is posted again until the
  // relay takes it: the partner can always set up the session from it.
  const Envelope body =
      handshake ? build_prekey_envelope("PreKeyMessage", to.user_id, s.x25519_pk, m.id,
                                        message_json, m.nonce, *handshake)
                : build_message_envelope(to.user_id, s.x25519_pk, m.id, message_json,
                                         sealed.counter);
  report.form = handshake ? SendForm::X3dh : SendForm::Ratchet;
  report.message_id = m.id;
  record_sealed(s, to, StoredMessage{m.id, text, now_millis(), true}, body);
  return RatchetOutcome::Sealed;
}

// False: the report says why nothing was sealed.
bool seal_legacy(const AppHandle& app, const std::string& text, const Recipient& to,
                 SendReport& report) {
  std::string own_pk;
  std::string own_sk;
  {
    std::lock_guard lock(app->mu);
    own_pk = app->state.x25519_pk;
    own_sk = app->state.x25519_sk;
  }
  auto shared = crypto::x25519_dh(own_sk, to.peer_key);
  crypto::wipe(own_sk);
  if (!shared) {
    report.status = SendReport::Status::DhFailed;
    report.error = shared.error().display();
    return false;
  }
  auto sealed = crypto::legacy_encrypt(text, shared.value(), own_pk);
  crypto::wipe(shared.value());
  if (!sealed) {
    report.status = SendReport::Status::EncryptFailed;
    report.error = sealed.error().display();
    return false;
  }
  const crypto::EncryptedMessage& m = sealed.value();
  report.form = SendForm::Legacy;
  report.message_id = m.id;
  std::lock_guard lock(app->mu);
  record_sealed(app->state, to,
                StoredMessage{m.id, text, static_cast<std::int64_t>(m.timestamp), true},
                build_legacy_envelope(to.user_id, own_pk, m.id, m.nonce, m.ciphertext));
  return true;
}

// Posts what is waiting in the outbox, this message last, and reads its fate.
void post_sealed(const AppHandle& app, SendReport& report) {
  (void)post_outbox(app, false, Announce::Background, report.message_id);
  std::lock_guard lock(app->mu);
  const OutboxRecord* r = app->state.outbox.find(report.message_id);
  const Delivery state = r != nullptr ? r->state : Delivery::Unsent;
  report.reason = r != nullptr ? r->reason : std::string(kReasonUnreachable);
  switch (state) {
    case Delivery::Waiting:
    case Delivery::Delivered:
    case Delivery::Resent:
      report.status = SendReport::Status::Sent;
      return;
    case Delivery::Unsent:
      report.status = SendReport::Status::NotSentYet;
      return;
    case Delivery::Refused:
      report.status = SendReport::Status::Refused;
      return;
  }
}

}  // namespace

SendReport send_text(const AppHandle& app, const std::optional<std::string>& chat_key,
                     const std::string& line) {
  // A line that is not UTF-8 is repaired before it is sealed: the partner's
  // decryption refuses such text (and would drop a working session), and our
  // own copy is saved repaired, so both sides keep the same text.
  const std::string text = utf8_repaired(line);
  SendReport report;
  Recipient to;
  {
    std::unique_lock lock(app->mu);
    AppState& s = app->state;
    const std::optional<std::string>& key = chat_key ? chat_key : s.active_chat;
    if (!key) {
      report.status = SendReport::Status::NoActiveChat;
      return report;
    }
    to.chat_key = *key;
    report.chat_id = to.chat_key;
    auto chat = s.chats.find(to.chat_key);
    if (chat == s.chats.end()) {
      report.status = SendReport::Status::ChatNotFound;
      return report;
    }
    // Checked before sealing: a message the relay can never take must not
    // spend a message key or wait in the outbox for ever.
    if (!fits_relay_limit(text.size(), s.display_name.size())) {
      report.status = SendReport::Status::TooLarge;
      report.reason = kReasonTooLarge;
      return report;
    }
    to.peer_key = chat->second.peer_pk;
    to.user_id = user_id_of(to.peer_key);
    if (seal_by_ratchet(s, to, text, report) == RatchetOutcome::Sealed) {
      lock.unlock();
      post_sealed(app, report);
      return report;
    }
  }
  if (seal_legacy(app, text, to, report)) post_sealed(app, report);
  return report;
}

void send_message(const AppHandle& app, const std::string& line) {
  const SendReport report = send_text(app, std::nullopt, line);
  switch (report.status) {
    case SendReport::Status::NoActiveChat:
      print_out("No active conversation. Use /open <user_id> first.\n");
      return;
    case SendReport::Status::ChatNotFound:
      print_out("Chat not found.\n");
      return;
    case SendReport::Status::NotSentYet:
    case SendReport::Status::Refused:
    case SendReport::Status::TooLarge:
      print_out("not sent: " + screen_safe(report.reason) + "\n");
      return;
    case SendReport::Status::DhFailed:
      print_out("[!] DH shared secret failed: " + screen_safe(report.error) + "\n");
      return;
    case SendReport::Status::EncryptFailed:
      print_out("[!] Encryption failed: " + screen_safe(report.error) + "\n");
      return;
    case SendReport::Status::Sent:
      break;
  }
  switch (report.form) {
    case SendForm::X3dh: print_out("Sent (X3DH)\n"); return;
    case SendForm::Ratchet: print_out("Sent\n"); return;
    case SendForm::Legacy: print_out("Sent (legacy DH)\n"); return;
  }
}

void retry_outbox(const AppHandle& app) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(app->mu);
    waiting = app->state.outbox.to_post(true).size();
  }
  if (waiting == 0) {
    print_out("Nothing to send again.\n");
    return;
  }
  const OutboxRun run = post_outbox(app, true, Announce::Background);
  std::size_t sent = 0;
  for (const auto& [id, state] : run.outcome) sent += state == Delivery::Waiting ? 1 : 0;
  print_out("Sent " + std::to_string(sent) + " of " + std::to_string(waiting) +
            " waiting message(s).\n");
}

}  // namespace qn
