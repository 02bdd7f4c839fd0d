#include "relay_client/incoming.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/console_lines.h"
#include "shell/screen_text.h"
#include "relay_client/envelope.h"
#include "relay_client/http_request.h"
#include "relay_client/incoming_ack.h"
#include "relay_client/recovery.h"
#include "relay_client/relay_api.h"
#include "relay_client/text_cut.h"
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

// The outcome of decrypting one ratchet message on a copy of the session;
// nothing is stored and nothing printed until the caller decides.
struct ReceiveAttempt {
  std::optional<std::string> text;           // plaintext or the parse-error placeholder
  std::optional<crypto::RatchetState> state;  // the advanced session, on success
  std::vector<std::string> lines;
};

std::optional<crypto::RatchetMessage> parse_ratchet_ciphertext(const std::string& ciphertext) {
  crypto::Bytes bytes = crypto::hex_decode_lenient(ciphertext);
  std::string text(bytes.begin(), bytes.end());
  if (text.empty() || !utf8_is_valid(text)) return std::nullopt;
  crypto::Result<crypto::RatchetMessage> message = crypto::ratchet_message_from_json(text);
  if (!message) return std::nullopt;
  return std::move(message).value();
}

std::string parse_error_line(const std::string& ciphertext) {
  return "[relay] decrypt: failed to parse hex (len=" + std::to_string(ciphertext.size()) + ")";
}

ReceiveAttempt try_receive(crypto::RatchetState state, const std::string& ciphertext) {
  ReceiveAttempt out;
  std::optional<crypto::RatchetMessage> message = parse_ratchet_ciphertext(ciphertext);
  if (!message) {
    out.lines.push_back(parse_error_line(ciphertext));
    out.text = kParseError;
    return out;
  }
  crypto::RatchetReceipt receipt = crypto::ratchet_receive(state, *message);
  switch (receipt.header) {
    case crypto::RatchetReceipt::Header::New:
      out.lines.push_back("[relay] DH rotation: new header_key (old=" +
                          utf8_prefix(receipt.previous_key, 16) + "..., new=" +
                          utf8_prefix(message->header_key, 16) + "...)");
      if (receipt.stepped) out.lines.push_back("[relay] DH step OK");
      if (receipt.step_error) {
        out.lines.push_back("[relay] DH step FAILED: " + receipt.step_error->display());
      }
      break;
    case crypto::RatchetReceipt::Header::Same:
      out.lines.push_back("[relay] Same header_key — symmetric ratchet (ci=" +
                          std::to_string(message->chain_index) +
                          ", recv_idx=" + std::to_string(receipt.receiving_index) + ")");
      break;
    case crypto::RatchetReceipt::Header::Absent:
      break;
  }
  if (receipt.text) {
    out.text = std::move(receipt.text).value();
    out.state = std::move(state);
  }
  return out;
}

void print_lines(AppState& s, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) background_print(s, line);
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

// One responder handshake with a given one-time pre-key (or none), followed
// by an attempt on the message it carried.
struct HandshakeAttempt {
  std::optional<crypto::CryptoError> error;  // x3dh_respond or ratchet_init failed
  crypto::RatchetState initial;
  ReceiveAttempt received;
};

HandshakeAttempt respond_once(const std::string& own_sk, const std::string& spk_secret,
                              const std::optional<std::string>& otk_secret,
                              const std::string& sender_identity, const DeliveredMessage& d) {
  HandshakeAttempt out;
  crypto::Result<crypto::Bytes> shared = crypto::x3dh_respond(
      own_sk, spk_secret, otk_secret, sender_identity, d.ephemeral_key.value_or(""));
  if (!shared) {
    out.error = shared.error();
    return out;
  }
  crypto::Result<crypto::Bytes> spk = crypto::hex_decode(spk_secret);
  crypto::Bytes own_key = spk ? std::move(spk.value()) : crypto::Bytes{};
  crypto::Result<crypto::RatchetState> state = crypto::ratchet_init(shared.value(), std::nullopt, own_key);
  crypto::wipe(shared.value());
  crypto::wipe(own_key);
  if (!state) {
    out.error = state.error();
    return out;
  }
  out.initial = std::move(state).value();
  out.received = try_receive(out.initial, d.ciphertext);
  return out;
}

