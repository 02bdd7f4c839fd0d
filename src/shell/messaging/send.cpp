#include "shell/messaging/send.h"

#include <quillnest_crypto.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "relay_client/envelope.h"
#include "relay_client/relay_api.h"
#include "base/user_id.h"
#include "base/utf8.h"
#include "shell/app/app_store.h"
#include "shell/app/console_lines.h"
#include "text/screen_text.h"
#include "storage/json_text.h"

namespace qn {

namespace {

constexpr std::size_t kPreviewChars = 40;
crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Caller holds the lock.
void record_sent(AppState& s, const std::string& chat_key, StoredMessage message) {
  if (auto chat = s.chats.find(chat_key); chat != s.chats.end())
    chat->second.last_msg = utf8_prefix(message.text, kPreviewChars);
  s.messages[chat_key].push_back(std::move(message));
}

struct Recipient {
  std::string chat_key;
  std::string peer_key;
  std::string user_id;  // the partner's id at the relay
};

enum class RatchetOutcome { Sent, NotSent, UseLegacy };

// Caller holds the lock. The message is stored and its receipt awaited.
void record_sent(AppState& s, const Recipient& to, StoredMessage message) {
  s.awaiting_receipt.expect(message.id, to.user_id);
  record_sent(s, to.chat_key, std::move(message));
}

// Seals and posts `text` with the chat's ratchet session. The caller holds the
// lock throughout. UseLegacy: there is no usable session (nothing changed).
RatchetOutcome send_by_ratchet(RelayApi& relay, AppState& s, const Recipient& to,
                               const std::string& text, SendReport& report) {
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
  const std::uint64_t counter = sealed.counter;
  const std::optional<PendingX3dh>& handshake = sealed.handshake;
  const std::string message_json = crypto::ratchet_message_to_json(m);
  const Envelope body =
      handshake ? build_prekey_envelope("PreKeyMessage", to.user_id, s.x25519_pk, m.id,
                                        message_json, m.nonce, *handshake)
                : build_message_envelope(to.user_id, s.x25519_pk, m.id, message_json, counter);
  if (!relay.send(body)) {
    report.status = SendReport::Status::RelayFailed;
    // The advanced session stays (its chain key is spent), but the handshake
    // must travel with the next message, or the partner can never set up the
    // session; the partner steps over the lost chain index.
    if (handshake) s.sessions.restore_handshake(to.chat_key, sealed.session_text, *handshake);
    return RatchetOutcome::NotSent;
  }
  report.status = SendReport::Status::Sent;
  report.form = handshake ? SendForm::X3dh : SendForm::Ratchet;
  report.message_id = m.id;
  record_sent(s, to, StoredMessage{m.id, text, now_millis(), true});
  return RatchetOutcome::Sent;
}

void send_legacy(const AppHandle& app, const std::string& text, const Recipient& to,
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
    return;
  }
  auto sealed = crypto::legacy_encrypt(text, shared.value(), own_pk);
  crypto::wipe(shared.value());
  if (!sealed) {
    report.status = SendReport::Status::EncryptFailed;
    report.error = sealed.error().display();
    return;
  }
  const crypto::EncryptedMessage& m = sealed.value();
  if (!app->relay->send(build_legacy_envelope(to.user_id, own_pk, m.id, m.nonce, m.ciphertext))) {
    report.status = SendReport::Status::RelayFailed;
    return;
  }
  report.status = SendReport::Status::Sent;
  report.form = SendForm::Legacy;
  report.message_id = m.id;
  {
    std::lock_guard lock(app->mu);
    record_sent(app->state, to,
                StoredMessage{m.id, text, static_cast<std::int64_t>(m.timestamp), true});
  }
  // The message went out either way; a failed save is reported by save_all
  // and the next save that succeeds writes it.
  (void)save_all(*app);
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
    // For a ratchet message the lock is held from reading the session to
    // writing it back and past the post, so the push channel cannot advance
    // or replace this session in between: two writers of one ratchet state
    // would make one of them reuse a chain key.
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
    to.peer_key = chat->second.peer_pk;
    to.user_id = user_id_of(to.peer_key);

    switch (send_by_ratchet(*app->relay, s, to, text, report)) {
      case RatchetOutcome::Sent:
        lock.unlock();
        (void)save_all(*app);  // sent; a failure is reported by the save
        return report;
      case RatchetOutcome::NotSent:
        return report;
      case RatchetOutcome::UseLegacy:
        break;
    }
  }
  send_legacy(app, text, to, report);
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
    case SendReport::Status::RelayFailed:
      print_out("Failed to send!\n");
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

}  // namespace qn
