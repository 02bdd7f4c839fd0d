/*
 * Feeds deliveries written by simulated partners into the incoming-message code and checks what
 * each one leaves behind: the in-memory state, the saved JSON files, the printed lines and the
 * requests that reached a fake relay. Most tests call handle_incoming with a single message; the
 * burst test splits the same work into receive_incoming, which updates and prints, and
 * settle_incoming, which saves and acknowledges. One fixture holds the relay, the home directory,
 * the app and a partner, and two derived fixtures add either a working session or a set of
 * pre-keys. The order save first, acknowledge afterwards runs through the tests, because an
 * acknowledged message is not delivered again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>

#include "fake_relay.h"
#include "peers.h"
#include "relay_client/envelope.h"
#include "relay_client/http_request.h"
#include "relay_client/relay_answers.h"
#include "session/handshake_pre_keys.h"
#include "shell/app/app_events.h"
#include "shell/app/app_store.h"
#include "shell/messaging/incoming.h"
#include "shell/messaging/recovery.h"
#include "shell/messaging/resend.h"
#include "storage/secure_store.h"
#include "platform/console.h"
#include "test_support.h"

namespace qn::test {
namespace {

class Incoming : public ::testing::Test {
 protected:
  // The home directory is set up with the relay's address and the app is made from that home, so
  // the three depend on each other in this order.
  Incoming() : home(relay.host()), me(make_app(home)), peer(make_peer(crypto::generate_identity())) {
    relay.answer("/ack", 200, R"({"status":"ok"})");
  }
  // Runs before any member is destroyed, so recovery waits are told to stop while the app and the
  // relay still exist.
  ~Incoming() override { stop_recovery_waits(); }

  // Hands out the state without taking the mutex. Tests use it between deliveries, when
  // handle_incoming has returned.
  AppState& state() { return me.app->state; }
  // The message ids of the acknowledgements the relay received, in order.
  std::vector<std::string> acknowledged() {
    std::vector<std::string> ids;
    for (const FakeRelay::Request& r : relay.requests()) {
      // A body without a message_id adds an empty string rather than being skipped, so a malformed
      // acknowledgement still shows up in a comparison.
      if (r.target == "/ack") ids.push_back(json::parse(r.body).value("message_id", ""));
    }
    return ids;
  }
  // Returns a copy made under the lock. The lookup by [] creates an empty entry for an unknown id,
  // so a test that expects state().messages to be empty must not call this first.
  std::vector<StoredMessage> history(const std::string& id) {
    std::lock_guard lock(me.app->mu);
    return state().messages[id];
  }
  std::string last_text(const std::string& id) {
    // An empty result can mean no messages or a last message with empty text. The mutex is taken
    // inside history, so do not call this while holding it.
    auto h = history(id);
    return h.empty() ? "" : h.back().text;
  }
  // The text of the newest message kept apart that claims to be from `id`.
  std::string kept_apart_text(const std::string& id) {
    std::lock_guard lock(me.app->mu);
    // Walks from the back because new entries are appended. Entries hold the full claimed key,
    // while a chat id is its first 16 characters, hence the cut before comparing.
    for (auto it = state().unreadable.rbegin(); it != state().unreadable.rend(); ++it) {
      if (it->claimed_sender.substr(0, 16) == id) return it->text;
    }
    return "";
  }
  // Makes the partner a known one, with an empty preview and nothing unread. An existing chat with
  // that id is overwritten.
  void add_chat(const Peer& p, const std::string& name) {
    state().chats[p.id()] = ChatEntry{name, p.pk(), "", 0};
  }

  // Members are built in this order and destroyed in reverse, so the relay outlives the app that
  // talks to it. Moving a line here would break the constructor, which reads relay and home to
  // make the later members.
  FakeRelay relay;
  TempHome home;
  TestApp me;
  Peer peer;
};

TEST_F(Incoming, NoticesAndReceiptsChangeNothing) {
  for (const char* kind : {"typing", "receipt"}) {
    // The receipt has an id but no message_id and no message is waiting for one, so it confirms
    // nothing. Neither kind has its id remembered as seen.
    handle_incoming(me.app, json{{"type", kind}, {"id", std::string("n-") + kind},
                                 {"sender_pk", peer.pk()}});
  }
  EXPECT_TRUE(state().chats.empty());
  EXPECT_TRUE(state().seen_ids.set.empty());
  EXPECT_TRUE(me.printer->lines().empty());
  EXPECT_EQ(relay.count("POST", "/ack"), 0u);
}

TEST_F(Incoming, ASecondDeliveryOfTheSameIdIsOnlyAcknowledgedAgain) {
  // The first acknowledgement may have been lost; unacknowledged, the
  // message would come back at every connection.
  json message = legacy_from(peer, me.keys.x25519_pk, "once");
  handle_incoming(me.app, message);
  handle_incoming(me.app, message);
  EXPECT_EQ(history(peer.id()).size(), 1u);
  EXPECT_EQ(me.printer->count_prefix("📩"), 1u);
  // Each of the two deliveries gets its own acknowledgement, although only the first was stored
  // and shown.
  EXPECT_EQ(acknowledged(), (std::vector<std::string>{message["id"], message["id"]}));
}

TEST_F(Incoming, AMessageInItsChatIsNotStoredAgainWhateverTheSeenIdsSay) {
  // Killed between writing messages.json and seen.json: the history has the
  // message, the seen ids do not, and the relay delivers it again.
  json message = legacy_from(peer, me.keys.x25519_pk, "once");
  handle_incoming(me.app, message);
  {
    std::lock_guard lock(me.app->mu);
    // With the seen ids emptied, only the id inside the chat's history can reveal the duplicate.
    // The inner block releases the mutex before the next delivery is handled.
    state().seen_ids = SeenIds{};
  }
  handle_incoming(me.app, message);
  EXPECT_EQ(history(peer.id()).size(), 1u);
  EXPECT_EQ(me.printer->count_prefix("📩"), 1u);
  EXPECT_EQ(acknowledged(), (std::vector<std::string>{message["id"], message["id"]}));
}

TEST_F(Incoming, AMessageWhoseSaveFailedIsNotAcknowledgedUntilASaveSucceeds) {
  // The error line is printed once per run of failed saves, so the run has to start at zero for
  // the exact comparison of stderr below.
  ASSERT_TRUE(save_all(*me.app));  // no streak of failures left by anything before
  home.writer().fail_with(std::errc::no_space_on_device);  // every write fails

  json first = legacy_from(peer, me.keys.x25519_pk, "on a full disk");
  json second = legacy_from(peer, me.keys.x25519_pk, "still full");
  ::testing::internal::CaptureStderr();
  handle_incoming(me.app, first);
  // The repeat is recognised from memory, although nothing reached the disk, so it is neither
  // shown nor stored twice. It still must not be acknowledged: a crash now would lose the message,
  // and only the relay could bring it back.
  handle_incoming(me.app, first);  // comes again while the disk is still full
  handle_incoming(me.app, second);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Once for the streak, naming the first file that had to change.
  EXPECT_EQ(err, "[!] Could not save chats.json: No space left on device\n");
  EXPECT_EQ(me.printer->count_prefix("📩"), 2u);  // shown, each once
  EXPECT_TRUE(acknowledged().empty());

  // Space is back: the next delivery of either saves, and both are
  // acknowledged, since the save wrote both.
  home.writer().write_again();
  // This is a duplicate by now, yet it must still trigger a save, otherwise a message that once
  // failed to save would stay unacknowledged for ever. The second message is acknowledged without
  // being delivered again.
  handle_incoming(me.app, first);
  std::vector<std::string> acks = acknowledged();
  // Both lists are sorted because the order of the acknowledgements is not part of the rule.
  std::sort(acks.begin(), acks.end());
  std::vector<std::string> both{first["id"], second["id"]};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(acks, both);
  // Reads the file itself, since the in-memory history was already right while the disk was full.
  const json saved = json::parse(home.read("messages.json"));
  ASSERT_EQ(saved[peer.id()].size(), 2u);
  EXPECT_EQ(saved[peer.id()][0]["text"], "on a full disk");
  EXPECT_EQ(me.printer->count_prefix("📩"), 2u);
}

TEST_F(Incoming, ABurstIsSavedOnceAndOnlyThenAcknowledged) {
  std::vector<json> messages;
  for (const char* text : {"one", "two", "three"}) {
    messages.push_back(legacy_from(peer, me.keys.x25519_pk, text));
  }
  messages.push_back(messages[0]);  // a second copy inside the same burst
  IncomingBurst burst;
  // Each call updates the state and prints, and notes in the burst what is owed to the relay.
  // Nothing is written or acknowledged until the burst is settled.
  for (const json& m : messages) receive_incoming(me.app, read_delivered(m), burst);
  EXPECT_EQ(me.printer->count_prefix("📩"), 3u);  // shown as they come
  EXPECT_TRUE(acknowledged().empty());
  EXPECT_EQ(home.writer().written("messages.json"), 0);

  settle_incoming(me.app, burst);
  // One write covers all four deliveries; saving per message would give a higher count here.
  EXPECT_EQ(home.writer().written("messages.json"), 1);
  std::vector<std::string> acks = acknowledged();
  std::sort(acks.begin(), acks.end());
  std::vector<std::string> ids{messages[0]["id"], messages[1]["id"], messages[2]["id"]};
  std::sort(ids.begin(), ids.end());
  // Four deliveries lead to three acknowledgements: the copy inside the burst shares the one for
  // its id. Across separate calls to handle_incoming, each copy gets its own.
  EXPECT_EQ(acks, ids);
  const json saved = json::parse(home.read("messages.json"));
  ASSERT_EQ(saved[peer.id()].size(), 3u);
  EXPECT_EQ(saved[peer.id()][2]["text"], "three");
}

TEST_F(Incoming, UnknownSendersBecomeChats) {
  // An ordinary message: the chat is named after the sender's id, silently.
  handle_incoming(me.app, legacy_from(peer, me.keys.x25519_pk, "hello there"));
  // The stored name is the whole id, and the message counts as unread because no chat is open.
  EXPECT_EQ(state().chats[peer.id()], (ChatEntry{peer.id(), peer.pk(), "hello there", 1}));
  // Printed hints use the first eight characters of the id, half of its length.
  const std::string short_id = peer.id().substr(0, 8);
  EXPECT_EQ(me.printer->lines(),
            (std::vector<std::string>{
                "   Not someone you know? /block " + short_id + " refuses their messages.",
                "📩 [2023-11-14 22:13] " + peer.id() + ": hello there"}));

  // A greeting names the chat, prints the new-contact line, is not shown as a
  // message, and is acknowledged; from a known sender it prints nothing.
  Peer ann = make_peer(crypto::generate_identity());
  json hello{{"type", "contact_hello"}, {"id", "h1"}, {"sender_pk", ann.pk()},
             {"sender_name", "Ann"},    {"ciphertext", "00"}};
  handle_incoming(me.app, hello);
  // A new id keeps the second greeting from being dropped as a duplicate, so what silences it is
  // that the sender is already known.
  hello["id"] = "h2";
  handle_incoming(me.app, hello);
  EXPECT_EQ(state().chats[ann.id()].name, "Ann");
  EXPECT_TRUE(history(ann.id()).empty());
  EXPECT_EQ(me.printer->count_prefix("👋 New contact: Ann [" + ann.id().substr(0, 8) + "]"), 1u);
  // Two lines for the first sender, the hint and the message, and two for the second, the greeting
  // and the hint.
  EXPECT_EQ(me.printer->lines().size(), 4u);  // each first contact with its /block hint
  // One for the ordinary message and one for each of the two greetings.
  EXPECT_EQ(relay.count("POST", "/ack"), 3u);
}

TEST_F(Incoming, UnreadCountsPreviewAndSavedHistory) {
  add_chat(peer, "Bob");
  std::string long_text(45, 'x');
  long_text = "Привет, " + long_text;  // multi-byte characters at the front
  handle_incoming(me.app, legacy_from(peer, me.keys.x25519_pk, long_text));
  EXPECT_EQ(state().chats[peer.id()].unread, 1u);
  // The preview is cut at 40 characters: 8 for the greeting and its comma and space, then 32 of
  // the 45 x's. A cut at 40 bytes would keep only 26, since each Cyrillic letter takes two bytes.
  EXPECT_EQ(state().chats[peer.id()].last_msg, "Привет, " + std::string(32, 'x'));

  state().active_chat = peer.id();
  handle_incoming(me.app, legacy_from(peer, me.keys.x25519_pk, "seen at once"));
  // A message in the open chat adds nothing to the count, and merely setting active_chat does not
  // clear the 1 that was there.
  EXPECT_EQ(state().chats[peer.id()].unread, 1u);
  EXPECT_TRUE(me.printer->contains("📩 [2023-11-14 22:13] Bob: seen at once"));

  json saved = json::parse(home.read("messages.json"));
  ASSERT_EQ(saved[peer.id()].size(), 2u);
  EXPECT_EQ(saved[peer.id()][1]["text"], "seen at once");
  EXPECT_EQ(saved[peer.id()][1]["is_outgoing"], false);
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC, the time that legacy_from puts on its messages
  // and the printed lines show.
  EXPECT_EQ(saved[peer.id()][1]["timestamp"], 1700000000000);
}

// A message with the relay's time of now, not one held back for long.
json fresh(json message) {
  // Changes the time after the message was sealed, and the message still opens. The parameter is a
  // copy, so the caller's message keeps its old time.
  message["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return message;
}

TEST_F(Incoming, WhoWroteIsPlainAndTheBellRingsOnlyForAnotherChat) {
  add_chat(peer, "Bob");
  Peer carol = make_peer(crypto::generate_identity());
  add_chat(carol, "Carol");
  // One chat is open and the other is not, which decides both the note in the line and the bell.
  state().active_chat = peer.id();
  const std::string carol_short = carol.id().substr(0, 8);

  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "in the open chat")));
  handle_incoming(me.app, fresh(legacy_from(carol, me.keys.x25519_pk, "from elsewhere")));
  handle_incoming(me.app, fresh(legacy_from(carol, me.keys.x25519_pk, "again")));
  // With no chat open there is nothing to be elsewhere from: the line carries the plain name, and
  // the bell rings.
  state().active_chat.reset();
  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "none open")));
  const std::vector<std::string> want{
      "📩 Bob: in the open chat",
      "📩 Carol [" + carol_short + "] (not the open chat): from elsewhere",
      "📩 Carol [" + carol_short + "]: again",
      "📩 Bob: none open"};
  // The note about the open chat appears on the first message from elsewhere and is not repeated
  // on the next one.
  EXPECT_EQ(me.printer->lines(), want);
  // One entry per message, in order. Only the first, written into the open chat, stays silent.
  EXPECT_EQ(me.printer->rang(), (std::vector<bool>{false, true, true, true}));

  // Without the bell setting nothing rings.
  state().prefs.bell = false;
  handle_incoming(me.app, fresh(legacy_from(carol, me.keys.x25519_pk, "quiet")));
  // The last entry belongs to the message just delivered, which would have rung with the setting
  // on, like the two before it from the same sender.
  EXPECT_FALSE(me.printer->rang().back());
}

TEST_F(Incoming, ANameTwoChatsShareCarriesTheIdAndAStrangerGetsABlockHint) {
  add_chat(peer, "Bob");
  // A stranger greets under the contact's name.
  Peer mallory = make_peer(crypto::generate_identity());
  const std::string short_id = mallory.id().substr(0, 8);
  // The name differs from the contact's only in case. Names are compared without regard to case,
  // so it counts as shared.
  handle_incoming(me.app, json{{"type", "contact_hello"}, {"id", "h1"}, {"sender_pk", mallory.pk()},
                               {"sender_name", "bob"}, {"ciphertext", "00"}});
  handle_incoming(me.app, fresh(legacy_from(mallory, me.keys.x25519_pk, "it's me, new number")));
  // The known contact's line gets the id as well, because a bare name would no longer tell the two
  // apart.
  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "the real one")));
  const std::vector<std::string> want{
      "👋 New contact: bob [" + short_id + "]",
      "   Not someone you know? /block " + short_id + " refuses their messages.",
      "📩 bob [" + short_id + "]: it's me, new number",
      "📩 Bob [" + peer.id().substr(0, 8) + "]: the real one"};
  // The block hint comes once, with the greeting, and not again with the stranger's first message.
  EXPECT_EQ(me.printer->lines(), want);
}

TEST_F(Incoming, AMessageHeldBackCarriesTheTimeItWasSent) {
  add_chat(peer, "Bob");
  state().active_chat = peer.id();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  json late = legacy_from(peer, me.keys.x25519_pk, "written long ago");  // 2023-11-14 22:13 UTC
  json recent = legacy_from(peer, me.keys.x25519_pk, "written just now");
  // Half a minute of delay is ordinary and adds no time to the line.
  recent["timestamp"] = now - 30'000;
  json future = legacy_from(peer, me.keys.x25519_pk, "from the future");
  // A sender whose clock runs an hour ahead gives a negative age, which must not be taken for a
  // long delay.
  future["timestamp"] = now + 3'600'000;
  for (const json& m : {late, recent, future}) handle_incoming(me.app, m);
  EXPECT_EQ(me.printer->lines(),
            (std::vector<std::string>{"📩 [2023-11-14 22:13] Bob: written long ago",
                                      "📩 Bob: written just now", "📩 Bob: from the future"}));
}

TEST_F(Incoming, ABlockedSenderIsAcknowledgedAndOtherwiseIgnored) {
  add_chat(peer, "Bob");
  // The block is by id and takes precedence over the existing chat, so being a known contact does
  // not help.
  state().blocked.insert(peer.id());
  const json m = legacy_from(peer, me.keys.x25519_pk, "let me in");
  handle_incoming(me.app, m);
  EXPECT_TRUE(history(peer.id()).empty());
  EXPECT_TRUE(me.printer->lines().empty());
  EXPECT_EQ(state().chats[peer.id()].unread, 0u);
  // The acknowledgement makes the relay forget the message; without it the blocked sender's text
  // would come back at every connection.
  EXPECT_EQ(acknowledged(), std::vector<std::string>{m["id"].get<std::string>()});
  // Nothing but the acknowledgement went to the relay: no lookup, no answer.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(Incoming, WithRequestsOnAStrangerWaitsForAcceptAndIsNotAnswered) {
  state().prefs.requests = true;
  const std::string short_id = peer.id().substr(0, 8);
  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "buy now")));
  // The second message is stored but prints nothing, so a stranger cannot fill the screen by
  // writing repeatedly.
  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "really")));
  EXPECT_EQ(me.printer->lines(),
            std::vector<std::string>{"✋ " + peer.id() + " wants to write to you: /accept " +
                                     short_id + " or /block " + short_id});
  // Stored for after /accept, and remembered across a restart.
  ASSERT_EQ(history(peer.id()).size(), 2u);
  // The inner braces make a JSON array holding one id, not a plain string.
  EXPECT_EQ(json::parse(home.read("contact_rules.json")),
            (json{{"blocked", json::array()}, {"requests", {peer.id()}}}));
  EXPECT_EQ(relay.count("POST", "/ack"), 2u);
  // The total equals the number of acknowledgements, so no lookup or reply tells the stranger that
  // somebody is there.
  EXPECT_EQ(relay.requests().size(), 2u);  // the acknowledgements only

  // Once the id is out of the requests the sender is treated like any chat, and the next message
  // is printed in the usual form.
  state().requests.clear();
  handle_incoming(me.app, fresh(legacy_from(peer, me.keys.x25519_pk, "accepted now")));
  EXPECT_EQ(me.printer->lines().back(), "📩 " + peer.id() + ": accepted now");
}

TEST_F(Incoming, LegacyIdsWithQuotesAndBackslashesStillDecrypt) {
  // The id contains quotes, backslashes and something that reads like a further JSON field. Joined
  // into JSON without escaping, its first quote would end the string and change the text being
  // authenticated.
  const std::string id = R"(id "with" \quotes\ ","timestamp":1)";
  handle_incoming(me.app, legacy_from(peer, me.keys.x25519_pk, "escaped fine", id));
  EXPECT_EQ(last_text(peer.id()), "escaped fine");
  // The stored id is the original one, not an escaped form, so later duplicate checks compare
  // equal.
  EXPECT_EQ(history(peer.id()).back().id, id);
}

TEST_F(Incoming, NonAsciiSenderKeysAreDroppedAndAcknowledgedSoTheyDoNotComeBack) {
  json message = legacy_from(peer, me.keys.x25519_pk, "x");
  // The four Cyrillic letters take eight bytes, so the first 16 bytes are those letters plus the
  // first eight characters of the real key.
  const std::string sender = "ключ" + peer.pk();
  message["sender_pk"] = sender;
  handle_incoming(me.app, message);
  EXPECT_TRUE(state().chats.empty());
  // Looks at the map directly; going through history would have created an entry.
  EXPECT_TRUE(state().messages.empty());
  // Acknowledged under the first 16 bytes of the posted sender text, which is
  // what the relay recorded for it.
  ASSERT_EQ(acknowledged(), std::vector<std::string>{message["id"].get<std::string>()});
  for (const FakeRelay::Request& r : relay.requests()) {
    if (r.target == "/ack") {
      // The cut is made in bytes. Counting characters would give a longer text, which would not
      // match the sender the relay knows.
      EXPECT_EQ(json::parse(r.body).value("sender_pk", ""), sender.substr(0, 16));
    }
  }
}

TEST_F(Incoming, ValuesThatNameNoSenderAreDroppedAndReported) {
  // Each broken message starts from a valid one with a single field changed, so nothing else can
  // be the reason for the drop.
  json no_sender = legacy_from(peer, me.keys.x25519_pk, "x");
  no_sender.erase("sender_pk");
  json empty_sender = legacy_from(peer, me.keys.x25519_pk, "x");
  empty_sender["sender_pk"] = "";
  // The id carries an escape sequence that would clear the terminal. In the expected line the
  // escape byte has become the visible symbol U+241B, and the rest is left as harmless text.
  empty_sender["id"] = "id\x1b[2J";
  json number_sender = legacy_from(peer, me.keys.x25519_pk, "x");
  number_sender["sender_pk"] = 7;
  struct Case {
    const char* what;
    json value;
    std::string line;
  };
  const std::string not_object = "[relay] Dropped a delivered value that is not a message object\n";
  // The array holds a perfectly good message and is still refused whole, so values are not
  // unwrapped.
  const Case cases[] = {
      {"an array", json::array({legacy_from(peer, me.keys.x25519_pk, "x")}), not_object},
      {"a text", json("hello"), not_object},
      {"null", json(nullptr), not_object},
      {"no sender_pk", no_sender,
       "[relay] Dropped message " + no_sender["id"].get<std::string>() +
           ": it names no usable sender\n"},
      {"an empty sender_pk, id shown filtered", empty_sender,
       "[relay] Dropped message id\u241b[2J: it names no usable sender\n"},
      {"a sender_pk that is not text", number_sender,
       "[relay] Dropped message " + number_sender["id"].get<std::string>() +
           ": it names no usable sender\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // None of these values may throw, even where a field is missing or has another type.
    handle_incoming(me.app, c.value);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what;
  }
  EXPECT_TRUE(state().chats.empty());
  EXPECT_TRUE(state().messages.empty());
  EXPECT_TRUE(state().seen_ids.set.empty());
  EXPECT_TRUE(me.printer->lines().empty());
  // An acknowledgement names the sender as well as the message, and here there is no sender to
  // name.
  EXPECT_EQ(relay.count("POST", "/ack"), 0u);
}

// Starts from a working session with a known partner: this side holds the responder half, and
// tests write as the partner with pair.initiator.
class EstablishedSession : public Incoming {
 protected:
  EstablishedSession() : pair(make_session_pair()) {
    add_chat(peer, "Bob");
    // The first argument gives the session text by id, the second the ids that ready() then
    // reports. The next call adds a number for the same id and leaves the session in place, since
    // merging does not replace what is missing from its arguments.
    state().sessions.merge_saved({{peer.id(), crypto::ratchet_state_to_json(pair.responder)}}, {peer.id()}, {});
    state().sessions.merge_saved({}, {}, {{peer.id(), 4}});
  }
  SessionPair pair;
};

TEST_F(EstablishedSession, DecryptsAndAdvancesTheSession) {
  handle_incoming(me.app, ratchet_from(peer, pair.initiator, "one"));
  handle_incoming(me.app, ratchet_from(peer, pair.initiator, "two"));
  EXPECT_EQ(last_text(peer.id()), "two");
  // The stored text has to move on with each message; a session left as it was could not follow
  // the sender.
  EXPECT_NE(state().sessions.state_text(peer.id()).value_or(""), crypto::ratchet_state_to_json(pair.responder));
  EXPECT_TRUE(me.printer->contains("[relay] DH step OK"));
  // The first message brings a new header key and needs the DH step. The second repeats that key,
  // so only the symmetric chain advances, once, from index 1.
  EXPECT_EQ(me.printer->count_prefix("[relay] Same header_key — symmetric ratchet (ci=1, recv_idx=1)"), 1u);
  json saved = json::parse(home.read("ratchets.json"));
  // The file holds exactly the text in memory, so a restart continues from the latest step.
  EXPECT_EQ(saved["states"][peer.id()], state().sessions.state_text(peer.id()).value_or(""));
}

TEST_F(EstablishedSession, FailedDecryptionKeepsTheStoredSessionUntouched) {
  json genuine = ratchet_from(peer, pair.initiator, "genuine");
  std::string hex = genuine["ciphertext"];
  // The posted ciphertext is hex around a JSON text, so it is decoded twice before a field can be
  // altered and then wrapped again the same way.
  crypto::Bytes text = crypto::hex_decode_lenient(hex);
  crypto::RatchetMessage m =
      crypto::ratchet_message_from_json(std::string(text.begin(), text.end())).value();
  // Swaps the first hex digit for one that is certain to differ: 0 becomes 1, anything else
  // becomes 0. The message stays well formed and fails only in authentication.
  m.ciphertext[0] = m.ciphertext[0] == '0' ? '1' : '0';
  std::string tampered = crypto::hex_encode(crypto::ratchet_message_to_json(m));
  const std::string before = state().sessions.state_text(peer.id()).value_or("");

  std::lock_guard lock(me.app->mu);
  // Calls the decryption directly, under the lock, because handle_incoming would go on to start a
  // recovery and drop the session this test wants to look at.
  EXPECT_FALSE(ratchet_receive(state(), peer.id(), tampered).has_value());
  EXPECT_EQ(state().sessions.state_text(peer.id()).value_or(""), before);
  // The DH step was carried out, yet the stored text is unchanged, so the new state is kept only
  // when the message opens.
  EXPECT_TRUE(me.printer->contains("[relay] DH step OK"));
  EXPECT_EQ(me.printer->count_prefix("[relay] decrypt failed"), 0u);
  // The genuine message still opens with the untouched session.
  EXPECT_EQ(ratchet_receive(state(), peer.id(), hex), "genuine");
}

TEST_F(EstablishedSession, LegacyMessagesAreReadNotTakenForParseErrors) {
  handle_incoming(me.app, legacy_from(peer, me.keys.x25519_pk, "from a dropped session"));
  EXPECT_EQ(last_text(peer.id()), "from a dropped session");
  // An old-style message is read beside the ratchet session and does not end it.
  EXPECT_TRUE(state().sessions.ready(peer.id()));
  EXPECT_EQ(me.printer->count_prefix("[relay] decrypt: failed to parse hex"), 0u);

  // Hex of something that is neither: a parse error, and no recovery. It
  // names the partner but did not open: kept apart, not in the chat.
  json junk{{"id", "junk"}, {"sender_pk", peer.pk()}, {"ciphertext", crypto::hex_encode(std::string("{\"a\":1}"))}};
  handle_incoming(me.app, junk);
  EXPECT_EQ(last_text(peer.id()), "from a dropped session");
  EXPECT_EQ(kept_apart_text(peer.id()), "🔒 [parse error]");
  // The text is 7 bytes long, which makes 14 hex digits.
  EXPECT_TRUE(me.printer->contains("[relay] decrypt: failed to parse hex (len=14)"));
  EXPECT_TRUE(state().sessions.ready(peer.id()));
}

TEST_F(EstablishedSession, AnUndecryptableMessageStartsRecovery) {
  // A message sealed for another session: the own key is the higher one
  // here, so this side drops the session and waits for the partner.
  SessionPair other = make_session_pair();
  // The flag asks for a key below this side's own. The order of the two keys decides who opens the
  // new session and who waits.
  Peer low = make_peer(identity_ordered(me.keys.x25519_pk, true));
  add_chat(low, "Low");
  // The partner gets this session while the message below is written with an unrelated one, so it
  // parses as a ratchet message but cannot open.
  state().sessions.merge_saved({{low.id(), crypto::ratchet_state_to_json(pair.responder)}}, {low.id()}, {});

  handle_incoming(me.app, ratchet_from(low, other.initiator, "lost"));
  // From a known partner, a well-formed ratchet message that fails leaves a notice in the chat,
  // unlike junk, which is kept apart.
  EXPECT_EQ(last_text(low.id()), DESYNC_NOTICE);
  EXPECT_TRUE(me.printer->contains("📩 [2023-11-14 22:13] Low: " + DESYNC_NOTICE));
  EXPECT_TRUE(me.printer->contains("[crypto] Recovering desynced session for " + low.id() +
                                   " — dropping local ratchet state"));
  EXPECT_TRUE(me.printer->contains(
      "[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, waiting for peer "
      "handshake"));
  EXPECT_FALSE(state().sessions.ready(low.id()));
  // The broken session must leave the file too, otherwise a restart would bring it back.
  EXPECT_FALSE(json::parse(home.read("ratchets.json"))["states"].contains(low.id()));

  // A second failure within the cooldown is stored the same way but starts nothing.
  state().sessions.merge_saved({{low.id(), crypto::ratchet_state_to_json(pair.responder)}}, {low.id()}, {});
  // The session was put back first, so that its survival shows the recovery was really skipped.
  // Without the cooldown a run of unreadable messages would reset the session again and again.
  handle_incoming(me.app, ratchet_from(low, other.initiator, "lost again"));
  EXPECT_EQ(history(low.id()).size(), 2u);
  EXPECT_TRUE(me.printer->contains("[crypto] Session recovery for " + low.id() + " skipped (cooldown)"));
  EXPECT_TRUE(state().sessions.ready(low.id()));
}

// A partner that still holds a session this side lost (it quit during a
// recovery wait, say) keeps writing ratchet messages: they start a recovery
// instead of going unread for ever.
TEST_F(Incoming, ARatchetMessageWithoutASessionStartsRecovery) {
  Peer low = make_peer(identity_ordered(me.keys.x25519_pk, true));  // this side waits
  add_chat(low, "Low");
  SessionPair lost = make_session_pair();

  // No session was ever merged for this partner, so the failure comes from having none, not from a
  // bad key.
  handle_incoming(me.app, ratchet_from(low, lost.initiator, "unheard"));
  EXPECT_EQ(last_text(low.id()), DESYNC_NOTICE);
  EXPECT_TRUE(me.printer->contains("[crypto] Recovering desynced session for " + low.id() +
                                   " — dropping local ratchet state"));
  EXPECT_TRUE(me.printer->contains(
      "[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, waiting for peer "
      "handshake"));

  // The same cooldown as a failing session.
  handle_incoming(me.app, ratchet_from(low, lost.initiator, "unheard again"));
  EXPECT_EQ(history(low.id()).size(), 2u);
  EXPECT_EQ(last_text(low.id()), DESYNC_NOTICE);
  EXPECT_TRUE(me.printer->contains("[crypto] Session recovery for " + low.id() + " skipped (cooldown)"));
  // Both are acknowledged although unread, since the notice in the chat is saved and a new
  // delivery would not open either.
  EXPECT_EQ(relay.count("POST", "/ack"), 2u);
}

TEST_F(Incoming, WithoutASessionOnlyARatchetMessageFromAKnownPartnerStartsRecovery) {
  SessionPair lost = make_session_pair();
  Peer stranger = make_peer(crypto::generate_identity());
  // Each case meets one of the two conditions for a recovery and misses the other.
  struct Case {
    const char* name;
    const Peer& from;
    json message;
  } cases[] = {
      {"a stranger's ratchet message", stranger, ratchet_from(stranger, lost.initiator, "x")},
      {"a partner's text that is no ratchet message", peer,
       json{{"id", "junk"}, {"sender_pk", peer.pk()},
            {"ciphertext", crypto::hex_encode(std::string("{\"a\":1}"))}}},
  };
  // Only one sender becomes a chat; the other must stay unknown for its case to mean anything.
  add_chat(peer, "Bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle_incoming(me.app, c.message);
  }
  // A stranger's unreadable message goes into the new chat made for that stranger, where it can
  // mislead nobody about a known partner.
  EXPECT_EQ(last_text(stranger.id()), "🔒 [encrypted]");
  // Anyone can name the partner: what does not open stays out of their chat.
  EXPECT_EQ(kept_apart_text(peer.id()), "🔒 [encrypted]");
  EXPECT_TRUE(history(peer.id()).empty());
  // A recovery would have printed at least one line with this prefix.
  EXPECT_EQ(me.printer->count_prefix("[crypto]"), 0u);
}

// ---- messages that open a session -------------------------------------------

class OpeningSession : public Incoming {
 protected:
  // Stores five one-time keys on this side and posts the partner's bundle on the relay, where the
  // signature check looks it up. Messages built against these prekeys open until another install
  // replaces them.
  OpeningSession() : prekeys(install_prekeys(me.app->data, 5)) { publish(relay, peer); }
  std::vector<std::string> stored_publics() {
    // Publics and secrets are stored as two separate lists matched by position, so a used key must
    // leave both at the same index. A missing entry throws here and fails the test.
    return json::parse(secure_get(me.app->data, "one_time_pre_key_publics").value()).get<std::vector<std::string>>();
  }
  std::vector<std::string> stored_secrets() {
    return json::parse(secure_get(me.app->data, "one_time_pre_key_secrets").value()).get<std::vector<std::string>>();
  }
  OwnPrekeys prekeys;
};

TEST_F(OpeningSession, OneTimePreKeysAreUsedAndConsumedOnlyWhenTheyWork) {
  // A genuine public key, well formed but never installed, so it fails for being unknown and not
  // for its form.
  const std::string unknown = crypto::generate_x25519_keypair().public_hex;
  constexpr std::size_t kNotHeld = 99;  // a one-time key this side does not hold
  struct Case {
    const char* name;
    // What the sender used and what it claims are set separately. The claim is only a hint: when
    // key 0 was used and none is named, the receiver still has to find key 0 and spend it.
    std::optional<std::size_t> used;   // index of the one-time key the sender used
    std::optional<std::size_t> named;  // index of the one it names as used
    const char* text;                  // what the user sees
    std::optional<std::size_t> consumed;
  } cases[] = {
      {"named third of five", 2, 2, "hi", 2},
      {"none used, none named", std::nullopt, std::nullopt, "hi", std::nullopt},
      {"first used by a sender that does not say so", 0, std::nullopt, "hi", 0},
      {"a key not held used and named", kNotHeld, kNotHeld, "🔒 [decrypt fail]", std::nullopt},
      // A named key that is not held is treated like no name at all.
      {"none used, a key not held named", std::nullopt, kNotHeld, "hi", std::nullopt},
      {"first used, a key not held named", 0, kNotHeld, "hi", 0},
  };
  auto public_of = [&](std::optional<std::size_t> index) -> std::optional<std::string> {
    if (!index) return std::nullopt;
    // Indexes 0 to 4 give an installed key; anything past the end, such as 99, gives the unknown
    // one.
    return *index < prekeys.otks.size() ? prekeys.otks[*index].public_hex : unknown;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets new keys and no session. Otherwise a key spent in one case would shift the
    // indexes of the next, and the old session would turn the next handshake into a collision.
    prekeys = install_prekeys(me.app->data, 5);
    state().sessions.drop_session(peer.id());
    handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, public_of(c.used),
                                        public_of(c.named), "hi"));
    // A handshake installs its session only when the message opens under it.
    const bool opened = std::string(c.text) == "hi";
    // A message that opened is in the chat. One that failed is kept apart, since the first case
    // has already made the sender a known partner.
    EXPECT_EQ(opened ? last_text(peer.id()) : kept_apart_text(peer.id()), c.text);
    EXPECT_EQ(state().sessions.ready(peer.id()), opened);
    // A new session starts counting at 0, and a failed handshake leaves no counter at all, not a
    // zero.
    EXPECT_EQ(state().sessions.send_counter(peer.id()), opened ? std::optional<std::uint64_t>(0)
                                                               : std::nullopt);

    std::vector<std::string> publics = prekeys.publics();
    std::vector<std::string> secrets;
    for (const auto& k : prekeys.otks) secrets.push_back(k.secret_hex);
    if (c.consumed) {
      // The expected lists keep their order and lose just the used index, so with index 2 the keys
      // 0, 1, 3 and 4 remain. With nothing consumed both lists must be unchanged.
      publics.erase(publics.begin() + static_cast<long>(*c.consumed));
      secrets.erase(secrets.begin() + static_cast<long>(*c.consumed));
    }
    EXPECT_EQ(stored_publics(), publics);
    EXPECT_EQ(stored_secrets(), secrets);
  }
}

TEST_F(OpeningSession, TheSessionItOpensCarriesTheConversationOn) {
  crypto::RatchetState sender;
  // The last argument receives the sender's side of the new session, which the next message needs
  // in order to continue the same conversation.
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt,
                                      "first", &sender));
  EXPECT_TRUE(me.printer->contains("[relay] Ed25519 SPK signature verified for " + peer.id()));
  handle_incoming(me.app, ratchet_from(peer, sender, "second"));
  EXPECT_EQ(last_text(peer.id()), "second");
}

TEST_F(OpeningSession, AForgedBundleIsRejected) {
  // Replaces the good bundle that the fixture posted.
  publish(relay, peer, /*forge_signature=*/true);
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt, "x"));
  // The warning takes the place of the text, so the user learns that something arrived but not
  // what it said. The sender had no chat before, so it is stored in the new one.
  EXPECT_EQ(last_text(peer.id()), "🔒 [MITM detected — SPK signature invalid]");
  EXPECT_TRUE(me.printer->contains("[relay] ⚠️  Ed25519 SPK signature INVALID for " + peer.id() +
                                   " — possible MITM! Rejecting handshake."));
  EXPECT_FALSE(state().sessions.ready(peer.id()));
}

