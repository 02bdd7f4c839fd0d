/*
 * Gives a chat a session by running X3DH, with the two public keys deciding who begins. An
 * initiator goes straight to the handshake, while a responder polls for the partner's handshake
 * and starts its own only when the wait runs out. The handshake looks up the partner's bundle and
 * computes the session without the lock, then takes app->mu again to store the result and report
 * it. The calling thread is blocked throughout, and app->mu must not be held on entry.
 */
#include "shell/messaging/session_setup.h"

#include <quillnest_crypto.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/app/app_events.h"
#include "shell/app/console_lines.h"
#include "relay_client/relay_api.h"
#include "session/handshake_role.h"
#include "session/session_start.h"
#include "shell/app/console_lines.h"

namespace qn {

namespace {

// Together these give the wait: 20 rounds of 500 ms is 10 s, a figure also written out in the
// printed lines below.
constexpr int kResponderRounds = 20;
constexpr auto kResponderRound = std::chrono::milliseconds(500);

bool session_ready(const AppHandle& app, const std::string& chat_key) {
  std::lock_guard lock(app->mu);
  return app->state.sessions.ready(chat_key);
}

// Takes app->mu itself, so code already holding the lock calls background_print directly instead.
void print_above_prompt(const AppHandle& app, const std::string& line,
                        LineKind kind = LineKind::Essential) {
  std::lock_guard lock(app->mu);
  background_print(app->state, line, kind);
}

}  // namespace

void establish_session(const AppHandle& app, const std::string& chat_key,
                       const std::string& lookup_id, const std::string& peer_key,
                       const RelayIdentity& identity) {
  if (session_ready(app, chat_key)) return;

  std::string own_pk;
  {
    std::lock_guard lock(app->mu);
    own_pk = app->state.x25519_pk;
  }

  if (handshake_role(own_pk, peer_key) == HandshakeRole::Initiator) {
    print_out("[crypto] I am INITIATOR (pk<peer_pk) — starting X3DH...\n", LineKind::Diagnostic);
    x3dh_start(app, chat_key, lookup_id, peer_key, identity);
    return;
  }

  print_out("[crypto] I am RESPONDER (pk>peer_pk) — waiting for PreKeyMessage (10s)...\n", LineKind::Diagnostic);
  for (int round = 0; round < kResponderRounds; ++round) {
    // The handshake is installed by the push channel, which needs the lock:
    // never sleep while holding it.
    std::this_thread::sleep_for(kResponderRound);
    // Checked after each sleep, so a handshake installed 1.2 s into the wait is noticed at 1.5 s.
    if (session_ready(app, chat_key)) {
      print_out("[crypto] Received handshake from initiator\n", LineKind::Diagnostic);
      return;
    }
  }
  print_out("[crypto] No PreKeyMessage within 10s — falling back: initiating ourselves\n", LineKind::Diagnostic);
  x3dh_start(app, chat_key, lookup_id, peer_key, identity);
}

void x3dh_start(const AppHandle& app, const std::string& chat_key, const std::string& lookup_id,
                const std::string& peer_key, const RelayIdentity& identity, bool keep_existing) {
  std::string own_sk;
  {
    // The key is copied out so that the relay lookup runs without the lock; each way out from here
    // has to wipe that copy.
    std::lock_guard lock(app->mu);
    own_sk = app->state.x25519_sk;
  }

  const RelayResult<RelayPrekeyBundle> bundle = app->relay->bundle(lookup_id);
  if (!bundle) {
    crypto::wipe(own_sk);
    print_above_prompt(app, "[!] No prekey bundle for " + lookup_id +
                                " — they need to register first.");
    return;
  }

  const RelayPrekeyBundle& keys = bundle.value();
  // The relay hands out one one-time key per lookup; the first key text listed
  // is the one to use.
  InitiatorKeys initiator{own_sk,
                          peer_key,
                          identity.ed25519_public_key.value_or(""),
                          keys.signed_pre_key,
                          keys.signed_pre_key_sig.value_or(""),
                          keys.one_time_pre_key};
  crypto::wipe(own_sk);
  const Initiated initiated = initiate_session(initiator);
  // The secret sits in both own_sk and initiator; this second wipe must wait until
  // initiate_session has used it.
  crypto::wipe(initiator.own_sk);
  if (initiated.handshake_error) {
    print_above_prompt(app, "[!] X3DH initiate failed: " + initiated.handshake_error->display());
    return;
  }
  print_above_prompt(app, "[crypto] X3DH complete — Ed25519 SPK signature verified", LineKind::Diagnostic);
  // The handshake can succeed and the session still fail; returning here keeps such a result out
  // of the store.
  if (initiated.session_error) {
    print_above_prompt(app, "[!] X3DH initiate failed: " + initiated.session_error->display());
    return;
  }

  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  // When start declines the new session, neither the completion line nor the HandshakeDone event
  // is given.
  if (!s.sessions.start(chat_key, initiated, keep_existing)) return;
  background_print(s, "[crypto] X3DH handshake complete — E2E encryption active",
                   LineKind::Diagnostic);
  report_session(s, chat_key, SessionEvent::HandshakeDone);
}

}  // namespace qn
