/*
 * Replaces a ratchet session that no longer opens the partner's messages. recovery_trigger drops
 * the session, saves, and compares the two public keys so that one side starts the handshake while
 * the other waits. The waiting side sleeps on a registered thread and, if no session has appeared
 * by then, takes over by calling recover_session itself. recover_session looks the partner up,
 * runs X3DH, posts a reset marker with the handshake, and after delivery releases the messages
 * waiting to be sent again. The app's lock is taken in short stretches, so each step checks the
 * session state anew.
 */
#include "shell/messaging/recovery.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "shell/messaging/session_setup.h"
#include <nlohmann/json.hpp>
#include "quillnest_crypto.h"
#include "relay_client/envelope.h"
#include "relay_client/http_request.h"
#include "relay_client/relay_api.h"
#include "relay_client/task_failure.h"
#include "session/handshake_role.h"
#include "shell/app/app_events.h"
#include "shell/app/app_store.h"
#include "shell/messaging/handshake_post.h"
#include "shell/messaging/resend.h"
#include "shell/messaging/session_setup.h"

namespace qn {

namespace {

// Takes the app's lock itself, so it must be called without it; code already inside a locked block
// calls background_print directly.
void print_locked(SharedApp& app, const std::string& line,
                  LineKind kind = LineKind::Essential) {
  std::lock_guard lock(app.mu);
  background_print(app.state, line, kind);
}

// Responder waits run on threads of their own, beside the push channel; they
// are kept here so that stopping the push channel can end them too.
struct WaitRegistry {
  // The flag is shared with the thread, which sets it as its last step, so an entry can be
  // recognised as done without joining it.
  struct Entry {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex mu;
  std::list<Entry> entries;
};

WaitRegistry& waits() {
  static WaitRegistry registry;
  return registry;
}

void recovery_wait(const AppHandle& app, const std::string& peer_id, const std::stop_token& st) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this condition variable and the predicate stays false, so the wait ends
    // only by timeout or by a stop request. Both return false, which is why the token is asked
    // afterwards.
    cv.wait_for(lock, st, kRecoveryResponderWait, [] { return false; });
  }
  if (st.stop_requested()) return;