TEST_F(OpeningSession, ACollidingHandshakeFromTheLowerKeyWins) {
  Peer low = make_peer(identity_ordered(me.keys.x25519_pk, true));
  publish(relay, low);
  state().sessions.merge_saved({{low.id(), crypto::ratchet_state_to_json(make_session_pair().initiator)}}, {low.id()}, {});
  // Marks our session as opened by our own handshake, still unanswered. That mark is what must be
  // gone at the end.
  ASSERT_TRUE(state().sessions.restore_handshake(low.id(), state().sessions.state_text(low.id()).value_or(""), PendingX3dh{std::string(64, 'e'), std::nullopt}));

  // Both sides apply the same key order, so they settle on the same session without another
  // exchange: the lower key's handshake stays, the other is given up.
  handle_incoming(me.app, prekey_from(low, me.keys, prekeys, std::nullopt, std::nullopt, "mine"));
  EXPECT_TRUE(me.printer->contains("[relay] X3DH collision with " + low.id() +
                                   " — peer's key is lower, discarding our own initiated state"));
  EXPECT_EQ(last_text(low.id()), "mine");
  EXPECT_FALSE(state().sessions.pending(low.id()).has_value());
}

// Both wrote at once: our session, which carried a message, stands, and the
// partner's first message is read with its own handshake on the side.
TEST_F(OpeningSession, ACollidingHandshakeFromTheHigherKeyIsReadBesideOurSession) {
  Peer high = make_peer(identity_ordered(me.keys.x25519_pk, false));
  publish(relay, high);
  SessionPair ours = make_session_pair();
  // Kept as text so that the end of the test can show our session did not change in a single
  // character.
  const std::string own = crypto::ratchet_state_to_json(ours.initiator);
  state().sessions.merge_saved({{high.id(), own}}, {high.id()}, {});

  // The message uses and names the one-time key at index 1, which has to be spent although the
  // session it opens is not kept.
  handle_incoming(me.app, prekey_from(high, me.keys, prekeys, prekeys.otks[1].public_hex,
                                      prekeys.otks[1].public_hex, "theirs"));
  EXPECT_TRUE(me.printer->contains("[relay] Ignoring PreKeyMessage — already initiator"));
  EXPECT_EQ(last_text(high.id()), "theirs");
  EXPECT_EQ(state().sessions.state_text(high.id()), own);
  EXPECT_EQ(me.printer->count_prefix("[crypto]"), 0u);
  // The one-time key it used is spent all the same.
  std::vector<std::string> publics = prekeys.publics();
  publics.erase(publics.begin() + 1);
  EXPECT_EQ(stored_publics(), publics);
}

