#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "fake_relay.h"
#include "peers.h"
#include "relay_client/push_auth.h"
#include "relay_client/push_channel.h"
#include "shell/messaging/push_host.h"
#include "relay_client/relay_http.h"
#include "storage/secure_store.h"
#include "test_support.h"

namespace qn::test {
namespace {

TEST(PushAuth, SignsTheChallengeAndEscapesTheAddressLikeTheReference) {
  std::ifstream in(std::string(QN_TEST_DATA_DIR) + "/push_channel.json");
  json v = json::parse(in);
  crypto::Result<std::string> escaped =
      sign_push_challenge(v["challenge"].get<std::string>(), v["ed25519_sk"].get<std::string>());
  ASSERT_TRUE(escaped.ok());
  std::string url = push_url("ws://127.0.0.1:3000", "4a5ab83f81d9d9b2",
                             PushAuth{v["challenge"].get<std::string>(), escaped.value()},
                             "CLI_WINDOWS", "beta_0.11.0_1");
  EXPECT_EQ(url, v["url"].get<std::string>());
  EXPECT_EQ(crypto::ed25519_sign(crypto::hex_encode(std::string("abc")),
                                 v["ed25519_sk"].get<std::string>())
                .value(),
            v["signature"].get<std::string>());
}

TEST(PushAuth, EscapesOnlyTheBase64Specials) {
  EXPECT_EQ(escape_base64_for_query("a+b/c9=="), "a%2Bb%2Fc9%3D%3D");
  EXPECT_EQ(escape_base64_for_query("AZaz09"), "AZaz09");
}

TEST(PushAuth, LegacyAddressAndSigningFailure) {
  EXPECT_EQ(push_url("wss://r.example", "00ff", std::nullopt, "CLI_LINUX", "v1"),
            "wss://r.example/ws?user_id=00ff&platform=CLI_LINUX&version=v1");
  crypto::Result<std::string> bad = sign_push_challenge("abc", "not-a-key");
  EXPECT_FALSE(bad.ok());
}

// The push channel's view of the program above it, recorded as text: what it
// was asked, told and handed, in order.
class RecordingHost final : public PushChannelHost {
 public:
  Credentials credentials() override {
    record("credentials");
    return {"00aa00aa00aa00aa", crypto::generate_ed25519_keypair().secret_hex};
  }
  std::string user_id() override {
    record("user_id");
    return "00aa00aa00aa00aa";
  }
  void deliver(const DeliveredMessage& m) override {
    record("deliver " + (m.is_object ? m.kind + " " + m.id : std::string("junk")));
  }
  void print_line(const std::string& line, LineKind kind) override {
    {
      std::lock_guard lock(mu_);
      kinds_.push_back(kind);
    }
    record("line " + line);
  }
  void connected(const std::string& line, LineKind kind) override {
    record("connected " + line + (kind == LineKind::Essential ? " (shown under --quiet)" : ""));
  }
  void settle() override { record("settle"); }
  void disconnected() override { record("disconnected"); }
  bool shutting_down() override { return false; }
  void stopped() override { record("stopped"); }

  // The kind of every line, in order.
  std::vector<LineKind> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  bool wait_for_count(const std::string& event, std::size_t times) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait_for(const std::string& event) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<LineKind> kinds_;
};

// A relay whose challenge and stored messages are given as typed answers.
class ScriptedRelayApi final : public RelayApi {
 public:
  RelayResult<std::string> challenge_answer = RelayFailure::Unanswered;
  RelayResult<std::vector<DeliveredMessage>> stored = RelayFailure::Unanswered;
  std::string asked_for;

