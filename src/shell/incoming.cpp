#include "shell/incoming.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "shell/console_lines.h"
#include "text/screen_text.h"
#include "relay_client/envelope.h"
#include "relay_client/http_request.h"
#include "relay_client/relay_api.h"
#include "base/utf8.h"
#include "session/handshake_role.h"
#include "session/session_answer.h"
#include "shell/app_events.h"
#include "shell/app_store.h"
#include "shell/incoming_ack.h"
#include "shell/recovery.h"
#include "storage/chat_store.h"
#include "storage/prekey_store.h"

namespace qn {

const std::string DESYNC_NOTICE =
    "🔄 Сессия шифрования была рассинхронизирована. Восстанавливаю — следующие сообщения "
    "придут нормально.";

namespace {

const std::string kParseError = "🔒 [parse error]";
const std::string kDecryptFail = "🔒 [decrypt fail]";
const std::string kEncrypted = "🔒 [encrypted]";
const std::string kX3dhFailed = "🔒 [encrypted — X3DH failed]";
const std::string kMitm = "🔒 [MITM detected — SPK signature invalid]";

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}


std::optional<crypto::RatchetMessage> parse_ratchet_ciphertext(const std::string& ciphertext) {
  crypto::Bytes bytes = crypto::hex_decode_lenient(ciphertext);
  std::string text(bytes.begin(), bytes.end());
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  crypto::Result<crypto::RatchetMessage> message = crypto::ratchet_message_from_json(text);
  if (!message) return std::nullopt;
  return std::move(message).value();
}

std::string parse_error_line(const std::string& ciphertext) {
  return "[relay] decrypt: failed to parse hex (len=" + std::to_string(ciphertext.size()) + ")";
}

// What a receive step did, as the lines shown above the prompt.
std::vector<std::string> receipt_lines(const crypto::RatchetReceipt& receipt,
                                       const crypto::RatchetMessage& message) {
  std::vector<std::string> lines;
  switch (receipt.header) {
    case crypto::RatchetReceipt::Header::New:
      lines.push_back("[relay] DH rotation: new header_key (old=" +
                      utf8_prefix(receipt.previous_key, 16) + "..., new=" +
                      utf8_prefix(message.header_key, 16) + "...)");
      if (receipt.stepped) lines.push_back("[relay] DH step OK");
      if (receipt.step_error) {
        lines.push_back("[relay] DH step FAILED: " + receipt.step_error->display());
      }
      break;
    case crypto::RatchetReceipt::Header::Same:
      lines.push_back("[relay] Same header_key — symmetric ratchet (ci=" +
                      std::to_string(message.chain_index) +
                      ", recv_idx=" + std::to_string(receipt.receiving_index) + ")");
      break;
    case crypto::RatchetReceipt::Header::Absent:
      break;
  }
  return lines;
}

// The ratchet's steps are routine detail: a step that fails shows up as a
// message that does not decrypt, which is shown whatever the mode.
void print_lines(AppState& s, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) background_print(s, line, LineKind::Diagnostic);
}

// The legacy single-DH scheme. The record is assembled from the delivered
// members as a proper JSON document, so quotes or backslashes in them cannot
// change its structure.
std::optional<std::string> legacy_receive(const std::string& own_sk, const DeliveredMessage& d) {
  crypto::Result<crypto::Bytes> shared = crypto::x25519_dh(own_sk, d.sender_pk);
  if (!shared) return std::nullopt;
  nlohmann::ordered_json record;
  record["id"] = d.id;
  record["sender_pk"] = d.sender_pk;
  record["nonce"] = d.nonce;
  record["ciphertext"] = d.ciphertext;
  record["timestamp"] = d.timestamp;
  std::optional<std::string> out;
  crypto::Result<crypto::EncryptedMessage> message =
      crypto::encrypted_message_from_json(record.dump());
  if (message) {
    crypto::Result<std::string> plaintext = crypto::legacy_decrypt(message.value(), shared.value());
    if (plaintext) out = std::move(plaintext).value();
  }
  crypto::wipe(shared.value());
  return out;
}