// Our own handshake that nothing was sent under yet gives way to the
// partner's, whatever the key order: the partner cannot know of it.
TEST_F(OpeningSession, AnUnusedSessionOfOursYieldsToTheHigherKeysHandshake) {
  Peer high = make_peer(identity_ordered(me.keys.x25519_pk, false));
  publish(relay, high);
  const std::string own = crypto::ratchet_state_to_json(make_session_pair().initiator);
  // The fourth argument lists sessions under which nothing has been sent, as fresh() reports. This
  // mark is the only thing that sets this case apart from the one before.
  state().sessions.merge_saved({{high.id(), own}}, {high.id()}, {}, {high.id()});

  handle_incoming(me.app, prekey_from(high, me.keys, prekeys, std::nullopt, std::nullopt, "first"));
  EXPECT_TRUE(me.printer->contains("[relay] X3DH collision with " + high.id() +
                                   " — our own handshake carried nothing yet, answering theirs"));
  EXPECT_EQ(last_text(high.id()), "first");
  EXPECT_NE(state().sessions.state_text(high.id()), own);
  // The session now in place came from the partner's message, so the mark must not carry over to
  // it.
  EXPECT_FALSE(state().sessions.fresh(high.id()));
}

// Anyone can post a handshake in a partner's name. One that does not open
// leaves the working session, the pre-keys and the partner's chat alone,
// whichever key is lower.
TEST_F(OpeningSession, AHandshakeThatDoesNotOpenChangesNothing) {
  // Both key orders are tried because each takes its own path through the collision rules, and
  // neither may give up the session before the message has opened.
  for (bool partner_lower : {true, false}) {
    SCOPED_TRACE(partner_lower ? "partner's key lower" : "partner's key higher");
    Peer partner = make_peer(identity_ordered(me.keys.x25519_pk, partner_lower));
    publish(relay, partner);
    add_chat(partner, "Partner");
    const std::string own = crypto::ratchet_state_to_json(make_session_pair().initiator);
    state().sessions.merge_saved({{partner.id(), own}}, {partner.id()}, {});
    // The order of the two installs matters: the second replaces the first, so the message is
    // built for keys that are no longer stored.
    OwnPrekeys other = install_prekeys(me.app->data, 1);  // not the ones the post was made for
    prekeys = install_prekeys(me.app->data, 3);

    handle_incoming(me.app, prekey_from(partner, me.keys, other, std::nullopt, std::nullopt, "x"));
    // The session is compared as text, so even a partly advanced ratchet would show.
    EXPECT_EQ(state().sessions.state_text(partner.id()), own);
    EXPECT_TRUE(history(partner.id()).empty());
    EXPECT_EQ(kept_apart_text(partner.id()), "🔒 [decrypt fail]");
    EXPECT_TRUE(me.printer->contains("[relay] A message claiming to be from Partner (" +
                                     partner.id() + ") did not open; kept apart, not in the chat: "
                                     "🔒 [decrypt fail]"));
    EXPECT_EQ(stored_publics(), prekeys.publics());
    // A failed handshake must not start a recovery either, otherwise a forged one would be enough
    // to reset a working session.
    EXPECT_EQ(me.printer->count_prefix("[crypto] Recovering"), 0u);
  }
  EXPECT_TRUE(json::parse(home.read("unreadable.json")).is_array());
}