  RelayPosted register_key(const std::string&, const std::string&) override { return none(); }
  RelayPosted register_identity(const std::string&, const std::string&,
                                const std::string&) override {
    return none();
  }
  RelayPosted upload_prekeys(const PrekeyUpload&) override { return none(); }
  RelayResult<RelayIdentity> identity(const std::string&) override { return none(); }
  RelayResult<RelayPrekeyBundle> bundle(const std::string&) override { return none(); }
  RelayResult<std::optional<RelayPresence>> presence(const std::string&) override { return none(); }
  RelayPosted send(const Envelope&) override { return none(); }
  RelayResult<std::string> challenge(const std::string&) override { return challenge_answer; }
  RelayResult<std::vector<DeliveredMessage>> fetch(const std::string& own) override {
    asked_for = own;
    return stored;
  }
  RelayPosted ack(const std::string&, const std::string&) override { return none(); }

 private:
  static RelayFailure none() { return RelayFailure::Unanswered; }
};

DeliveredMessage delivered(const std::string& kind, const std::string& id) {
  DeliveredMessage m;
  m.kind = kind;
  m.id = id;
  return m;
}

// The channel needs nothing of the program but its host: everything it learns
// reaches the host, in the order it happened, and a stop ends with the host
// told so.
TEST(PushChannel, TellsItsHostEverythingInOrder) {
  FakeRelay relay;
  TempHome home(relay.host());
  relay.websocket({{true, "not json"}, {true, "[2]"}, {true, R"({"type":"typing","id":"p1"})"}},
                  /*close_after=*/false);
  auto host = std::make_shared<RecordingHost>();
  auto api = std::make_shared<ScriptedRelayApi>();
  api->challenge_answer = std::string("0f1e2d");
  api->stored =
      std::vector<DeliveredMessage>{delivered("message", "o1"), delivered("contact_hello", "o2")};

  std::shared_ptr<PushChannel> channel = start_push_channel(host, api, home.relay().ws_base());
  ASSERT_TRUE(host->wait_for("deliver typing p1"));
  channel->stop();

  const std::vector<std::string> expected{"credentials",
                                          "line [relay] WebSocket auth: challenge signed",
                                          "connected [relay] WebSocket connected",
                                          "user_id",
                                          "deliver message o1",
                                          "deliver contact_hello o2",
                                          "settle",
                                          "line [relay] Drained 2 offline message(s)",
                                          "deliver junk",
                                          "deliver typing p1",
                                          "disconnected",
                                          "stopped"};
  // How the pushed frames were split into bursts depends on the network, but
  // the last of them is settled before the channel lets go.
  std::vector<std::string> events = host->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], "settle");
  const auto drained = std::find(events.begin(), events.end(), expected[7]);
  events.erase(std::remove(drained, events.end(), std::string("settle")), events.end());
  EXPECT_EQ(events, expected);
  EXPECT_EQ(api->asked_for, "00aa00aa00aa00aa");
  ASSERT_EQ(relay.websocket_targets().size(), 1u);
  EXPECT_NE(relay.websocket_targets()[0].find("challenge=0f1e2d&signature="), std::string::npos);
}

// A burst is settled once it is full and at its end, before the drain is
// reported.
TEST(PushChannel, ABurstIsSettledWhenFullAndAtItsEnd) {
  FakeRelay relay;
  TempHome home(relay.host());
  relay.websocket({}, /*close_after=*/false);
  auto host = std::make_shared<RecordingHost>();
  auto api = std::make_shared<ScriptedRelayApi>();
  const std::size_t count = kBurstLimit + 6;
  std::vector<DeliveredMessage> stored;
  for (std::size_t i = 0; i < count; ++i) stored.push_back(delivered("message", std::to_string(i)));
  api->stored = stored;

  std::shared_ptr<PushChannel> channel = start_push_channel(host, api, home.relay().ws_base());
  const std::string drained = "line [relay] Drained " + std::to_string(count) + " offline message(s)";
  ASSERT_TRUE(host->wait_for(drained));
  channel->stop();

  std::vector<std::string> events = host->events();
  auto at = std::find(events.begin(), events.end(), "deliver message 0");
  ASSERT_NE(at, events.end());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < count; ++i) {
    expected.push_back("deliver message " + std::to_string(i));
    if (i + 1 == kBurstLimit || i + 1 == count) expected.push_back("settle");
  }
  expected.push_back(drained);
  expected.push_back("disconnected");
  EXPECT_EQ(std::vector<std::string>(at, events.end() - 1), expected);
}

