// The relay API against a real quillnest-relay on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "relay_client/push_auth.h"
#include "relay_client/push_link.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_answers.h"
#include "relay_client/ws_client.h"
#include "child_process.h"
#include "temp_dir.h"
#include "update/release_check.h"

namespace qn {
namespace {

class LiveRelay : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const std::vector<std::string>& extra_args) {
    relay_.reset();
    const int port = test::free_port();
    std::vector<std::string> argv{QN_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--db", ":memory:"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    relay_ = std::make_unique<test::ChildProcess>(argv, dir_.file("relay.log"));
    ASSERT_TRUE(test::wait_for_port(port, *relay_)) << test::read_file(dir_.file("relay.log"));
    relay_settings_ = RelaySettings{"127.0.0.1:" + std::to_string(port), false};
    api_ = make_http_relay_api(relay_settings_);
  }

  // Registers a fresh identity the way start-up does; nothing may be reported.
  crypto::IdentityKeys registered() {
    crypto::IdentityKeys id = crypto::generate_identity();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(api_->register_key(user_id(id), id.x25519_pk));
    EXPECT_TRUE(api_->register_identity(user_id(id), id.x25519_pk, id.ed25519_pk));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return id;
  }
  static std::string user_id(const crypto::IdentityKeys& id) { return id.x25519_pk.substr(0, 16); }

  // A signed push connection of `id`'s, read by the calling thread.
  std::shared_ptr<WsClient> signed_socket(const crypto::IdentityKeys& id) {
    const auto challenge = api_->challenge(user_id(id));
    EXPECT_TRUE(challenge);
    const auto signature = sign_push_challenge(challenge.value(), id.ed25519_sk);
    EXPECT_TRUE(signature);
    auto socket = std::make_shared<WsClient>();
    const auto failed = socket->connect(
        push_url(relay_settings_.ws_base(), user_id(id),
                 PushAuth{challenge.value(), signature.value()}, "linux", "test"));
    EXPECT_FALSE(failed) << *failed;
    return socket;
  }