// A partner whose chat was deleted is known again by the same key: the chat
// comes back under its old name and a message that does not open is
// recovered from. Another key with the same id is a stranger.
TEST_F(Incoming, ADeletedPartnerIsNoStranger) {
  Peer low = make_peer(identity_ordered(me.keys.x25519_pk, true));
  SessionPair lost = make_session_pair();
  // There is no chat for this partner, only the remembered name and key.
  state().departed[low.id()] = DepartedPartner{"Low", low.pk()};
  handle_incoming(me.app, ratchet_from(low, lost.initiator, "after the delete"));
  EXPECT_EQ(state().chats[low.id()].name, "Low");
  EXPECT_EQ(last_text(low.id()), DESYNC_NOTICE);
  EXPECT_EQ(me.printer->count_prefix("[crypto] Recovering desynced session for " + low.id()), 1u);
  // The remembered entry is used up once the chat is back.
  EXPECT_FALSE(state().departed.contains(low.id()));

  Peer other = make_peer(crypto::generate_identity());
  // The remembered key is not the one the sender really has, while the id matches. The id is only
  // a short part of the key, so the whole key has to agree before the old name is given back.
  state().departed[other.id()] = DepartedPartner{"Other", std::string(64, 'f')};
  handle_incoming(me.app, ratchet_from(other, lost.initiator, "x"));
  EXPECT_EQ(state().chats[other.id()].name, other.id());
  EXPECT_EQ(last_text(other.id()), "🔒 [encrypted]");
  EXPECT_EQ(me.printer->count_prefix("[crypto] Recovering desynced session for " + other.id()), 0u);
}