std::string stored_message(const std::string& sender_pk, const std::string& id,
                           const std::optional<std::string>& kind) {
  json m{{"id", id}, {"sender_pk", sender_pk}, {"ciphertext", "00"}, {"timestamp", 5}};
  if (kind) m["msg_type"] = *kind;
  return m.dump();
}

TEST(PushChannel, DrainsStoredMessagesThenHandlesPushedTextInOrder) {
  FakeRelay relay;
  TempHome home(relay.host());
  TestApp t = make_app();
  const std::string uid = t.app->state.user_id;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  relay.answer("/auth/challenge", 200, R"({"challenge":"0f1e2d"})");
  relay.answer("/messages/" + uid, 200,
               "[" + stored_message(a, "o1", "message") + "," +
                   stored_message(b, "o2", std::nullopt) + "," +
                   stored_message(c, "o3", "typing") + "]");
  relay.websocket({{true, "this is not json"},
                   {false, stored_message(e, "p0", std::nullopt)},
                   {true, stored_message(d, "p1", std::nullopt)}},
                  /*close_after=*/false);

  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for("📩 [1970-01-01 00:00] dddddddddddddddd: 🔒 [encrypted]"));
  // A stop abandons an acknowledgement still on its way: let the last one land.
  ASSERT_TRUE(relay.wait_until([&] { return relay.count("POST", "/ack") >= 3; }));
  {
    std::lock_guard lock(t.app->mu);
    EXPECT_TRUE(t.app->state.push_connected);
  }
  channel->stop();  // returns although the socket is still open and idle

  // Each sender is new: a hint names /block before their first message.
  auto first_from = [](char c) {
    const std::string id(16, c);
    return std::vector<std::string>{
        "   Not someone you know? /block " + id.substr(0, 8) + " refuses their messages.",
        "📩 [1970-01-01 00:00] " + id + ": 🔒 [encrypted]"};
  };
  std::vector<std::string> expected{"[relay] WebSocket auth: challenge signed",
                                    "[relay] WebSocket connected"};
  for (char c : {'a', 'b'}) {
    for (std::string& line : first_from(c)) expected.push_back(std::move(line));
  }
  expected.push_back("[relay] Drained 3 offline message(s)");
  for (std::string& line : first_from('d')) expected.push_back(std::move(line));
  EXPECT_EQ(t.printer->lines(), expected);

  std::string signature = sign_push_challenge("0f1e2d", t.keys.ed25519_sk).value();
  ASSERT_EQ(relay.websocket_targets().size(), 1u);
  EXPECT_EQ(relay.websocket_targets()[0],
            "/ws?user_id=" + uid + "&challenge=0f1e2d&signature=" + signature +
                "&platform=" + qn::config::PLATFORM_NAME + "&version=" + CLIENT_VERSION);
  // The typing notice was handled (and dropped) without being acknowledged.
  EXPECT_EQ(relay.count("POST", "/ack"), 3u);
}

TEST(PushChannel, ReconnectsWithTheLegacyAddressWhenThereIsNoChallenge) {
  FakeRelay relay;
  TempHome home(relay.host());
  TestApp t = make_app();
  relay.websocket({}, /*close_after=*/true);

  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for("[relay] WebSocket connected", 2));
  // The second connection's fetch may still be on its way; a stop would abandon it.
  ASSERT_TRUE(relay.wait_until([&] { return relay.count("GET", "/messages/") >= 2; }));
  channel->stop();

  for (const std::string& target : relay.websocket_targets()) {
    EXPECT_EQ(target, "/ws?user_id=" + t.app->state.user_id + "&platform=" +
                          qn::config::PLATFORM_NAME + "&version=" + CLIENT_VERSION);
  }
  // A fresh challenge and a fresh offline fetch on every connection.
  EXPECT_GE(relay.count("GET", "/auth/challenge"), 2u);
  EXPECT_GE(relay.count("GET", "/messages/"), 2u);
  EXPECT_EQ(t.printer->count_prefix("[relay] WebSocket auth"), 0u);
  std::lock_guard lock(t.app->mu);
  EXPECT_FALSE(t.app->state.push_connected);
}

