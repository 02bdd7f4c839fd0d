#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay_client/relay_api.h"
#include "scripted_http_server.h"
#include "scoped_env.h"

namespace qn {
namespace {

using nlohmann::json;
using test::ScriptedHttpServer;
using test::ReceivedRequest;
using test::Reply;

class RelayApi : public ::testing::Test {
 protected:
  // Every request gets `reply`; the requests are kept for inspection.
  void serve(std::function<Reply(const ReceivedRequest&)> reply) {
    server_.emplace(std::move(reply));
    env_.set("RELAY_HOST", server_->host()).set("RELAY_TLS", "0");
  }
  ReceivedRequest only_request() {
    const auto reqs = server_->requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? ReceivedRequest{} : reqs.back();
  }

  test::ScopedEnv env_;
  std::optional<ScriptedHttpServer> server_;
};

// The relay sees exactly these bytes: compact, keys in byte-wise ascending order.
TEST_F(RelayApi, PostsCompactBodiesWithSortedKeys) {
  serve([](const auto&) { return Reply::status(200, R"({"status":"ok"})"); });
  struct Case {
    std::function<void()> call;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {[] { relay_register("0123456789abcdef", "0123456789abcdef00"); }, "/register",
       R"({"public_key":"0123456789abcdef00","user_id":"0123456789abcdef"})"},
      {[] { relay_register_identity("0123456789abcdef", "x25519hex", "ed25519hex"); },
       "/register/identity",
       R"({"ed25519_public_key":"ed25519hex","user_id":"0123456789abcdef","x25519_public_key":"x25519hex"})"},
      {[] { relay_upload_prekeys("uid", "ik", "spk", "", {"otk1", "otk2"}); }, "/prekey/upload",
       R"({"identity_key":"ik","one_time_pre_keys":["otk1","otk2"],"signed_pre_key":"spk","signed_pre_key_sig":"","user_id":"uid"})"},
      {[] { relay_upload_prekeys("uid", "ik", "spk", "sig", {}); }, "/prekey/upload",
       R"({"identity_key":"ik","one_time_pre_keys":[],"signed_pre_key":"spk","signed_pre_key_sig":"sig","user_id":"uid"})"},
      {[] { (void)relay_presence_query("fedcba9876543210"); }, "/presence/query",
       R"({"user_ids":["fedcba9876543210"]})"},
      {[] { relay_ack("m-1", "0123456789abcdef"); }, "/ack",
       R"({"message_id":"m-1","receipt_type":"delivered","sender_pk":"0123456789abcdef"})"},
      // a whole key is cut to the user id; a short one goes whole
      {[] { relay_ack("m-2", std::string(64, 'a')); }, "/ack",
       R"({"message_id":"m-2","receipt_type":"delivered","sender_pk":"aaaaaaaaaaaaaaaa"})"},
      {[] { relay_ack("m-3", "abc"); }, "/ack",
       R"({"message_id":"m-3","receipt_type":"delivered","sender_pk":"abc"})"},
      {[] {
         EXPECT_TRUE(relay_send(json{{"to", "b"}, {"id", "1"}, {"ciphertext", {1, 255}}}));
       },
       "/send", R"({"ciphertext":[1,255],"id":"1","to":"b"})"},
      // a peer's invalid UTF-8 is replaced, not allowed to throw
      {[] { EXPECT_TRUE(relay_send(json{{"sender_name", std::string("a\xff")}})); }, "/send",
       "{\"sender_name\":\"a\xEF\xBF\xBD\"}"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    c.call();
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, c.path);
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
  }
}

TEST_F(RelayApi, LookupsUseTheirPathsAndParseTheAnswer) {
  serve([](const ReceivedRequest& r) {
    return Reply::status(200, json{{"asked", r.target}, {"challenge", "c"}}.dump());
  });
  const std::string id = "0123456789abcdef";
  struct Case {
    std::function<std::optional<json>()> call;
    std::string target;
  };
  const Case cases[] = {
      {[&] { return relay_fetch_identity(id); }, "/identity/" + id},
      {[&] { return relay_fetch_prekey_bundle(id); }, "/prekey/" + id},
      {[&] { return relay_auth_challenge(id); }, "/auth/challenge?user_id=" + id},
      {[&] { return relay_fetch_offline(id); }, "/messages/" + id},
  };
  for (const auto& c : cases) {
    const auto answer = c.call();
    ASSERT_TRUE(answer.has_value()) << c.target;
    EXPECT_EQ((*answer)["asked"], c.target);
    EXPECT_EQ(server_->requests().back().method, "GET");
  }
}

// A typed or peer-supplied id stays one path segment: it cannot reach another
// endpoint of the relay or add a query.
TEST_F(RelayApi, IdsThatAreNotPlainTextArePercentEncodedInPaths) {
  serve([](const ReceivedRequest& r) { return Reply::status(200, json{{"asked", r.target}}.dump()); });
  const struct {
    std::string id, target;
  } cases[] = {
      {"../messages/abcd", "/identity/%2E%2E%2Fmessages%2Fabcd"},
      {"..", "/identity/%2E%2E"},
      {"a?b=c#d e", "/identity/a%3Fb%3Dc%23d%20e"},
      {"\xd0\xb6", "/identity/%D0%B6"},
  };
  for (const auto& c : cases) {
    const auto answer = relay_fetch_identity(c.id);
    ASSERT_TRUE(answer.has_value()) << c.id;
    EXPECT_EQ((*answer)["asked"], c.target);
  }
  const auto bundle = relay_fetch_prekey_bundle("../x");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ((*bundle)["asked"], "/prekey/%2E%2E%2Fx");
}

TEST_F(RelayApi, BodyThatIsNotJsonOrFailedRequestIsAbsent) {
  serve([](const ReceivedRequest& r) {
    if (r.target.starts_with("/identity/")) return Reply::status(200, "<html>hi</html>");
    if (r.target.starts_with("/prekey/")) return Reply::status(200, "");
    if (r.target.starts_with("/messages/")) return Reply::status(200, "[1,2");
    if (r.target.starts_with("/auth/")) return Reply::status(200, "{\"challenge\":\"\xff\"}");
    if (r.target == "/send") return Reply::status(400, R"({"error":"bad"})");
    return Reply::status(404, R"({"status":"not_found"})");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_fetch_identity("u"), std::nullopt);
  EXPECT_EQ(relay_fetch_prekey_bundle("u"), std::nullopt);
  EXPECT_EQ(relay_fetch_offline("u"), std::nullopt);
  EXPECT_EQ(relay_auth_challenge("u"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a bad body is not a failure line

  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_presence_query("u"), std::nullopt);
  EXPECT_EQ(relay_send(json::object()), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] POST /presence/query failed: The requested URL returned error: 404\n"
            "[relay] POST /send failed: The requested URL returned error: 400\n");
}

TEST(RelayAnswers, IdentityStatusAndKeys) {
  const json found = json::parse(R"({"status":"ok","x25519_public_key":"xx","ed25519_public_key":"ee"})");
  EXPECT_FALSE(identity_not_registered(found));
  EXPECT_EQ(read_identity(found).x25519_public_key, std::optional<std::string>("xx"));
  EXPECT_EQ(read_identity(found).ed25519_public_key, std::optional<std::string>("ee"));

  EXPECT_TRUE(identity_not_registered(json::parse(R"({"status":"not_found"})")));
  for (const char* other : {R"({"status":404})", R"({"status":"NOT_FOUND"})", R"({})",
                            R"(["not_found"])", R"("not_found")"}) {
    EXPECT_FALSE(identity_not_registered(json::parse(other))) << other;
  }
  const RelayIdentity odd = read_identity(json::parse(R"({"status":404,"x25519_public_key":7})"));
  EXPECT_EQ(odd.x25519_public_key, std::nullopt);
  EXPECT_EQ(odd.ed25519_public_key, std::nullopt);
}

TEST(RelayAnswers, PrekeyBundleTakesFirstStringOneTimeKey) {
  struct Case {
    const char* answer;
    std::string spk;
    std::optional<std::string> sig;
    std::optional<std::string> otk;
  };
  const Case cases[] = {
      {R"({"signed_pre_key":"s","signed_pre_key_sig":"g","one_time_pre_keys":["a","b"],"identity_key":"i"})",
       "s", "g", "a"},
      {R"({"signed_pre_key":"s","signed_pre_key_sig":"g","one_time_pre_keys":[]})", "s", "g",
       std::nullopt},
      {R"({"signed_pre_key":"s","signed_pre_key_sig":"g"})", "s", "g", std::nullopt},
      {R"({"one_time_pre_keys":[5,null,"c"]})", "", std::nullopt, "c"},
      {R"({"signed_pre_key":1,"signed_pre_key_sig":["g"],"one_time_pre_keys":"a"})", "",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const RelayPrekeyBundle b = read_prekey_bundle(json::parse(c.answer));
    EXPECT_EQ(b.signed_pre_key, c.spk) << c.answer;
    EXPECT_EQ(b.signed_pre_key_sig, c.sig) << c.answer;
    EXPECT_EQ(b.one_time_pre_key, c.otk) << c.answer;
  }
}

TEST(RelayAnswers, PresenceOnlyTrueIsOnlineAndMissingTextsAreUnknown) {
  const std::string id = "0123456789abcdef";
  const auto presence = [&](const char* answer) { return read_presence(json::parse(answer), id); };

  const auto full = presence(R"({"0123456789abcdef":{"online":true,"platform":"CLI_LINUX","version":"v"}})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->online);
  EXPECT_EQ(full->platform, "CLI_LINUX");
  EXPECT_EQ(full->version, "v");

  const auto stringly = presence(R"({"0123456789abcdef":{"online":"true","platform":3}})");
  ASSERT_TRUE(stringly);
  EXPECT_FALSE(stringly->online);
  EXPECT_EQ(stringly->platform, "unknown");
  EXPECT_EQ(stringly->version, "unknown");

  const auto odd = presence(R"({"0123456789abcdef":"online"})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->online);
  EXPECT_EQ(odd->platform, "unknown");

  EXPECT_FALSE(presence(R"({})"));
  EXPECT_FALSE(presence(R"({"fedcba9876543210":{"online":true}})"));
  EXPECT_FALSE(presence(R"([{"online":true}])"));
}

TEST(RelayAnswers, ChallengeAndOfflineMessages) {
  EXPECT_EQ(read_challenge(json::parse(R"({"challenge":"abc"})")), std::optional<std::string>("abc"));
  EXPECT_EQ(read_challenge(json::parse(R"({"challenge":1})")), std::nullopt);
  EXPECT_EQ(read_challenge(json::parse(R"({})")), std::nullopt);

  const auto msgs = read_offline_messages(json::parse(R"([{"id":"1"},{"id":"2"}])"));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["id"], "2");
  EXPECT_TRUE(read_offline_messages(json::parse(R"({"messages":[{"id":"1"}]})")).empty());
  EXPECT_TRUE(read_offline_messages(json::parse(R"("none")")).empty());
}

}  // namespace
}  // namespace qn