TEST_F(OpeningSession, TheResetMarkerRebuildsSilently) {
  add_chat(peer, "Bob");
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt,
                                      SESSION_RESET_MARKER));
  EXPECT_TRUE(me.printer->contains("[crypto] Session reset handshake received from " + peer.id() +
                                   " — session rebuilt"));
  // Answering a reset also counts as a recovery on this side.
  EXPECT_TRUE(state().sessions.recovery_started(peer.id()).has_value());
  EXPECT_TRUE(history(peer.id()).empty());
  EXPECT_EQ(me.printer->count_prefix("📩"), 0u);
  EXPECT_EQ(state().chats[peer.id()].unread, 0u);
  // The marker is never shown or stored, but it is acknowledged like a message, otherwise each
  // connection would rebuild the session again.
  EXPECT_EQ(relay.count("POST", "/ack"), 1u);
}

// What the pre-keys' destructor left behind, through its test probe.
struct WipedSecrets {
  int calls = 0;
  std::vector<std::string> secrets;
};
// The probe receives only the secrets and no context, so its results go into this variable, which
// must be cleared before each case.
WipedSecrets wiped;
void record_wiped(const std::string& signed_secret, const std::vector<std::string>& one_time) {
  wiped.calls += 1;
  wiped.secrets = one_time;
  // The signed key's secret goes last, after the one-time ones, so a single loop can check them
  // all.
  wiped.secrets.push_back(signed_secret);
}