// The responder side of X3DH for a message that opens a session. Returns
// the display text, or nothing when a stop cut one of the sender's lookups
// short (nothing has been changed then). The caller holds the lock across the whole
// step, relay lookups included, so that nothing else touches this peer meanwhile.
std::optional<std::string> respond_to_handshake(RelayApi& relay, AppState& s,
                                                const std::string& peer_id,
                                                const std::string& own_sk,
                                                const DeliveredMessage& d) {
  std::string spk_secret = signed_pre_key_secret().value_or("");
  std::vector<std::string> secrets = one_time_pre_key_secrets();
  std::vector<std::string> publics = one_time_pre_key_publics();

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
      background_print(s, "[relay] Ed25519 SPK signature verified for " + peer_id);
    } else {
      background_print(s, "[relay] ⚠️  Ed25519 SPK signature INVALID for " + peer_id +
                              " — possible MITM! Rejecting handshake.");
      return kMitm;
    }
  }

  std::optional<std::string> first_otk;
  if (named_index) first_otk = secrets[*named_index];
  HandshakeAttempt chosen = respond_once(own_sk, spk_secret, first_otk, sender_identity, d);
  if (chosen.error) {
    background_print(s, "[relay] X3DH respond failed: " + chosen.error->display());
    return kX3dhFailed;
  }
  std::optional<std::size_t> consumed = named_index;
  if (!chosen.received.text && !named_index && !secrets.empty()) {
    HandshakeAttempt retry = respond_once(own_sk, spk_secret, secrets[0], sender_identity, d);
    if (!retry.error && retry.received.text) {
      chosen = std::move(retry);
      consumed = 0;
    }
  }

  const crypto::RatchetState& session =
      chosen.received.state ? *chosen.received.state : chosen.initial;
  s.ratchet_states[peer_id] = crypto::ratchet_state_to_json(session);
  s.ratchet_ready.insert(peer_id);
  s.message_numbers[peer_id] = 0;

  if (consumed && *consumed < secrets.size()) {
    secrets.erase(secrets.begin() + static_cast<std::ptrdiff_t>(*consumed));
    if (*consumed < publics.size()) {
      publics.erase(publics.begin() + static_cast<std::ptrdiff_t>(*consumed));
    }
    // One write keeps the two lists in step. A failure is reported by the
    // store; the session, which reading the message needs, is saved with it.
    (void)save_one_time_pre_keys(secrets, publics);
  }
  for (std::string& secret : secrets) crypto::wipe(secret);
  crypto::wipe(spk_secret);

  print_lines(s, chosen.received.lines);
  return chosen.received.text.value_or(kDecryptFail);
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
                                           crypto::RatchetState state,
                                           const std::string& ciphertext) {
  ReceiveAttempt attempt = try_receive(std::move(state), ciphertext);
  print_lines(locked_state, attempt.lines);
  if (attempt.state) {
    locked_state.ratchet_states[peer_id] = crypto::ratchet_state_to_json(*attempt.state);
  }
  return attempt.text;
}

void handle_incoming(const AppHandle& app, const DeliveredMessage& d) {
  if (!d.is_object) {
    print_err("[relay] Dropped a delivered value that is not a message object\n");
    return;
  }
  if (d.kind == "typing" || d.kind == "receipt") return;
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
      if (greeting) background_print(s, "👋 New contact: " + entry.name);
    }
  }

  std::optional<std::string> text;
  bool recover = false;
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    std::string own_sk = s.x25519_sk;

    bool prekey = d.ephemeral_key.has_value();
    if (prekey && !d.ephemeral_key->empty() && s.ratchet_ready.contains(peer_id)) {
      if (!d.sender_pk.empty() && d.sender_pk < s.x25519_pk) {
        background_print(s, "[relay] X3DH collision with " + peer_id +
                                " — peer's key is lower, discarding our own initiated state");
        forget_session(s, peer_id);
      } else {
        background_print(s, "[relay] Ignoring PreKeyMessage — already initiator");
        prekey = false;
      }
    }

    bool abandoned = false;
    if (prekey) {
      text = respond_to_handshake(*app->relay, s, peer_id, own_sk, d);
      abandoned = !text;
    }

    if (!text && !abandoned) {
      auto stored = s.ratchet_states.find(peer_id);
      if (stored != s.ratchet_states.end()) {
        crypto::Result<crypto::RatchetState> state = crypto::ratchet_state_from_json(stored->second);
        if (state) {
          if (!parse_ratchet_ciphertext(d.ciphertext)) {
            // Not a ratchet message at all: a partner whose session is gone
            // writes by the legacy scheme.
            text = legacy_receive(own_sk, d);
            if (!text) {
              background_print(s, parse_error_line(d.ciphertext));
              text = kParseError;
            }
          } else {
            text = ratchet_receive(s, peer_id, std::move(state).value(), d.ciphertext);
            if (!text) {
              text = DESYNC_NOTICE;
              recover = true;
            }
          }
        }
      }
    }

    if (!text && !abandoned) {
      text = legacy_receive(own_sk, d);
      // A ratchet message from a partner while this side holds no session:
      // the partner still has one and will not write by the legacy scheme,
      // so without a rebuild this side would stay deaf to it.
      if (!text && known_partner && parse_ratchet_ciphertext(d.ciphertext)) {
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
    app->state.recovery_cooldown[peer_id] = std::chrono::steady_clock::now();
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
    background_print(s, "📩 " + name + ": " + *text);
  }

  save_and_acknowledge(app, d.id, peer_id);
}

}  // namespace qn