// The responder side of X3DH for a message that opens a session. Returns
// the display text, or nothing when a stop cut one of the sender's lookups
// short (nothing has been changed then). The caller holds the lock across the whole
// step, relay lookups included, so that nothing else touches this peer meanwhile.
std::optional<std::string> respond_to_handshake(RelayApi& relay, const DataFolder& data,
                                                AppState& s,
                                                const std::string& peer_id,
                                                const std::string& own_sk,
                                                const DeliveredMessage& d) {
  std::string spk_secret = signed_pre_key_secret(data).value_or("");
  std::vector<std::string> secrets = one_time_pre_key_secrets(data);
  std::vector<std::string> publics = one_time_pre_key_publics(data);

  // A named one-time pre-key is looked up by its public half. A sender that
  // names none (or one we do not hold) used none, as far as we know; older
  // senders may still have used our first key without saying so, which is
  // tried only if the message does not decrypt otherwise.
  std::optional<std::size_t> named_index;
  if (d.used_otk_id) {
    for (std::size_t i = 0; i < publics.size() && i < secrets.size(); ++i) {
      if (publics[i] == *d.used_otk_id) {
        named_index = i;
        break;
      }
    }
  }

  RelayResult<RelayIdentity> identity = relay.identity(peer_id);
  std::string sender_identity = identity ? identity->x25519_public_key.value_or("") : "";
  std::string sender_ed25519 = identity ? identity->ed25519_public_key.value_or("") : "";
  RelayResult<RelayPrekeyBundle> bundle = relay.bundle(peer_id);
  std::string sender_spk = bundle ? bundle->signed_pre_key : "";
  std::string sender_spk_sig = bundle ? bundle->signed_pre_key_sig.value_or("") : "";
  if (request_stop_requested() && (!identity || !bundle)) return std::nullopt;

  if (!sender_ed25519.empty() && !sender_spk.empty() && !sender_spk_sig.empty()) {
    crypto::Result<bool> valid = crypto::ed25519_verify(sender_spk, sender_spk_sig, sender_ed25519);
    if (!valid) {
      background_print(s, "[relay] Signature verification skipped: " + valid.error().display());
    } else if (valid.value()) {
      background_print(s, "[relay] Ed25519 SPK signature verified for " + peer_id, LineKind::Diagnostic);
    } else {
      background_print(s, "[relay] ⚠️  Ed25519 SPK signature INVALID for " + peer_id +
                              " — possible MITM! Rejecting handshake.");
      return kMitm;
    }
  }

  ResponderKeys keys;
  keys.own_sk = own_sk;
  keys.spk_secret = spk_secret;
  keys.sender_identity = sender_identity;
  keys.ephemeral_key = d.ephemeral_key.value_or("");
  if (named_index) {
    keys.named_otk = secrets[*named_index];
  } else if (!secrets.empty()) {
    keys.fallback_otk = secrets[0];
  }
  const std::optional<crypto::RatchetMessage> message = parse_ratchet_ciphertext(d.ciphertext);
  Answered answered = answer_handshake(keys, message);
  crypto::wipe(keys.own_sk);
  crypto::wipe(keys.spk_secret);
  if (keys.named_otk) crypto::wipe(*keys.named_otk);
  if (keys.fallback_otk) crypto::wipe(*keys.fallback_otk);
  if (answered.error) {
    for (std::string& secret : secrets) crypto::wipe(secret);
    crypto::wipe(spk_secret);
    background_print(s, "[relay] X3DH respond failed: " + answered.error->display(), LineKind::Diagnostic);
    return kX3dhFailed;
  }
  s.sessions.answer(peer_id, answered.session);
  report_session(s, peer_id, SessionEvent::HandshakeDone);

  std::optional<std::size_t> consumed;
  if (answered.used == UsedOtk::Named) consumed = named_index;
  if (answered.used == UsedOtk::Fallback) consumed = 0;
  if (consumed && *consumed < secrets.size()) {
    secrets.erase(secrets.begin() + static_cast<std::ptrdiff_t>(*consumed));
    if (*consumed < publics.size()) {
      publics.erase(publics.begin() + static_cast<std::ptrdiff_t>(*consumed));
    }
    // One write keeps the two lists in step. A failure is reported by the
    // store; the session, which reading the message needs, is saved with it.
    (void)save_one_time_pre_keys(data, secrets, publics);
  }
  for (std::string& secret : secrets) crypto::wipe(secret);
  crypto::wipe(spk_secret);

  if (!message) {
    background_print(s, parse_error_line(d.ciphertext), LineKind::Diagnostic);
    return kParseError;
  }
  print_lines(s, receipt_lines(*answered.receipt, *message));
  if (!answered.receipt->text) return kDecryptFail;
  return std::move(answered.receipt->text).value();
}