TEST_F(OpeningSession, ThePreKeySecretsAreWipedOnEveryWayOut) {
  struct Case {
    const char* name;
    bool forged;        // the sender's bundle carries a bad signature
    bool stopped;       // a stop cuts the sender's lookups short
    const char* shown;  // the text stored; none: the message is left for the relay
    bool kept_apart;    // stored apart from the (by then known) partner's chat
  } cases[] = {
      {"answered", false, false, "hi", false},
      {"forged bundle", true, false, "🔒 [MITM detected — SPK signature invalid]", true},
      {"stopped during the lookups", false, true, nullptr, false},
  };
  // The probe stays set until it is replaced, so the last line of the test removes it again for
  // the tests that follow.
  HandshakePreKeys::set_wipe_probe(record_wiped);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wiped = {};
    prekeys = install_prekeys(me.app->data, 5);
    state().sessions.drop_session(peer.id());
    // Leftover history from the first case would make the check for an empty chat in the stopped
    // case fail.
    state().messages.clear();
    publish(relay, peer, c.forged);
    const json message = prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt, "hi");
    if (c.stopped) {
      // The identity lookup is kept waiting, and the stop cuts it short.
      relay.hold_next("/identity/" + peer.id());
      std::stop_source stop;
      // The stop is requested before the message is handled, so the lookup ends without waiting
      // for a time limit. It applies only while the scope object lives.
      stop.request_stop();
      RequestStopScope scope(stop.get_token());
      handle_incoming(me.app, message);
      relay.release_held();
    } else {
      handle_incoming(me.app, message);
    }
    // One set of secrets is loaded per message and wiped once, whichever way the handling ends.
    EXPECT_EQ(wiped.calls, 1);
    ASSERT_EQ(wiped.secrets.size(), 6u);  // five one-time keys (none was used) and the signed one
    for (const std::string& secret : wiped.secrets) {
      // The length stays 64, the size of a secret in hex, with each character overwritten by a
      // zero byte; emptying the string would not show that its memory was cleared.
      EXPECT_EQ(secret, std::string(64, '\0'));
    }
    if (c.shown) {
      EXPECT_EQ(c.kept_apart ? kept_apart_text(peer.id()) : last_text(peer.id()), c.shown);
    } else {
      EXPECT_TRUE(history(peer.id()).empty());
      // A message cut short must not count as seen, otherwise its next delivery would be dropped
      // as a duplicate and the text lost.
      EXPECT_FALSE(state().seen_ids.set.contains(message["id"].get<std::string>()));
    }
  }
  HandshakePreKeys::set_wipe_probe(nullptr);
}