TEST(PushChannel, AKeyThatCannotSignFallsBackToTheLegacyAddress) {
  FakeRelay relay;
  TempHome home(relay.host());
  TestApp t = make_app();
  t.app->state.ed25519_sk = "not hex";
  relay.answer("/auth/challenge", 200, R"({"challenge":"0f1e2d"})");
  relay.websocket({}, /*close_after=*/false);

  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for("[relay] WebSocket connected"));
  channel->stop();
  std::string error = crypto::ed25519_sign("", "not hex").error().display();
  EXPECT_EQ(t.printer->lines()[0],
            "[relay] Failed to sign challenge: " + error + " — falling back to legacy WS");
  EXPECT_EQ(relay.websocket_targets().at(0).find("challenge="), std::string::npos);
}

TEST(PushChannel, StopEndsTheWaitAfterAFailedConnection) {
  TempHome home("127.0.0.1:9");
  TestApp t = make_app();
  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for("[relay] WS connect failed: Connection refused"));
  channel->stop();  // inside the three-second wait
  channel->stop();  // a second stop is harmless
  EXPECT_EQ(t.printer->count_prefix("[relay] WS connect failed"), 1u);
}

// Only the first failure of an outage is a warning; the retries are routine
// (and left out under --quiet).
TEST(PushChannel, OnlyTheFirstFailedConnectionInARowIsAWarning) {
  TempHome home("127.0.0.1:9");
  auto host = std::make_shared<RecordingHost>();
  auto api = std::make_shared<ScriptedRelayApi>();
  std::shared_ptr<PushChannel> channel = start_push_channel(host, api, home.relay().ws_base());
  ASSERT_TRUE(host->wait_for_count("line [relay] WS connect failed: Connection refused", 2));
  channel->stop();
  const std::vector<LineKind> kinds = host->kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], LineKind::Essential);
  EXPECT_EQ(kinds[1], LineKind::Diagnostic);
}

