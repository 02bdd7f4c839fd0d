#include "shell/messaging/incoming_open.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "relay_client/envelope.h"
#include "relay_client/http_request.h"
#include "relay_client/relay_api.h"
#include "session/handshake_pre_keys.h"
#include "session/handshake_role.h"
#include "shell/messaging/resend.h"
#include "base/utf8.h"

namespace qn {

const std::string DESYNC_NOTICE =
    "🔄 Сессия шифрования была рассинхронизирована. Восстанавливаю — следующие сообщения "
    "придут нормально.";

namespace {

std::optional<crypto::RatchetMessage> parse_ratchet_ciphertext(const std::string& ciphertext) {
  crypto::Bytes bytes = crypto::hex_decode_lenient(ciphertext);
  std::string text(bytes.begin(), bytes.end());
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  crypto::Result<crypto::RatchetMessage> message = crypto::ratchet_message_from_json(text);
  if (!message) return std::nullopt;
  return std::move(message).value();
}

void append(Reports& to, const Reports& more) { to.insert(to.end(), more.begin(), more.end()); }

ReportLine parse_error_line(const std::string& ciphertext) {
  return {"[relay] decrypt: failed to parse hex (len=" + std::to_string(ciphertext.size()) + ")",
          LineKind::Diagnostic};
}

// What a receive step did, as the lines shown above the prompt. The ratchet's
// steps are routine detail: a step that fails shows up as a message that does
// not decrypt, which is shown whatever the mode.
void add_receipt_lines(Reports& reports, const crypto::RatchetReceipt& receipt,
                       const crypto::RatchetMessage& message) {
  auto add = [&reports](std::string text) {
    reports.push_back(ReportLine{std::move(text), LineKind::Diagnostic});
  };
  switch (receipt.header) {
    case crypto::RatchetReceipt::Header::New:
      add("[relay] DH rotation: new header_key (old=" + utf8_prefix(receipt.previous_key, 16) +
          "..., new=" + utf8_prefix(message.header_key, 16) + "...)");
      if (receipt.stepped) add("[relay] DH step OK");
      if (receipt.step_error) add("[relay] DH step FAILED: " + receipt.step_error->display());
      break;
    case crypto::RatchetReceipt::Header::Same:
      add("[relay] Same header_key — symmetric ratchet (ci=" +
          std::to_string(message.chain_index) +
          ", recv_idx=" + std::to_string(receipt.receiving_index) + ")");
      break;
    case crypto::RatchetReceipt::Header::Absent:
      break;
  }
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

// The sender's keys as the relay publishes them; a lookup that failed leaves
// its members empty.
struct SenderKeys {
  std::string identity;  // X25519
  std::string ed25519;
  std::string spk;
  std::string spk_sig;
  bool cut_short = false;  // a stop ended a lookup that failed
};

SenderKeys look_up_sender(RelayApi& relay, const std::string& peer_id) {
  SenderKeys keys;
  RelayResult<RelayIdentity> identity = relay.identity(peer_id);
  if (identity) {
    keys.identity = identity->x25519_public_key.value_or("");
    keys.ed25519 = identity->ed25519_public_key.value_or("");
  }
  RelayResult<RelayPrekeyBundle> bundle = relay.bundle(peer_id);
  if (bundle) {
    keys.spk = bundle->signed_pre_key;
    keys.spk_sig = bundle->signed_pre_key_sig.value_or("");
  }
  keys.cut_short = request_stop_requested() && (!identity || !bundle);
  return keys;
}

// False: the bundle's signed pre-key is not signed by the sender's identity.
// A bundle that cannot be checked (a member missing, a key that does not
// parse) is let through, as it always was.
bool bundle_signature_holds(const SenderKeys& sender, const std::string& peer_id,
                            Reports& reports) {
  if (sender.ed25519.empty() || sender.spk.empty() || sender.spk_sig.empty()) return true;
  crypto::Result<bool> valid = crypto::ed25519_verify(sender.spk, sender.spk_sig, sender.ed25519);
  if (!valid) {
    reports.push_back(ReportLine{"[relay] Signature verification skipped: " + valid.error().display()});
    return true;
  }
  if (valid.value()) {
    reports.push_back(ReportLine{"[relay] Ed25519 SPK signature verified for " + peer_id,
                                 LineKind::Diagnostic});
    return true;
  }
  reports.push_back(ReportLine{"[relay] ⚠️  Ed25519 SPK signature INVALID for " + peer_id +
                               " — possible MITM! Rejecting handshake."});
  return false;
}

// The partner's handshake answered on the side: nothing is installed and no
// pre-key consumed here, so a handshake that does not open (a forgery names
// any sender it likes) changes nothing.
struct HandshakeTry {
  Opened outcome;
  std::optional<Answered> answered;  // set when the message opened
  Reports receipt_lines;             // the receive step, told after the outcome
};

HandshakeTry try_handshake(RelayApi& relay, HandshakePreKeys& pre_keys, const AppState& s,
                           const std::string& peer_id, const DeliveredMessage& d,
                           Reports& reports) {
  HandshakeTry out;
  const SenderKeys sender = look_up_sender(relay, peer_id);
  if (sender.cut_short) {
    out.outcome = Abandoned{};
    return out;
  }
  if (!bundle_signature_holds(sender, peer_id, reports)) {
    out.outcome = Unreadable{Unreadable::Why::ForgedBundle};
    return out;
  }
  const std::optional<crypto::RatchetMessage> message = parse_ratchet_ciphertext(d.ciphertext);
  Answered answered = pre_keys.answer(s.x25519_sk, sender.identity, d.ephemeral_key.value_or(""),
                                      d.used_otk_id, message);
  if (answered.error) {
    reports.push_back(ReportLine{"[relay] X3DH respond failed: " + answered.error->display(),
                                 LineKind::Diagnostic});
    out.outcome = Unreadable{Unreadable::Why::X3dhFailed};
    return out;
  }
  if (!message) {
    reports.push_back(parse_error_line(d.ciphertext));
    out.outcome = Unreadable{Unreadable::Why::ParseError};
    return out;
  }
  add_receipt_lines(out.receipt_lines, *answered.receipt, *message);
  if (!answered.receipt->text) {
    append(reports, out.receipt_lines);
    out.outcome = Unreadable{Unreadable::Why::DecryptFail};
    return out;
  }
  out.outcome = Readable{answered.receipt->text.value()};
  out.answered = std::move(answered);
  return out;
}

// A handshake that arrives while our own session with the partner is ready:
// both sides initiated. The partner's wins when ours never carried a message
// (the partner cannot know it), or else when the partner is the one that
// initiates by the rule both sides apply. False: ours stands.
bool partner_handshake_wins(const AppState& s, const std::string& peer_id,
                            const DeliveredMessage& d) {
  return s.sessions.fresh(peer_id) ||
         handshake_role(d.sender_pk, s.x25519_pk) == HandshakeRole::Initiator;
}

ReportLine collision_line(const AppState& s, const std::string& peer_id,
                          const DeliveredMessage& d) {
  if (handshake_role(d.sender_pk, s.x25519_pk) == HandshakeRole::Initiator) {
    return ReportLine{"[relay] X3DH collision with " + peer_id +
                          " — peer's key is lower, discarding our own initiated state",
                      LineKind::Diagnostic};
  }
  return ReportLine{"[relay] X3DH collision with " + peer_id +
                        " — our own handshake carried nothing yet, answering theirs",
                    LineKind::Diagnostic};
}

Opened open_with_session(AppState& s, const std::string& peer_id, const DeliveredMessage& d,
                         bool known_partner, Reports& reports);

// Our session stands against the partner's handshake. The message is tried
// with ours first; when both wrote at once it was sealed under the partner's
// own handshake instead, and is read with that on the side while ours stays:
// the partner takes ours up when it arrives. A session reset is not read on
// the side: the partner dropped what we hold, so ours is recovered as before.
Opened open_against_own(const AppHandle& app, AppState& s, const std::string& peer_id,
                        const DeliveredMessage& d, Reports& reports) {
  reports.push_back(
      ReportLine{"[relay] Ignoring PreKeyMessage — already initiator", LineKind::Diagnostic});
  Opened own = open_with_session(s, peer_id, d, /*known_partner=*/true, reports);
  if (!std::holds_alternative<Desynchronised>(own)) return own;
  HandshakePreKeys pre_keys = HandshakePreKeys::read(app->data);
  HandshakeTry tried = try_handshake(*app->relay, pre_keys, s, peer_id, d, reports);
  if (!tried.answered) return tried.outcome;
  if (std::get<Readable>(tried.outcome).text == SESSION_RESET_MARKER) return own;
  // The partner used the one-time key; it must not be handed out again.
  pre_keys.consume(*tried.answered);
  append(reports, tried.receipt_lines);
  return tried.outcome;
}

// A message carrying a handshake. The session built from it replaces ours
// only once the message has opened under it.
Opened open_handshake(const AppHandle& app, AppState& s, const std::string& peer_id,
                      const DeliveredMessage& d, Reports& reports) {
  const bool collision = !d.ephemeral_key->empty() && s.sessions.ready(peer_id);
  if (collision && !partner_handshake_wins(s, peer_id, d)) {
    return open_against_own(app, s, peer_id, d, reports);
  }
  HandshakePreKeys pre_keys = HandshakePreKeys::read(app->data);
  HandshakeTry tried = try_handshake(*app->relay, pre_keys, s, peer_id, d, reports);
  if (!tried.answered) return tried.outcome;
  if (collision) {
    reports.push_back(collision_line(s, peer_id, d));
    s.sessions.drop_session(peer_id);
  }
  s.sessions.answer(peer_id, tried.answered->session);
  s.desync_ids.erase(peer_id);
  note_session_built(s, peer_id);
  reports.push_back(ReportSession{peer_id, SessionEvent::HandshakeDone});
  // The session, which reading the message needs, is saved with the rest.
  pre_keys.consume(*tried.answered);
  append(reports, tried.receipt_lines);
  return tried.outcome;
}

// A message without a handshake: the session's ratchet, else the legacy scheme.
Opened open_with_session(AppState& s, const std::string& peer_id, const DeliveredMessage& d,
                         bool known_partner, Reports& reports) {
  const std::optional<crypto::RatchetMessage> ratchet_message =
      parse_ratchet_ciphertext(d.ciphertext);
  if (ratchet_message) {
    if (std::optional<crypto::RatchetReceipt> receipt = s.sessions.open(peer_id, *ratchet_message)) {
      add_receipt_lines(reports, *receipt, *ratchet_message);
      if (receipt->text) {
        return Readable{std::move(receipt->text).value(), s.sessions.take_revived(peer_id)};
      }
      return Desynchronised{};
    }
  } else if (s.sessions.usable(peer_id)) {
    // Not a ratchet message at all: a partner whose session is gone writes by
    // the legacy scheme.
    if (std::optional<std::string> text = legacy_receive(s.x25519_sk, d)) return Readable{*text};
    reports.push_back(parse_error_line(d.ciphertext));
    return Unreadable{Unreadable::Why::ParseError};
  }
  if (std::optional<std::string> text = legacy_receive(s.x25519_sk, d)) return Readable{*text};
  // A ratchet message from a partner while this side holds no session: the
  // partner still has one and will not write by the legacy scheme, so without
  // a rebuild this side would stay deaf to it.
  if (known_partner && ratchet_message) return Desynchronised{};
  return Unreadable{Unreadable::Why::Encrypted};
}

}  // namespace

std::string shown_text(const Opened& opened) {
  if (const auto* readable = std::get_if<Readable>(&opened)) return readable->text;
  if (std::holds_alternative<Desynchronised>(opened)) return DESYNC_NOTICE;
  if (const auto* unreadable = std::get_if<Unreadable>(&opened)) {
    switch (unreadable->why) {
      case Unreadable::Why::ParseError: return "🔒 [parse error]";
      case Unreadable::Why::DecryptFail: return "🔒 [decrypt fail]";
      case Unreadable::Why::Encrypted: return "🔒 [encrypted]";
      case Unreadable::Why::X3dhFailed: return "🔒 [encrypted — X3DH failed]";
      case Unreadable::Why::ForgedBundle: return "🔒 [MITM detected — SPK signature invalid]";
    }
  }
  if (std::holds_alternative<ResetMarker>(opened)) return SESSION_RESET_MARKER;
  return "";
}

Opening open_message(const AppHandle& app, const DeliveredMessage& d, const std::string& peer_id,
                     bool known_partner) {
  Opening out;
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  out.outcome = d.ephemeral_key ? open_handshake(app, s, peer_id, d, out.reports)
                                : open_with_session(s, peer_id, d, known_partner, out.reports);
  // The partner's reset handshake carries the marker as its text.
  const auto* readable = std::get_if<Readable>(&out.outcome);
  if (readable && readable->text == SESSION_RESET_MARKER) out.outcome = ResetMarker{};
  return out;
}

std::optional<std::string> ratchet_receive(AppState& locked_state, const std::string& peer_id,
                                           const std::string& ciphertext) {
  std::optional<crypto::RatchetMessage> message = parse_ratchet_ciphertext(ciphertext);
  if (!message) {
    tell(locked_state, {parse_error_line(ciphertext)});
    return shown_text(Unreadable{Unreadable::Why::ParseError});
  }
  std::optional<crypto::RatchetReceipt> receipt = locked_state.sessions.open(peer_id, *message);
  if (!receipt) return std::nullopt;
  Reports reports;
  add_receipt_lines(reports, *receipt, *message);
  tell(locked_state, reports);
  if (!receipt->text) return std::nullopt;
  return std::move(receipt->text).value();
}

}  // namespace qn
