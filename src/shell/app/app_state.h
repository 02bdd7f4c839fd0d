// The single in-memory state of the client, shared by the interactive loop, the
// commands and the push channel with everything it starts. Every access takes
// SharedApp::mu; it is never held across read_line, a confirmation, a sleep or
// the network except where a caller documents why.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/session_book.h"
#include "shell/app/clock_text.h"
#include "shell/app/outbox.h"
#include "shell/app/user_settings.h"
#include "shell/app/sent_receipts.h"
#include "platform/console.h"
#include "relay_client/relay_settings.h"
#include "storage/data_folder.h"
#include "storage/kept_apart.h"
#include "storage/resend_documents.h"
#include "storage/store_types.h"
#include "update/release_info.h"

namespace qn {

class AppEvents;        // shell/app/event_receiver.h
class ExternalPrinter;  // platform/line_editor.h
class PushChannel;      // relay_client/push_channel.h
class RelayApi;         // relay_client/relay_api.h

// What the user chose in the settings file that changes how the shell
// behaves while it runs. Carried over an account reset.
struct Preferences {
  bool bell = true;        // a bell for a message to a chat that is not open
  bool requests = false;   // first contact waits for /accept
  TimeZoneChoice zone = TimeZoneChoice::Utc;
};

struct AppState {
  // identity
  std::string user_id;
  std::string display_name;
  std::string x25519_pk;
  std::string x25519_sk;
  std::string ed25519_pk;
  std::string ed25519_sk;

  // chats, history, processed ids; keyed by the peer's user id
  std::map<std::string, ChatEntry> chats;
  std::map<std::string, std::vector<StoredMessage>> messages;
  // Chats whose message list changed other than at its end since the last
  // save: written again in full.
  std::set<std::string> messages_edited;
  SeenIds seen_ids;
  // Processed incoming ids whose save has not succeeded yet, with their
  // sender's user id: acknowledged only once a save has written them.
  std::map<std::string, std::string> unsaved_incoming;
  // Messages of ours to send again, and unreadable ones of partners still
  // to report.
  ResendBook resend;
  // Messages that named a partner but did not open, oldest first.
  std::vector<UnreadableMessage> unreadable;
  // Per partner, the ids of the messages stored with the desynchronisation
  // notice since their session was last dropped; not saved.
  std::map<std::string, std::vector<std::string>> desync_ids;
  // Partners whose chat was deleted, by user id.
  std::map<std::string, DepartedPartner> departed;

  // ratchet sessions, handshakes not yet delivered and recovery times, one
  // record per partner
  SessionBook sessions;

  std::optional<std::string> active_chat;
  std::optional<ReleaseInfo> pending_update;
  std::shared_ptr<ExternalPrinter> printer;
  // Set in --json mode: background events become notifications instead of
  // lines. Like the printer, it outlives an account reset.
  std::shared_ptr<AppEvents> events;
  // Sent messages whose delivery receipt has not come yet.
  SentReceipts awaiting_receipt;
  // Every message sent: sealed envelopes not yet taken by the relay, and
  // what became of the others.
  Outbox outbox;
  std::shared_ptr<PushChannel> push_task;
  bool push_connected = false;

  // Senders whose messages are dropped unread, and senders whose first
  // contact waits for /accept (contact_rules.json).
  std::set<std::string> blocked;
  std::set<std::string> requests;

  Preferences prefs;
  // Chats already told apart as "(not the open chat)" in this run.
  std::set<std::string> told_not_open;
  // The identity and pre-key bundle were taken by the relay (start-up, or a
  // later retry once it answered).
  bool published = false;
};

struct SharedApp {
  // The data folder and the relay as a start decides them: from profile.txt in
  // the working folder and from the environment, read here once.
  SharedApp();
  explicit SharedApp(std::shared_ptr<RelayApi> relay_api);
  // `relay_api` absent: the relay the settings name, over HTTP.
  SharedApp(DataFolder data_folder, RelaySettings settings,
            std::shared_ptr<RelayApi> relay_api = nullptr);

  std::mutex mu;
  AppState state;
  // Held (without mu) by whoever posts from the outbox, so its envelopes
  // leave one at a time and in the order they were sealed.
  std::mutex post_mu;
  // Set when the app is made and never replaced, so they are read without the
  // lock; the requests themselves are made without it wherever they can be.
  const DataFolder data;
  const RelaySettings relay_settings;
  const std::shared_ptr<RelayApi> relay;
  // What the settings file, the environment and the command line chose, with
  // where each came from. Set by main before any other thread starts and
  // read-only after, like the members above.
  UserSettings settings = default_settings();
};

using AppHandle = std::shared_ptr<SharedApp>;

// Set once when the program is about to end; read by the push channel.
extern std::atomic<bool> shutdown_flag;

// Prints one line above the prompt, passed whole through screen_safe, so
// callers insert outside values as they are. The caller holds SharedApp::mu
// and passes the locked state. A Diagnostic line is left out under --quiet.
// `bell`: the terminal's bell sounds with the line.
void background_print(AppState& locked_state, const std::string& text,
                      LineKind kind = LineKind::Essential, bool bell = false);

// The same for a message: `head` (who wrote) stays on one line, the lines of
// `text` are shown as lines, each after the first led by kContinuation.
void background_print_message(AppState& locked_state, const std::string& head,
                              const std::string& text, LineKind kind = LineKind::Essential,
                              bool bell = false);

}  // namespace qn