// A stop ends the request the task is waiting on, whatever it is. Each case
// holds one answer back; once stop() has returned that answer is still held,
// so the task did not wait for it.
TEST(PushChannel, AStopAbandonsTheRequestInProgress) {
  struct Case {
    const char* name;
    std::string held_path;
    std::size_t stored_messages;  // handled before the stop
  } cases[] = {
      // Both are one burst, saved before the first acknowledgement.
      {"an acknowledgement", "/ack", 2},
      {"the offline fetch", "/messages/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    TempHome home(relay.host());
    TestApp t = make_app();
    const std::string uid = t.app->state.user_id;
    const std::string path = c.held_path == "/messages/" ? "/messages/" + uid : c.held_path;
    relay.answer("/messages/" + uid, 200,
                 "[" + stored_message(std::string(64, 'a'), "o1", std::nullopt) + "," +
                     stored_message(std::string(64, 'b'), "o2", std::nullopt) + "]");
    relay.answer("/ack", 200, R"({"status":"ok"})");
    relay.websocket({}, /*close_after=*/false);
    relay.hold_next(path);

    std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
    ASSERT_TRUE(relay.wait_until([&] { return relay.holding() == 1; }));
    channel->stop();
    EXPECT_EQ(relay.holding(), 1u);
    std::lock_guard lock(t.app->mu);
    std::size_t stored = 0;
    for (const auto& [id, list] : t.app->state.messages) stored += list.size();
    // The backlog is not worked through after the stop.
    EXPECT_EQ(stored, c.stored_messages);
    EXPECT_EQ(t.printer->count_prefix("[relay] Drained"), 0u);
  }
}

// A handshake whose sender lookups a stop cut short is left exactly as it
// came: not stored, not acknowledged, not counted as seen, no key used. The
// relay still holds it and delivers it again.
TEST(PushChannel, AStopDuringAHandshakeLeavesItForTheNextDelivery) {
  FakeRelay relay;
  TempHome home(relay.host());
  TestApp t = make_app();
  Peer peer = make_peer(crypto::generate_identity());
  publish(relay, peer);
  relay.answer("/ack", 200, R"({"status":"ok"})");
  OwnPrekeys prekeys = install_prekeys(t.app->data, 2);
  json handshake = prekey_from(peer, t.keys, prekeys, prekeys.otks[0].public_hex,
                               prekeys.otks[0].public_hex, "first");
  relay.websocket({{true, handshake.dump()}}, /*close_after=*/false);
  relay.hold_next("/prekey/" + peer.id());

  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(relay.wait_until([&] { return relay.holding() == 1; }));
  channel->stop();
  EXPECT_EQ(relay.holding(), 1u);
  EXPECT_EQ(relay.count("POST", "/ack"), 0u);
  EXPECT_EQ(secure_get(t.app->data, "one_time_pre_key_publics"), json(prekeys.publics()).dump());
  std::lock_guard lock(t.app->mu);
  const AppState& s = t.app->state;
  EXPECT_FALSE(s.seen_ids.set.contains(handshake["id"].get<std::string>()));
  EXPECT_FALSE(s.sessions.ready(peer.id()));
  EXPECT_FALSE(s.messages.contains(peer.id()));
  EXPECT_EQ(t.printer->count_prefix("📩"), 0u);
}

// Messages that arrive together are saved once; none is acknowledged before a
// save has written it, and those whose save failed are acknowledged once a
// later save writes them.
TEST(PushChannel, ABurstIsSavedOnceAndAcknowledgedOnlyAfterItsSave) {
  FakeRelay relay;
  TempHome home(relay.host());
  TestApp t = make_app(home);
  const std::string uid = t.app->state.user_id;
  relay.answer("/auth/challenge", 200, R"({"challenge":"0f1e2d"})");
  relay.answer("/ack", 200, R"({"status":"ok"})");
  std::string stored = "[";
  std::vector<std::string> senders;
  for (char c : std::string("abcde")) {
    senders.push_back(std::string(16, c));
    if (stored.size() > 1) stored += ",";
    stored += stored_message(std::string(64, c), std::string("id-") + c, "message");
  }
  relay.answer("/messages/" + uid, 200, stored + "]");
  relay.websocket({}, /*close_after=*/false);
  const std::string drained = "[relay] Drained 5 offline message(s)";

  // A full disk: the burst is tried once, and nothing is acknowledged.
  home.writer().fail_with(std::errc::no_space_on_device);
  ::testing::internal::CaptureStderr();
  std::shared_ptr<PushChannel> channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for(drained));
  channel->stop();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(home.writer().refused(), 1);
  EXPECT_EQ(relay.count("POST", "/ack"), 0u);

  // The relay delivers them again: the copies wait for one save, which writes
  // the first copies, and then every one is acknowledged.
  home.writer().write_again();
  channel = start_push_channel(t.app);
  ASSERT_TRUE(t.printer->wait_for(drained, 2));
  ASSERT_TRUE(relay.wait_until([&] { return relay.count("POST", "/ack") >= 5; }));
  channel->stop();
  EXPECT_EQ(home.writer().written("messages.json"), 1);
  EXPECT_EQ(relay.count("POST", "/ack"), 5u);
  const json history = json::parse(home.read("messages.json"));
  for (const std::string& sender : senders) {
    EXPECT_EQ(history[sender].size(), 1u) << sender;
  }
  EXPECT_EQ(t.printer->count_prefix("📩"), 5u);
}

}  // namespace
}  // namespace qn::test