// --quiet for the length of a test.
struct QuietConsole {
  // The mode is global to the process. The destructor puts it back even when a failed assertion
  // leaves the test early.
  QuietConsole() { set_console_mode(ConsoleMode::Quiet); }
  ~QuietConsole() { set_console_mode(ConsoleMode::Interactive); }
};

std::size_t routine_lines(const CollectingPrinter& printer) {
  // Counts lines by how they begin, so a warning with the same prefix counts as well.
  return printer.count_prefix("[relay] ") + printer.count_prefix("[crypto] ");
}

TEST_F(OpeningSession, QuietLeavesOutTheHandshakeLinesButNotTheMessage) {
  QuietConsole quiet;
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt, "hi"));
  EXPECT_EQ(last_text(peer.id()), "hi");
  EXPECT_EQ(me.printer->count_prefix("📩"), 1u);
  EXPECT_EQ(routine_lines(*me.printer), 0u) << ::testing::PrintToString(me.printer->lines());
}

TEST_F(OpeningSession, QuietStillWarnsOfAForgedBundle) {
  QuietConsole quiet;
  publish(relay, peer, /*forge_signature=*/true);
  handle_incoming(me.app, prekey_from(peer, me.keys, prekeys, std::nullopt, std::nullopt, "x"));
  EXPECT_TRUE(me.printer->contains("[relay] ⚠️  Ed25519 SPK signature INVALID for " + peer.id() +
                                   " — possible MITM! Rejecting handshake."));
  // The one line left is the warning itself: quiet mode drops routine lines but not this one,
  // though both share a prefix.
  EXPECT_EQ(routine_lines(*me.printer), 1u) << ::testing::PrintToString(me.printer->lines());
}