  std::string peer_key;
  {
    std::lock_guard lock(app->mu);
    // A ready session here means the partner's handshake arrived during the wait; starting another
    // would replace a working session.
    if (app->state.sessions.ready(peer_id)) return;
    background_print(app->state,
                     "[crypto] Session recovery: no peer handshake within 8s — initiating myself", LineKind::Diagnostic);
  }
  {
    std::lock_guard lock(app->mu);
    auto chat = app->state.chats.find(peer_id);
    if (chat != app->state.chats.end()) peer_key = chat->second.peer_pk;
  }
  recover_session(app, peer_id, peer_key);
}

void start_recovery_wait(const AppHandle& app, const std::string& peer_id) {
  WaitRegistry& registry = waits();
  std::lock_guard lock(registry.mu);
  // Erasing an entry destroys its jthread, which joins. Only finished threads are picked, so the
  // registry's lock is not held for the rest of someone's wait.
  registry.entries.remove_if([](const WaitRegistry::Entry& e) { return e.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copies of the handle and the id, because the caller's references may
  // be gone long before the wait is over.
  registry.entries.push_back(WaitRegistry::Entry{
      finished, std::jthread([app, peer_id, finished](std::stop_token st) {
        // A stop abandons the wait's requests too; the recovery simply ends.
        RequestStopScope interruptible(st);
        // An exception leaving a thread's function would terminate the whole process, so it is
        // reported here instead.
        try {
          recovery_wait(app, peer_id, st);
        } catch (const std::exception& e) {
          report_task_failure("[!] Session recovery failed: ", e.what());
        } catch (...) {
          report_task_failure("[!] Session recovery failed: ", "unknown error");
        }
        finished->store(true);
      })});
}

}  // namespace

// Entries are moved out under the registry's lock and joined without it. The caller must not hold
// the app's lock, since a wait that is ending may still need it.
void stop_recovery_waits() {
  std::list<WaitRegistry::Entry> running;
  {
    WaitRegistry& registry = waits();
    std::lock_guard lock(registry.mu);
    running.swap(registry.entries);
  }
  // All are asked to stop before the first join, so three waits wind down side by side instead of
  // one after another.
  for (auto& entry : running) entry.thread.request_stop();
  for (auto& entry : running) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void recovery_trigger(const AppHandle& app, const std::string& peer_id,
                      const std::string& sender_pk) {
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    // This one call both checks the cooldown and drops the session. On false nothing was dropped,
    // and the steady clock keeps wall-clock changes from stretching or shortening the cooldown.
    if (!s.sessions.recover(peer_id, std::chrono::steady_clock::now())) {
      background_print(s, "[crypto] Session recovery for " + peer_id + " skipped (cooldown)", LineKind::Diagnostic);
      return;
    }
    background_print(s, "[crypto] Recovering desynced session for " + peer_id +
                            " — dropping local ratchet state");
    report_session(s, peer_id, SessionEvent::RecoveryStarted);
  }

  // A failure is reported by the save; the next one writes the dropped session.
  (void)save_all(*app);

  std::string peer_key;
  std::string own_pk;
  {
    std::lock_guard lock(app->mu);
    auto chat = app->state.chats.find(peer_id);
    // The chat's stored key wins over the key that came with the failing message.
    peer_key = chat != app->state.chats.end() ? chat->second.peer_pk : sender_pk;
    own_pk = app->state.x25519_pk;
  }

  // Both sides compare the same two keys from opposite ends, so they reach opposite roles: with
  // own key "b…" and partner key "a…" this side waits, while the partner starts.
  if (handshake_role(own_pk, peer_key) == HandshakeRole::Responder) {
    print_locked(*app,
                 "[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, waiting "
                 "for peer handshake", LineKind::Diagnostic);
    start_recovery_wait(app, peer_id);
    return;
  }
  print_locked(*app, "[crypto] Session recovery: I am INITIATOR (pk<peer_pk) — starting X3DH", LineKind::Diagnostic);
  recover_session(app, peer_id, peer_key);
}

void recover_session(const AppHandle& app, const std::string& peer_id,
                     const std::string& peer_key) {
  RelayResult<RelayIdentity> identity = app->relay->identity(peer_id);
  // A request abandoned by a stop also comes back without a result; leaving silently keeps it from
  // being shown as a failed lookup.
  if (!identity && request_stop_requested()) return;  // the program is leaving
  if (!identity) {
    print_locked(*app, "[crypto] Session recovery: identity lookup for " + peer_id +
                           " failed, aborting");
    return;
  }
  if (!identity->registered) {
    print_locked(*app, "[crypto] Session recovery: " + peer_id + " not registered, aborting");
    return;
  }

  // A handshake from the partner may arrive during the lookups (the
  // responder's wait runs beside the push channel); it is kept, not replaced.
  x3dh_start(app, peer_id, peer_id, peer_key, identity.value(), /*keep_existing=*/true);

  {
    std::lock_guard lock(app->mu);
    // x3dh_start's outcome is read from the session book. A session the partner's handshake set up
    // meanwhile passes this check too and is sorted out when sealing.
    if (!app->state.sessions.ready(peer_id)) {
      background_print(app->state, "[crypto] Session recovery: X3DH did not initialize — aborting");
      return;
    }
  }

  const HandshakeMessage reset = seal_handshake_message(app, peer_id, SESSION_RESET_MARKER);
  const Sealed& sealed = reset.sealed;
  // The lock was released after the readiness check, so sealing can still find a different state.
  // Each case but Sealed returns, so the message and handshake below are read only when they were
  // filled in.
  switch (sealed.status) {
    case Sealed::Status::Sealed:
      break;
    case Sealed::Status::NoHandshake:
      print_locked(*app, "[crypto] Session recovery: handshake from " + peer_id +
                             " arrived meanwhile — keeping its session", LineKind::Diagnostic);
      return;
    case Sealed::Status::NoSession:
      return;
    case Sealed::Status::BadState:
      print_locked(*app, "[!] Session recovery: bad ratchet state: " + sealed.error->display());
      return;
    case Sealed::Status::EncryptFailed:
      print_locked(*app, "[!] Session recovery: encrypt failed: " + sealed.error->display());
      return;
  }

  const crypto::RatchetMessage& message = sealed.message;
  const Envelope envelope = build_prekey_envelope("PreKeyMessage", peer_id, reset.own_pk, message.id,
                                        crypto::ratchet_message_to_json(message), message.nonce,
                                        *sealed.handshake);
  const bool delivered = post_handshake(app, peer_id, reset, envelope);
  {
    std::lock_guard lock(app->mu);
    background_print(app->state, delivered
                                     ? "[crypto] Session recovery: handshake sent to " + peer_id
                                     : "[!] Session recovery: handshake to " + peer_id +
                                           " not delivered");
    // Only a delivered handshake counts as a built session: note_session_built marks this
    // partner's queued messages ready if they are older than now, so one stamped 1000 is released
    // by a session built at 5000.
    if (delivered) {
      report_session(app->state, peer_id, SessionEvent::RecoveryFinished);
      note_session_built(app->state, peer_id);
    }
  }
  (void)save_all(*app);  // a failure is reported by the save itself
  // Runs after the locked block because send_ready_resends takes the app's lock itself.
  if (delivered) send_ready_resends(app, peer_id);
}

}  // namespace qn