// A delivery receipt counts only for a message of ours that went to the
// partner who sends it.
void take_receipt(const AppHandle& app, const DeliveredMessage& d) {
  const std::string partner = d.sender_pk.substr(0, 16);
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  if (std::optional<std::string> chat = s.awaiting_receipt.confirm(d.message_id, partner)) {
    report_delivered(s, d.message_id, *chat);
  }
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Undoes mark_seen for a message left for the relay to deliver again.
void forget_seen(SeenIds& seen, const std::string& id) {
  if (!seen.queue.empty() && seen.queue.back() == id) {
    seen.queue.pop_back();
    seen.set.erase(id);
  }
}

}  // namespace

std::optional<std::string> ratchet_receive(AppState& locked_state, const std::string& peer_id,
                                           const std::string& ciphertext) {
  std::optional<crypto::RatchetMessage> message = parse_ratchet_ciphertext(ciphertext);
  if (!message) {
    background_print(locked_state, parse_error_line(ciphertext), LineKind::Diagnostic);
    return kParseError;
  }
  std::optional<crypto::RatchetReceipt> receipt = locked_state.sessions.open(peer_id, *message);
  if (!receipt) return std::nullopt;
  print_lines(locked_state, receipt_lines(*receipt, *message));
  if (!receipt->text) return std::nullopt;
  return std::move(receipt->text).value();
}

