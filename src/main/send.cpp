#include "main/send.h"

#include <quillnest_crypto.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "main/console_lines.h"
#include "main/utf8_cut.h"
#include "relay/envelope.h"
#include "relay/relay_api.h"
#include "relay/text_cut.h"
#include "storage/chat_store.h"

namespace qn {

namespace {

using nlohmann::json;

constexpr std::size_t kPreviewChars = 40;
constexpr std::size_t kIdLength = 16;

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

struct LegacyInput {
  std::string chat_key;
  std::string recipient;
  std::string peer_key;
  std::string own_pk;
  std::string own_sk;
};

void send_legacy(const AppHandle& app, const std::string& text, LegacyInput in) {
  auto shared = crypto::x25519_dh(in.own_sk, in.peer_key);
  crypto::wipe(in.own_sk);
  if (!shared) {
    print_out("[!] DH shared secret failed: " + shared.error().display() + "\n");
    return;
  }
  auto sealed = crypto::legacy_encrypt(text, shared.value(), in.own_pk);
  crypto::wipe(shared.value());
  if (!sealed) {
    print_out("[!] Encryption failed: " + sealed.error().display() + "\n");
    return;
  }
  const crypto::EncryptedMessage& m = sealed.value();
  if (!relay_send(build_legacy_envelope(in.recipient, in.own_pk, m.id, m.nonce, m.ciphertext))) {
    print_out("Failed to send!\n");
    return;
  }
  print_out("Sent (legacy DH)\n");
  {
    std::lock_guard lock(app->mu);
    record_sent(app->state, in.chat_key,
                StoredMessage{m.id, text, static_cast<std::int64_t>(m.timestamp), true});
  }
  save_all(*app);
}

}  // namespace

void send_message(const AppHandle& app, const std::string& text) {
  LegacyInput legacy;
  {
    // For a ratchet message the lock is held from reading the session to
    // writing it back and past the post, so the push channel cannot advance
    // or replace this session in between: two writers of one ratchet state
    // would make one of them reuse a chain key.
    std::unique_lock lock(app->mu);
    AppState& s = app->state;
    if (!s.active_chat) {
      print_out("No active conversation. Use /open <user_id> first.\n");
      return;
    }
    const std::string chat_key = *s.active_chat;
    auto chat = s.chats.find(chat_key);
    if (chat == s.chats.end()) {
      print_out("Chat not found.\n");
      return;
    }
    legacy.chat_key = chat_key;
    legacy.peer_key = chat->second.peer_pk;
    legacy.recipient = utf8_cut_bytes(legacy.peer_key, kIdLength);
    legacy.own_pk = s.x25519_pk;

    auto session = s.ratchet_states.find(chat_key);
    if (s.ratchet_ready.count(chat_key) && session != s.ratchet_states.end()) {
      auto state = crypto::ratchet_state_from_json(session->second);
      std::optional<crypto::RatchetMessage> sealed;
      if (state) {
        auto r = crypto::ratchet_encrypt(state.value(), bytes_of(text), bytes_of(s.display_name));
        if (r)
          sealed = std::move(r.value());
        else
          print_err("[!] Ratchet encrypt failed: " + r.error().display() +
                    " — falling back to legacy DH\n");
      } else {
        // A damaged stored session must not end the program; the message
        // still goes out, by the older scheme.
        print_err("[!] Ratchet encrypt failed: " + state.error().display() +
                  " — falling back to legacy DH\n");
      }

      if (sealed) {
        const std::uint64_t counter = s.message_numbers.count(chat_key)
                                          ? s.message_numbers[chat_key]
                                          : 0;
        const std::string advanced = crypto::ratchet_state_to_json(state.value());
        const std::string message_json = crypto::ratchet_message_to_json(*sealed);
        s.ratchet_states[chat_key] = advanced;
        s.message_numbers[chat_key] = counter + 1;

        std::optional<PendingX3dh> handshake;
        if (auto p = s.pending_x3dh.find(chat_key); p != s.pending_x3dh.end()) {
          handshake = std::move(p->second);
          s.pending_x3dh.erase(p);
        }
        const json body =
            handshake ? build_prekey_envelope("PreKeyMessage", legacy.recipient, legacy.own_pk,
                                              sealed->id, message_json, sealed->nonce, *handshake)
                      : build_message_envelope(legacy.recipient, legacy.own_pk, sealed->id,
                                               message_json, counter);
        if (!relay_send(body)) {
          print_out("Failed to send!\n");
          // The advanced session stays (its chain key is spent), but the
          // handshake must travel with the next message, or the partner can
          // never set up the session. The partner skips the lost index.
          if (handshake) s.pending_x3dh.try_emplace(chat_key, std::move(*handshake));
          return;
        }
        print_out(handshake ? "Sent (X3DH)\n" : "Sent\n");
        record_sent(s, chat_key, StoredMessage{sealed->id, text, now_millis(), true});
        lock.unlock();
        save_all(*app);
        return;
      }
    }
    legacy.own_sk = s.x25519_sk;
  }
  send_legacy(app, text, std::move(legacy));
}

}  // namespace qn
