// HTTPS to a relay behind a TLS-terminating nginx whose certificate comes from
// a test CA made for the suite: trusted through SSL_CERT_FILE, refused without it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillnest_crypto.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_http.h"
#include "child_process.h"
#include "temp_dir.h"
#include "scripted_http_server.h"
#include "scoped_env.h"
#include "test_ca.h"
#include "update/release_check.h"

namespace qn {
namespace {

using test::ChildProcess;
using test::ScriptedHttpServer;
using test::Reply;

// Sends the client's own calls over TLS to one nginx process that serves the whole suite and
// forwards to a scripted upstream, which answers with the method, path and body it received. The
// suite setup makes the certificates, the upstream, the port and nginx in that order, because the
// nginx configuration names the other three. Before each test the environment is pointed at the
// nginx port. The tests then vary trust or host name through the environment and read the settings
// afresh for each call, so a change must come before the call it is meant for.
const char* NGINX = "/usr/sbin/nginx";

class TlsRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    const std::string d = dir_->path();
    const std::string failure = test::make_test_ca(d);
    // A failed assertion returns from this function at once, so nginx_ stays null and SetUp has to
    // look for that.
    ASSERT_EQ(failure, "");

    upstream_ = std::make_unique<ScriptedHttpServer>([](const test::ReceivedRequest& r) {
      // Static, and read when a request arrives, so a test can fill in the answer long after the
      // server was started.
      if (r.target.starts_with("/version")) return Reply::status(200, release_answer_);
      return Reply::status(200, nlohmann::json{{"method", r.method}, {"path", r.target},
                                               {"body", r.body}}.dump());
    });
    port_ = test::free_port();
    // In the foreground and without a master process, the process started below is itself the one
    // that listens, so stopping it leaves no worker behind.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/nginx.log;\n";
    conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    // The built-in places for these folders may not be writable for an ordinary user, and nginx
    // would then refuse to start.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n";
    conf += "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n";
    // TLS ends here and the upstream sees plain HTTP. With no path after the host, nginx passes
    // the request path on unchanged, which the path check relies on.
    conf += "    location / { proxy_pass http://" + upstream_->host() + "; }\n  }\n}\n";
    dir_->write("nginx.conf", conf);
    // The -e option covers errors raised before the configuration, with its own error_log, has
    // been read.
    nginx_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{NGINX, "-e", d + "/nginx.log", "-p", d, "-c", d + "/nginx.conf"},
        d + "/nginx.log");
    ASSERT_TRUE(test::wait_for_port(port_, *nginx_)) << test::read_file(d + "/nginx.log");
  }

  static void TearDownTestSuite() {
    // The reverse of the starting order: nginx goes before the upstream it forwards to, and the
    // folder holding its files goes last.
    nginx_.reset();
    upstream_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(nginx_ && nginx_->running()) << "nginx did not start";
    // No RELAY_TLS: a port other than 3000 means TLS by default.
    env_.set("RELAY_HOST", "localhost:" + std::to_string(port_)).set("RELAY_TLS", std::nullopt);
  }

  void trust_test_ca() { env_.set("SSL_CERT_FILE", dir_->file("ca.pem")); }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<ScriptedHttpServer> upstream_;
  static inline std::unique_ptr<ChildProcess> nginx_;
  static inline int port_ = 0;
  static inline std::string release_answer_;
  // Not static like the others: each test gets a new fixture, and so its own environment changes.
  test::ScopedEnv env_;
};

TEST_F(TlsRelay, TrustedThroughSslCertFile) {
  trust_test_ca();
  ASSERT_TRUE(relay_settings_from_environment().http_base().starts_with("https://localhost:"));
  testing::internal::CaptureStderr();
  const auto got = relay_get(relay_settings_from_environment(), "/identity/0123456789abcdef");
  const auto posted = relay_post_json(relay_settings_from_environment(), "/send", R"({"id":"1"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(got && posted);
  EXPECT_EQ(nlohmann::json::parse(*got)["path"], "/identity/0123456789abcdef");
  EXPECT_EQ(nlohmann::json::parse(*posted)["body"], R"({"id":"1"})");
  // The typed lookup goes the same way.
  EXPECT_TRUE(make_http_relay_api(relay_settings_from_environment())->identity("0123456789abcdef"));
  // The request before the lookup was a POST, so a GET here shows that the lookup reached the
  // upstream too.
  EXPECT_EQ(upstream_->requests().back().method, "GET");
}

TEST_F(TlsRelay, ReleaseCheckUsesTheSameTrust) {
  trust_test_ca();
  const auto key = crypto::generate_ed25519_keypair();
  const std::string sha(64, 'a');
  // The signed text is version, hash and size joined by colons, ending in ":10" here, so these
  // values must equal the fields of the answer below.
  auto sig = crypto::ed25519_sign(crypto::hex_encode("beta_0.11.0_9:" + sha + ":10"), key.secret_hex);
  ASSERT_TRUE(sig.ok());
  release_answer_ = nlohmann::json{{"status", "ok"}, {"version", "beta_0.11.0_9"},
                                   {"download_url", "https://localhost/r.zip"}, {"file_size", 10},
                                   {"sha256", sha}, {"release_public_key", key.public_hex},
                                   {"signature", sig.value()}}.dump();
  testing::internal::CaptureStderr();
  const auto release = check_for_update(relay_settings_from_environment(), key.public_hex);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "beta_0.11.0_9");

  // The upstream still gives the same correctly signed answer, so only the missing trust can make
  // this second check fail.
  env_.set("SSL_CERT_FILE", std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_for_update(relay_settings_from_environment(), key.public_hex));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[update] version check failed: SSL certificate problem")) << err;
}

TEST_F(TlsRelay, RefusedWithoutTheTestCa) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_get(relay_settings_from_environment(), "/identity/0123456789abcdef"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[relay] GET /identity/0123456789abcdef failed: SSL certificate problem"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(TlsRelay, RefusedWhenTheNameDoesNotMatchTheCertificate) {
  trust_test_ca();
  // The certificate names only "localhost".
  env_.set("RELAY_HOST", "127.0.0.1:" + std::to_string(port_));
  // The CA is trusted and nginx does listen on this address, which leaves the name as the reason
  // for the refusal.
  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_post_json(relay_settings_from_environment(), "/send", "{}"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[relay] POST /send failed: ")) << err;
  EXPECT_NE(err.find("'127.0.0.1'"), std::string::npos) << err;
}

}  // namespace
}  // namespace qn