  // How many of `request` the relay's log shows, once it shows `expected`
  // (its log is written by a thread of its own) or five seconds have passed.
  // The last count of a test is exact, so no request went unseen before it.
  std::size_t logged(const std::string& request, std::size_t expected) {
    std::size_t count = 0;
    for (int tries = 0; tries < 100; ++tries) {
      const std::string log = test::read_file(dir_.file("relay.log"));
      count = 0;
      for (std::size_t at = log.find(request); at != std::string::npos;
           at = log.find(request, at + 1)) {
        ++count;
      }
      if (count >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  }

  test::TempDir dir_;
  RelaySettings relay_settings_;
  std::shared_ptr<RelayApi> api_;
  std::unique_ptr<test::ChildProcess> relay_;
};

Envelope legacy_envelope(const crypto::IdentityKeys& from, const std::string& to,
                         const std::string& id, std::size_t size = 32) {
  return build_legacy_envelope(to, from.x25519_pk, id, std::string(24, 'a'),
                               std::string(size * 2, 'b'));
}

// On a relay that offers it, posts and acknowledgements travel on the push
// connection (the relay logs no HTTP request for them) with the answers the
// HTTP forms give; a list the relay refuses for one bad member is
// acknowledged one by one over HTTP, so the good ones still count.
TEST_F(LiveRelay, OfferedPushConnectionCarriesPostsAndAcknowledgements) {
  const auto alice = registered();
  const auto bob = registered();
  auto alice_socket = signed_socket(alice);
  ASSERT_TRUE(offers_post_and_ack(alice_socket->upgrade_field(kRequestsOfferField)));
  auto alice_link = std::make_shared<PushLink>(alice_socket, user_id(alice), true);
  api_->use_push_link(alice_link);

  EXPECT_EQ(api_->post_envelope(legacy_envelope(alice, user_id(bob), "m1")).outcome,
            SendAnswer::Outcome::Accepted);
  EXPECT_TRUE(api_->send(legacy_envelope(alice, user_id(bob), "m2")));
  const SendAnswer large = api_->post_envelope(legacy_envelope(alice, user_id(bob), "m3", 300000));
  EXPECT_EQ(large.outcome, SendAnswer::Outcome::Refused);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(api_->post_envelope(legacy_envelope(alice, "00000000000000ff", "m4")).status, 400);
  // Another user's envelope is not this connection's to post.
  EXPECT_EQ(api_->post_envelope(legacy_envelope(bob, user_id(alice), "m5")).outcome,
            SendAnswer::Outcome::Accepted);
  // The one past the body limit went over HTTP, which refuses it without
  // costing the connection; so did the other user's.
  EXPECT_EQ(logged("POST /send ", 2), 2u);
  EXPECT_TRUE(alice_link->usable());

  auto bob_socket = signed_socket(bob);
  auto bob_link = std::make_shared<PushLink>(bob_socket, user_id(bob), true);
  std::vector<std::string> pushed;
  while (pushed.size() < 2) {
    const WsClient::Frame frame = bob_link->read();
    ASSERT_EQ(frame.event, WsClient::Event::Text) << frame.error;
    if (auto message = read_pushed_frame(frame.data)) pushed.push_back(message->id);
  }
  EXPECT_EQ(pushed, (std::vector<std::string>{"m1", "m2"}));
  api_->use_push_link(bob_link);
  EXPECT_EQ(api_->ack_all({{"m1", alice.x25519_pk, false}, {"m2", user_id(alice), false}}),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(logged("POST /ack ", 0), 0u);
  // "m1" again, and one whose sender is no user id: the relay refuses the
  // list, and each then goes on its own.
  testing::internal::CaptureStderr();
  const std::vector<bool> mixed = api_->ack_all({{"m1", user_id(alice), false}, {"m9", "", false}});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(mixed[1]);
  EXPECT_EQ(logged("POST /ack ", 2), 2u);

  // Alice's connection hears Bob's "m5" and the receipts, and nothing of the
  // answers.
  std::vector<std::string> receipts;
  while (receipts.size() < 2) {
    const WsClient::Frame frame = alice_link->read();
    ASSERT_EQ(frame.event, WsClient::Event::Text) << frame.error;
    EXPECT_EQ(frame.data.find("\"answer\""), std::string::npos) << frame.data;
    const auto message = read_pushed_frame(frame.data);
    ASSERT_TRUE(message);
    if (!message->message_id.empty()) receipts.push_back(message->message_id);
  }
  EXPECT_EQ(receipts, (std::vector<std::string>{"m1", "m2"}));

  // Once the connection is closed, requests go over HTTP at once.
  bob_link->close();
  EXPECT_FALSE(bob_link->usable());
  EXPECT_EQ(api_->ack_all({{"m5", user_id(bob), false}}), std::vector<bool>{true});
  EXPECT_EQ(logged("POST /ack ", 3), 3u);
  EXPECT_EQ(logged("POST /send ", 2), 2u);
}

// A relay started without the offer says nothing of it, and the client's
// link then never sends: everything is HTTP.
TEST_F(LiveRelay, WithoutTheOfferEverythingGoesOverHttp) {
  start({"--no-push-requests"});
  const auto alice = registered();
  const auto bob = registered();
  auto socket = signed_socket(alice);
  EXPECT_EQ(socket->upgrade_field(kRequestsOfferField), "");
  auto link = std::make_shared<PushLink>(socket, user_id(alice), false);
  EXPECT_FALSE(link->usable());
  api_->use_push_link(link);
  EXPECT_EQ(api_->post_envelope(legacy_envelope(alice, user_id(bob), "m1")).outcome,
            SendAnswer::Outcome::Accepted);
  EXPECT_EQ(logged("POST /send ", 1), 1u);
}

TEST(OfferField, NamesBothKindsOfRequest) {
  EXPECT_TRUE(offers_post_and_ack("post, ack"));
  EXPECT_TRUE(offers_post_and_ack("ack,post,typing"));
  EXPECT_FALSE(offers_post_and_ack("post"));
  EXPECT_FALSE(offers_post_and_ack("posts, acks"));
  EXPECT_FALSE(offers_post_and_ack(""));
}

TEST_F(LiveRelay, RegisteredIdentityIsFoundAndOthersAreNot) {
  const auto alice = registered();
  const auto identity = api_->identity(user_id(alice));
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->registered);
  EXPECT_EQ(identity->x25519_public_key, alice.x25519_pk);
  EXPECT_EQ(identity->ed25519_public_key, alice.ed25519_pk);

  const auto nobody = api_->identity("00000000000000ff");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->registered);

  // The same id claimed with another key is refused, and said so once.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(api_->register_key(user_id(alice), user_id(alice) + std::string(48, '0')));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] POST /register failed: The requested URL returned error: 409\n");

  const auto challenge = api_->challenge(user_id(alice));
  ASSERT_TRUE(challenge);
  EXPECT_FALSE(challenge.value().empty());
}

TEST_F(LiveRelay, UploadedBundleHandsOutEachOneTimeKeyOnce) {
  const auto bob = registered();
  const auto spk = crypto::generate_x25519_keypair();
  auto sig = crypto::ed25519_sign(spk.public_hex, bob.ed25519_sk);
  ASSERT_TRUE(sig.ok());
  const std::string otk1 = crypto::generate_x25519_keypair().public_hex;
  const std::string otk2 = crypto::generate_x25519_keypair().public_hex;

  testing::internal::CaptureStderr();
  EXPECT_TRUE(api_->upload_prekeys(
      PrekeyUpload{user_id(bob), bob.ed25519_pk, spk.public_hex, sig.value(), {otk1, otk2}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  for (const auto& expected : {std::optional<std::string>(otk1), std::optional<std::string>(otk2),
                               std::optional<std::string>()}) {
    const auto answer = api_->bundle(user_id(bob));
    ASSERT_TRUE(answer);
    const RelayPrekeyBundle& bundle = answer.value();
    EXPECT_EQ(bundle.signed_pre_key, spk.public_hex);
    EXPECT_EQ(bundle.signed_pre_key_sig, sig.value());
    EXPECT_EQ(bundle.one_time_pre_key, expected);
  }
  // The bundle verifies with the key the identity lookup gives.
  const auto identity = api_->identity(user_id(bob));
  ASSERT_TRUE(identity);
  const auto ok = crypto::ed25519_verify(spk.public_hex, sig.value(),
                                         identity->ed25519_public_key.value_or(""));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value());
}

TEST_F(LiveRelay, RefusedUploadAndMissingBundleAreReported) {
  const auto carol = registered();
  testing::internal::CaptureStderr();
  // signing failed: the empty signature goes out and the relay refuses it
  EXPECT_FALSE(api_->upload_prekeys(PrekeyUpload{
      user_id(carol), carol.ed25519_pk, crypto::generate_x25519_keypair().public_hex, "", {}}));
  EXPECT_FALSE(api_->bundle(user_id(carol)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] POST /prekey/upload failed: The requested URL returned error: 400\n"
            "[relay] GET /prekey/" + user_id(carol) +
                " failed: The requested URL returned error: 404\n");

  // never connected: the presence answer has no member for the id
  const auto presence = api_->presence(user_id(carol));
  ASSERT_TRUE(presence);
  EXPECT_FALSE(presence.value());
}

TEST_F(LiveRelay, ReleaseCheckReadsTheRelaysSignedManifest) {
  const auto key = crypto::generate_ed25519_keypair();
  const std::string sha(64, '7');
  auto sig = crypto::ed25519_sign(crypto::hex_encode("beta_0.11.0_3:" + sha + ":4096"), key.secret_hex);
  ASSERT_TRUE(sig.ok());
  const std::string releases = dir_.file("releases");
  std::filesystem::create_directory(releases);
  test::TempDir::write_file(releases + "/" + qn::config::PLATFORM_NAME + ".json",
                            nlohmann::json{{"changelog", "faster"},
                                           {"download_url", "http://127.0.0.1/r.zip"},
                                           {"file_size", 4096},
                                           {"release_public_key", key.public_hex},
                                           {"sha256", sha},
                                           {"signature", sig.value()},
                                           {"status", "ok"},
                                           {"version", "beta_0.11.0_3"}}.dump());
  start({"--release-dir", releases});

  testing::internal::CaptureStderr();
  const auto release = check_for_update(relay_settings_, key.public_hex);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, (ReleaseInfo{"beta_0.11.0_3", "faster", "http://127.0.0.1/r.zip", sha, 4096}));
  EXPECT_TRUE(is_newer(parse_release_version(release->version),
                       parse_release_version("beta_0.11.0_1")));
}

}  // namespace
}  // namespace qn
