/*
 * Drives check_for_update and check_release against a local HTTP server and compares the release,
 * the outcome and the exact stderr text they give. The server's handler reads the fixture's
 * `reply` on each request, so a test sets `reply` first and runs the check afterwards. Some
 * answers come from a shared JSON file together with their key; others are signed on the spot with
 * fresh keys and then altered. The last two tests need no server and pin down how version texts
 * are parsed and ranked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "scripted_http_server.h"
#include "update/release_check.h"
#include "update/release_key.h"

namespace qn {
namespace {

using nlohmann::json;
using test::ScriptedHttpServer;
using test::Reply;

// A relay whose "/version" answers with whatever the test put in `reply`.
class ReleaseCheck : public ::testing::Test {
 protected:
  // The handler captures `this` and looks at `reply` only when a request arrives, so assigning
  // `reply` between two checks changes the next answer without a new server.
  ReleaseCheck() : server_([this](const test::ReceivedRequest&) { return reply; }) {}
  RelaySettings relay() const { return RelaySettings{server_.host(), false}; }

  // Runs the check against `key` and returns what it printed on stderr.
  std::string check(const std::string& key, std::optional<ReleaseInfo>& out) {
    // GoogleTest allows one stderr capture at a time, so each start must be paired with
    // GetCapturedStderr before the next one begins.
    testing::internal::CaptureStderr();
    out = check_for_update(relay(), key);
    return testing::internal::GetCapturedStderr();
  }

  Reply reply = Reply::status(200, "{}");
  // Declared after `reply`, so `reply` is built before the handler can run and is destroyed after
  // the server.
  ScriptedHttpServer server_;
};

TEST_F(ReleaseCheck, SharedVectorsAreAcceptedOrRejectedWithTheirLine) {
  std::ifstream in(QN_TEST_DATA_DIR "/release_vectors.json");
  ASSERT_TRUE(in) << "missing release_vectors.json";
  const json vectors = json::parse(in);
  const std::string key = vectors["release_public_key"];
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    reply = Reply::status(200, c["answer"].dump());
    std::optional<ReleaseInfo> info;
    const std::string err = check(key, info);
    EXPECT_EQ(info.has_value(), c["accepted"].get<bool>());
    // A null "line" stands for an answer handled without a word on stderr; otherwise the text must
    // match in full, line end included.
    EXPECT_EQ(err, c["line"].is_null() ? "" : c["line"].get<std::string>());
    if (info) {
      const json& a = c["answer"];
      // Rebuilds the signed text from the parsed fields, so a version, digest or size that was
      // changed while parsing shows up even though the answer was accepted.
      EXPECT_EQ(release_signed_text(info->version, info->sha256, info->file_size), c["signed_text"]);
      EXPECT_EQ(*info, (ReleaseInfo{a["version"], a["changelog"], a["download_url"],
                                    a["sha256"].get<std::string>(), a["file_size"]}));
    }
  }
  EXPECT_EQ(server_.requests().back().target,
            std::string("/version?platform=") + qn::config::PLATFORM_NAME);
}

// Answers signed on the spot with a key the test makes.
class SignedReleaseCheck : public ReleaseCheck {
 protected:
  // ed25519_sign is handed the message as hex, hence the encoding first. A failed signing marks
  // the test as failed and yields an empty signature instead of reading a value that is not there.
  static std::string sign(const crypto::KeyPair& key, const std::string& text) {
    auto sig = crypto::ed25519_sign(crypto::hex_encode(text), key.secret_hex);
    EXPECT_TRUE(sig.ok());
    return sig.ok() ? sig.value() : "";
  }
  // A well-formed offer, signed over exactly its own fields.
  json offer() const {
    json a = {{"status", "ok"},         {"version", "beta_0.11.0_2"},
              {"download_url", "https://releases.test/r.zip"},
              {"file_size", 2048},      {"sha256", std::string(64, 'c')},
              {"changelog", "fixes"},   {"release_public_key", key.public_hex}};
    // The signed text is version, digest and size joined by colons. Status, changelog and download
    // address stay outside it, so changing one of those leaves this signature valid.
    a["signature"] = sign(key, "beta_0.11.0_2:" + std::string(64, 'c') + ":2048");
    return a;
  }

  // GoogleTest builds a new fixture for each test, so both pairs are fresh each time. Tests pass
  // the public half of `key` to the check; `other` signs just as correctly but is not the expected
  // signer.
  crypto::KeyPair key = crypto::generate_ed25519_keypair();
  crypto::KeyPair other = crypto::generate_ed25519_keypair();
};

TEST_F(SignedReleaseCheck, AcceptanceRules) {
  const std::string invalid = "[update] Ed25519 signature INVALID — rejecting\n";
  const std::string xor_line =
      "[update] response has signature XOR release_public_key — rejecting as tampered\n";
  const std::string mismatch = "[update] release public key MISMATCH — possible MITM, rejecting\n";
  const std::string sha(64, 'c');
  struct Case {
    const char* name;
    // Edits a fresh offer in place. A case that changes a signed field without signing again keeps
    // the old signature, and so expects the INVALID line.
    std::function<void(json&)> change;
    std::optional<ReleaseInfo> release;  // expected when accepted
    // An empty line together with no release means the answer is turned down silently.
    std::string line;
  };
  const ReleaseInfo good{"beta_0.11.0_2", "fixes", "https://releases.test/r.zip", sha, 2048};
  // The signature covers the values as the check reads them, not as the JSON spells them. A
  // file_size of "2048" given as text, or of -5, is read as 0, so the signed text must end in
  // ":0"; signed over 2048 it is invalid. A digest that is absent leaves its place empty, as in
  // "beta_0.11.0_2::2048".
  const Case cases[] = {
      {"as signed", [](json&) {}, good, ""},
      {"changelog and url are not signed",
       [](json& a) { a.erase("changelog"); a["download_url"] = "https://elsewhere.test/x.zip"; },
       ReleaseInfo{"beta_0.11.0_2", "", "https://elsewhere.test/x.zip", sha, 2048}, ""},
      {"no sha256 signs the empty text",
       [&](json& a) { a.erase("sha256"); a["signature"] = sign(key, "beta_0.11.0_2::2048"); },
       ReleaseInfo{"beta_0.11.0_2", "fixes", "https://releases.test/r.zip", std::nullopt, 2048}, ""},
      {"size as text signs 0",
       [&](json& a) { a["file_size"] = "2048"; a["signature"] = sign(key, "beta_0.11.0_2:" + sha + ":0"); },
       ReleaseInfo{"beta_0.11.0_2", "fixes", "https://releases.test/r.zip", sha, 0}, ""},
      {"negative size signs 0",
       [&](json& a) { a["file_size"] = -5; a["signature"] = sign(key, "beta_0.11.0_2:" + sha + ":0"); },
       ReleaseInfo{"beta_0.11.0_2", "fixes", "https://releases.test/r.zip", sha, 0}, ""},
      {"size as text, signed over the number", [](json& a) { a["file_size"] = "2048"; }, std::nullopt, invalid},
      {"size changed", [](json& a) { a["file_size"] = 2049; }, std::nullopt, invalid},
      {"digest changed", [](json& a) { a["sha256"] = std::string(64, 'd'); }, std::nullopt, invalid},
      {"version changed", [](json& a) { a["version"] = "beta_0.11.0_3"; }, std::nullopt, invalid},
      {"signed by another key", [&](json& a) { a["signature"] = sign(other, "beta_0.11.0_2:" + sha + ":2048"); },
       std::nullopt, invalid},
      {"signature only", [](json& a) { a.erase("release_public_key"); }, std::nullopt, xor_line},
      {"key only", [](json& a) { a.erase("signature"); }, std::nullopt, xor_line},
      {"key not a text", [](json& a) { a["release_public_key"] = 1; }, std::nullopt, xor_line},
      {"unsigned", [](json& a) { a.erase("signature"); a.erase("release_public_key"); }, std::nullopt, ""},
      {"another key offered, self-signed",
       [&](json& a) {
         // The signature does match the key sent along with it. The mismatch line is still
         // expected, because the key in the answer must equal the one given to the check.
         a["release_public_key"] = other.public_hex;
         a["signature"] = sign(other, "beta_0.11.0_2:" + sha + ":2048");
       },
       std::nullopt, mismatch},
      {"trusted key in capitals",
       [&](json& a) {
         // Capital hex digits spell the same key bytes, yet a mismatch is expected: the keys are
         // compared as text, case included.
         std::string upper = key.public_hex;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         a["release_public_key"] = upper;
       },
       std::nullopt, mismatch},
      {"empty signature", [](json& a) { a["signature"] = ""; }, std::nullopt,
       "[update] signature verification error: Signature verification failed — rejecting\n"},
      {"signature not hex", [](json& a) { a["signature"] = std::string(128, 'z'); }, std::nullopt,
       "[update] signature verification error: Hex decode error: Invalid character 'z' at position 0"
       " — rejecting\n"},
      {"status in capitals", [](json& a) { a["status"] = "OK"; }, std::nullopt, ""},
      {"no status", [](json& a) { a.erase("status"); }, std::nullopt, ""},
      {"version not a text", [](json& a) { a["version"] = 2; }, std::nullopt, ""},
      {"no download url", [](json& a) { a.erase("download_url"); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's edits cannot leak into the next.
    json answer = offer();
    c.change(answer);
    reply = Reply::status(200, answer.dump());
    std::optional<ReleaseInfo> info;
    EXPECT_EQ(check(key.public_hex, info), c.line);
    EXPECT_EQ(info, c.release);
  }
}

TEST_F(SignedReleaseCheck, UnusableAnswersAreSilentAndFailuresNameTheAddress) {
  // {"status":"none"} is a relay with no release published: no line at all.
  for (const char* body :
       {"", "not json", "[1,2]", "{\"status\":\"ok\"", "{\"status\":\"none\"}"}) {
    reply = Reply::status(200, body);
    std::optional<ReleaseInfo> info;
    // Covers broken JSON as well as valid JSON of the wrong shape, such as an array.
    EXPECT_EQ(check(key.public_hex, info), "") << body;
    EXPECT_FALSE(info) << body;
  }
  // The body is a correctly signed offer, so only the 404 status can be the reason it is not
  // taken.
  reply = Reply::status(404, offer().dump());
  std::optional<ReleaseInfo> info;
  EXPECT_EQ(check(key.public_hex, info),
            "[update] version check failed: The requested URL returned error: 404 (http://" +
                server_.host() + "/version?platform=" + qn::config::PLATFORM_NAME + ")\n");
  EXPECT_FALSE(info);
}

// /update tells the user why nothing is offered, so the check says which case it was.
TEST_F(SignedReleaseCheck, OutcomeSaysWhyNothingWasOffered) {
  using Outcome = ReleaseCheckOutcome;
  json unsigned_offer = offer();
  unsigned_offer.erase("signature");
  unsigned_offer.erase("release_public_key");
  json tampered = offer();
  // Changed after signing: the signature still covers 2048, so the answer is refused.
  tampered["file_size"] = 2049;
  // A status of "ok" without the other fields counts as Unreadable, while "none" is a proper
  // answer that means NoRelease. With 503 the outcome is Unreachable although the body is a good
  // offer: the HTTP status is decided before the body counts.
  const struct {
    int status;
    std::string body;
    Outcome outcome;
  } cases[] = {
      {200, offer().dump(), Outcome::Offered},
      {200, R"({"status":"none"})", Outcome::NoRelease},
      {200, "not json", Outcome::Unreadable},
      {200, R"({"status":"ok"})", Outcome::Unreadable},
      {200, unsigned_offer.dump(), Outcome::Refused},
      {200, tampered.dump(), Outcome::Refused},
      {503, offer().dump(), Outcome::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply = Reply::status(c.status, c.body);
    // Keeps the expected rejection lines out of the test output; their wording is checked by the
    // tests above.
    testing::internal::CaptureStderr();
    const ReleaseCheckResult result = check_release(relay(), key.public_hex);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.outcome, c.outcome);
    // A release must be present with Offered and absent with the other outcomes, so callers can
    // rely on the two agreeing.
    EXPECT_EQ(result.release.has_value(), c.outcome == Outcome::Offered);
  }
}

TEST_F(SignedReleaseCheck, OnlyTheBuiltInKeyIsTrustedByDefault) {
  // However well an answer is signed, a key other than the built-in one is refused.
  reply = Reply::status(200, offer().dump());
  testing::internal::CaptureStderr();
  // No key is passed, so the built-in one applies, and the offer is signed with a pair made for
  // this test. Which line appears depends on whether the build carries a release key, so both
  // builds can pass.
  EXPECT_FALSE(check_for_update(relay()));
  // A build made without a release key accepts none, and says so rather than
  // suspecting the relay.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(built_in_release_key()).empty()
                ? "[update] this build accepts no releases\n"
                : "[update] release public key MISMATCH — possible MITM, rejecting\n");
  // Refused is expected in both kinds of build, with or without a built-in key.
  EXPECT_EQ(check_release(relay()).outcome, qn::ReleaseCheckOutcome::Refused);
}

TEST_F(SignedReleaseCheck, ARelayWithNoReleaseIsNotUnreachable) {
  reply = Reply::status(200, R"({"status":"none"})");
  // "none" leads to NoRelease before any key matters, so this holds with the built-in key too.
  EXPECT_EQ(check_release(relay()).outcome, qn::ReleaseCheckOutcome::NoRelease);
  // Nothing is expected to listen on this loopback port, so the connection itself fails and no
  // HTTP answer exists.
  EXPECT_EQ(check_release(RelaySettings{"127.0.0.1:9", false}).outcome,
            qn::ReleaseCheckOutcome::Unreachable);
}

TEST(ReleaseVersion, Parsing) {
  struct Case {
    const char* text;
    // Fields in order: channel, major, minor, patch, build.
    ReleaseVersion want;
  };
  // A number that is missing or not made of digits alone becomes 0, a build in that state becomes
  // 1, and surplus parts are dropped. So "beta_1.x.3.9_2_extra" gives 1, 0, 3 and build 2. The
  // build must fit 32 bits: 4294967295 is kept, while 4294967296 falls back to 1. In "1.2.3_9" the
  // text before the underscore is no channel, so the whole is split at dots and "3_9" is read as
  // 0.
  const Case cases[] = {
      {"beta_0.11.0_1", {"beta", 0, 11, 0, 1}},
      {"rc_1.2.3_45", {"rc", 1, 2, 3, 45}},
      {"  dev_1.2.3_7\t\n", {"dev", 1, 2, 3, 7}},
      {"beta_0.11.0", {"beta", 0, 11, 0, 1}},
      {"alpha", {"alpha", 0, 0, 0, 1}},
      {"beta_0.11.0_x", {"beta", 0, 11, 0, 1}},
      {"beta_0.11.0_4294967296", {"beta", 0, 11, 0, 1}},
      {"beta_0.11.0_4294967295", {"beta", 0, 11, 0, 4294967295u}},
      {"beta_1.x.3.9_2_extra", {"beta", 1, 0, 3, 2}},
      {"beta_-1.+2. 3_2", {"beta", 0, 0, 0, 2}},
      {"stable_2.0.1_3", {"stable", 2, 0, 1, 3}},
      // not a channel name: the whole text is a stable dotted version, build 1
      {"0.9", {"stable", 0, 9, 0, 1}},
      {"Beta_1.0.0_5", {"stable", 0, 0, 0, 1}},
      {"1.2.3_9", {"stable", 1, 2, 0, 1}},
      {"", {"stable", 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const ReleaseVersion got = parse_release_version(c.text);
    EXPECT_EQ(got, c.want) << '"' << c.text << "\" -> " << got.channel << ' ' << got.major << '.'
                           << got.minor << '.' << got.patch << " build " << got.build;
  }
}

TEST(ReleaseVersion, NewerByChannelThenBuildOnly) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // The channel decides first: rc_0.1.0_1 beats beta_9.9.9_99, stable beats beta, and dev does not
  // beat alpha. Within one channel only the build counts, so beta_9.0.0_1 is not newer than
  // beta_0.11.0_2, and equal builds are not newer either. "1.0.0" is read as stable build 1, which
  // is why stable_1.0.0_2 is newer.
  const Case cases[] = {
      {"beta_0.11.0_2", "beta_0.11.0_1", true},
      {"beta_0.12.0_1", "beta_0.11.0_1", false},  // numbers do not take part
      {"beta_0.11.0_1", "beta_0.11.0_1", false},
      {"beta_9.0.0_1", "beta_0.11.0_2", false},
      {"rc_0.1.0_1", "beta_9.9.9_99", true},
      {"0.9", "beta_0.11.0_1", true},
      {"beta_0.11.0_5", "0.9", false},
      {"dev_1.0.0_9", "alpha_0.0.0_1", false},
      {"stable_1.0.0_2", "1.0.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(parse_release_version(c.candidate), parse_release_version(c.current)),
              c.newer)
        << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace qn