// Records the delivery events; the other events are not this test's business.
class DeliveryEvents final : public AppEvents {
 public:
  void line(const std::string&, LineKind) override {}
  void message(const ReceivedEvent&) override {}
  void contact(const std::string&, const std::string&, bool) override {}
  void delivered(const std::string& message_id, const std::string& chat_id) override {
    // Joins both ids into one string, so a test can compare whole calls and their order at once.
    seen.push_back(message_id + " " + chat_id);
  }
  void session(const std::string&, SessionEvent) override {}
  void connection(bool) override {}
  std::vector<std::string> seen;
};

// What a partner sends again takes the place of the entry that stood for the
// original, wherever it was kept, and only once.
TEST_F(Incoming, AMessageSentAgainTakesThePlaceOfItsEntryOnce) {
  // The length is given because the text holds a zero byte; without it the string would end after
  // the first letter.
  const std::string framed = resent_plaintext("m1", std::string("a\0b", 3));
  const std::optional<ResentText> read = read_resent(framed);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->original_id, "m1");
  EXPECT_EQ(read->text, std::string("a\0b", 3));
  // A user can type the same opening word. Without the rest of the framing it stays ordinary text.
  EXPECT_FALSE(read_resent("__qn_resent__ typed by hand").has_value());

  AppState& s = state();
  s.messages[peer.id()] = {{"m1", DESYNC_NOTICE, 10, false}, {"m2", "later", 20, false}};
  // Two entries share the message id and differ in the claimed sender, so matching by id alone
  // would take the wrong one as well.
  s.unreadable = {{peer.pk(), "m0", "🔒 [decrypt fail]", 5}, {"other", "m0", "🔒 [x]", 5}};
  struct Case {
    const char* name;
    ResentText resent;
    bool changed;
  } cases[] = {
      {"in the chat", {"m1", "first"}, true},
      {"a second copy", {"m1", "first"}, false},
      {"kept apart", {"m0", "zeroth"}, true},
      {"never stored", {"m9", "new"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the time for a message that had no entry. A replaced entry keeps its
    // own time, and the result tells whether anything changed.
    EXPECT_EQ(put_resent_in_place(s, peer.id(), peer.pk(), c.resent, 30), c.changed);
  }
  // The entry kept apart enters the chat at its own time, 5, and so goes before the one at 10. The
  // message never stored gets 30 and goes last.
  const std::vector<StoredMessage> expected = {
      {"m0", "zeroth", 5, false}, {"m1", "first", 10, false}, {"m2", "later", 20, false},
      {"m9", "new", 30, false}};
  EXPECT_EQ(history(peer.id()), expected);
  // Only the entry kept under the partner's key left the place apart.
  ASSERT_EQ(s.unreadable.size(), 1u);
  EXPECT_EQ(s.unreadable[0].claimed_sender, "other");
  // Marks the chat as changed in the middle, not just at its end.
  EXPECT_TRUE(s.messages_edited.contains(peer.id()));
}

TEST_F(Incoming, AReceiptConfirmsOnlyOurMessageToThePartnerWhoSendsItAndOnlyOnce) {
  auto events = std::make_shared<DeliveryEvents>();
  const Peer other = make_peer(crypto::generate_identity());
  {
    std::lock_guard lock(me.app->mu);
    state().events = events;
    state().awaiting_receipt.expect("m-1", peer.id());
    state().awaiting_receipt.expect("m-2", peer.id());
  }
  auto receipt = [](const std::string& id, const std::string& from) {
    return json{{"type", "receipt"}, {"message_id", id}, {"sender_pk", from}};
  };
  // The right message id from the wrong partner must neither confirm the message nor use up the
  // entry, since the real receipt follows.
  handle_incoming(me.app, receipt("m-1", other.id()));       // not the partner it went to
  handle_incoming(me.app, receipt("m-9", peer.id()));        // not ours
  handle_incoming(me.app, receipt("m-1", peer.id()));
  handle_incoming(me.app, receipt("m-1", peer.id()));        // twice
  // Here the name of the field is wrong: the id is in id instead of message_id, so m-2 is not
  // confirmed.
  handle_incoming(me.app, json{{"type", "receipt"}, {"id", "m-2"}, {"sender_pk", peer.id()}});
  EXPECT_EQ(events->seen, std::vector<std::string>{"m-1 " + peer.id()});
  EXPECT_EQ(state().awaiting_receipt.size(), 1u);  // m-2 still waits
  EXPECT_TRUE(state().chats.empty());
  EXPECT_EQ(relay.count("POST", "/ack"), 0u);
}

TEST(SentReceipts, TheOldestGoFirstPastTheLimit) {
  SentReceipts receipts;
  // The loop runs one past the limit, so exactly one entry, m-0, has to give way.
  for (std::size_t i = 0; i <= SentReceipts::kLimit; ++i) {
    receipts.expect("m-" + std::to_string(i), "peer");
  }
  EXPECT_EQ(receipts.size(), SentReceipts::kLimit);
  EXPECT_EQ(receipts.confirm("m-0", "peer"), std::nullopt);
  EXPECT_EQ(receipts.confirm("m-1", "peer"), std::optional<std::string>("peer"));
  // Confirmed entries do not count against the limit.
  for (std::size_t i = 0; i < 3 * SentReceipts::kLimit; ++i) {
    const std::string id = "n-" + std::to_string(i);
    receipts.expect(id, "peer");
    // Each entry is confirmed before the next is added, so however many pass through, the older
    // unconfirmed ones keep their places.
    ASSERT_TRUE(receipts.confirm(id, "peer"));
  }
  EXPECT_EQ(receipts.confirm("m-2", "peer"), std::optional<std::string>("peer"));
}

}  // namespace
}  // namespace qn::test