void handle_incoming(const AppHandle& app, const DeliveredMessage& d) {
  if (!d.is_object) {
    print_err("[relay] Dropped a delivered value that is not a message object\n");
    return;
  }
  if (d.kind == "receipt") {
    // Receipts are neither stored nor acknowledged.
    take_receipt(app, d);
    return;
  }
  if (d.kind == "typing") return;
  // Keys are ASCII hex; a message without one names no user, so there is no
  // chat to file it under.
  if (d.sender_pk.empty() || !is_ascii(d.sender_pk)) {
    print_err("[relay] Dropped message " + screen_safe(d.id) + ": it names no usable sender\n");
    // The relay holds a message until it is acknowledged: one that can never
    // be read would otherwise come back at every connection until it expires.
    // It is acknowledged under the sender text it was posted with.
    if (!d.id.empty() && !d.sender_pk.empty()) (void)app->relay->ack(d.id, d.sender_pk);
    return;
  }
  const bool greeting = d.kind == "contact_hello";

  bool duplicate = false;
  {
    std::lock_guard lock(app->mu);
    duplicate = !mark_seen(app->state.seen_ids, d.id);
  }
  if (duplicate) {
    acknowledge_duplicate(app, d.id, d.sender_pk.substr(0, 16));
    return;
  }

  const std::string peer_id = d.sender_pk.substr(0, 16);
  bool known_partner = false;
  {
    std::lock_guard lock(app->mu);
    known_partner = app->state.chats.contains(peer_id);
  }

  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    if (!s.chats.contains(peer_id)) {
      ChatEntry entry;
      entry.name = greeting && d.sender_name && !d.sender_name->empty() ? *d.sender_name : peer_id;
      entry.peer_pk = d.sender_pk;
      s.chats[peer_id] = entry;
      report_new_contact(s, peer_id, entry.name, greeting);
    }
  }

  std::optional<std::string> text;
  bool recover = false;
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    std::string own_sk = s.x25519_sk;

    bool prekey = d.ephemeral_key.has_value();
    if (prekey && !d.ephemeral_key->empty() && s.sessions.ready(peer_id)) {
      // Both sides initiated: the partner's handshake wins when the partner is
      // the one that initiates by the rule both sides apply.
      if (handshake_role(d.sender_pk, s.x25519_pk) == HandshakeRole::Initiator) {
        background_print(s, "[relay] X3DH collision with " + peer_id +
                                " — peer's key is lower, discarding our own initiated state",
                         LineKind::Diagnostic);
        s.sessions.drop_session(peer_id);
      } else {
        background_print(s, "[relay] Ignoring PreKeyMessage — already initiator", LineKind::Diagnostic);
        prekey = false;
      }
    }

    bool abandoned = false;
    if (prekey) {
      text = respond_to_handshake(*app->relay, app->data, s, peer_id, own_sk, d);
      abandoned = !text;
    }

    const std::optional<crypto::RatchetMessage> ratchet_message =
        text || abandoned ? std::nullopt : parse_ratchet_ciphertext(d.ciphertext);
    if (!text && !abandoned) {
      if (ratchet_message) {
        if (std::optional<crypto::RatchetReceipt> receipt = s.sessions.open(peer_id, *ratchet_message)) {
          print_lines(s, receipt_lines(*receipt, *ratchet_message));
          if (receipt->text) {
            text = std::move(receipt->text).value();
          } else {
            text = DESYNC_NOTICE;
            recover = true;
          }
        }
      } else if (s.sessions.usable(peer_id)) {
        // Not a ratchet message at all: a partner whose session is gone
        // writes by the legacy scheme.
        text = legacy_receive(own_sk, d);
        if (!text) {
          background_print(s, parse_error_line(d.ciphertext), LineKind::Diagnostic);
          text = kParseError;
        }
      }
    }

    if (!text && !abandoned) {
      text = legacy_receive(own_sk, d);
      // A ratchet message from a partner while this side holds no session:
      // the partner still has one and will not write by the legacy scheme,
      // so without a rebuild this side would stay deaf to it.
      if (!text && known_partner && ratchet_message) {
        text = DESYNC_NOTICE;
        recover = true;
      }
      if (!text) text = kEncrypted;
    }
    crypto::wipe(own_sk);
    if (abandoned) {
      // The task is being stopped: the message is neither stored nor
      // acknowledged, so the relay delivers it again and it must not count
      // as seen then.
      forget_seen(s.seen_ids, d.id);
      return;
    }
  }

  if (recover) recovery_trigger(app, peer_id, d.sender_pk);

  const bool reset_marker = *text == SESSION_RESET_MARKER;
  if (reset_marker) {
    std::lock_guard lock(app->mu);
    background_print(app->state,
                     "[crypto] Session reset handshake received from " + peer_id + " — session rebuilt");
    app->state.sessions.note_reset(peer_id, std::chrono::steady_clock::now());
    report_session(app->state, peer_id, SessionEvent::ResetByPartner);
  }

  if (!greeting && !reset_marker) {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    std::string name = peer_id;
    auto chat = s.chats.find(peer_id);
    if (chat != s.chats.end()) {
      if (s.active_chat != peer_id) chat->second.unread += 1;
      chat->second.last_msg = utf8_prefix(*text, 40);
      name = chat->second.name;
    }
    s.messages[peer_id].push_back(
        StoredMessage{d.id, *text, static_cast<std::int64_t>(d.timestamp), false});
    report_received(s, ReceivedEvent{peer_id, name, *text, d.id, d.timestamp, now_millis()});
  }

  save_and_acknowledge(app, d.id, peer_id);
}

}  // namespace qn
