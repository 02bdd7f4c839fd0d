// The relay API against a real quillnest-relay on a free loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "relay_client/relay_api.h"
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

  test::TempDir dir_;
  RelaySettings relay_settings_;
  std::shared_ptr<RelayApi> api_;
  std::unique_ptr<test::ChildProcess> relay_;
};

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
