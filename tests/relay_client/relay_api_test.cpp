/*
 * Checks what the relay client sends and how it reads the answers. The HttpRelay tests run the
 * HTTP api against a scripted server, comparing the requests it received and the typed results
 * that came back. The RelayAnswers tests hand JSON straight to the reading functions, with no
 * server. In the first group serve() has to come before any call, as it creates both the server
 * and the api that points at it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay_client/relay_answers.h"
#include "relay_client/relay_api.h"
#include "scripted_http_server.h"

namespace qn {
namespace {

using nlohmann::json;
using test::ScriptedHttpServer;
using test::ReceivedRequest;
using test::Reply;

// The reply function stands for the relay's behaviour in one test, while the server keeps the
// requests in the order they came, so a test can check both directions of a call.
class HttpRelay : public ::testing::Test {
 protected:
  // Every request gets `reply`; the requests are kept for inspection.
  void serve(std::function<Reply(const ReceivedRequest&)> reply) {
    // The server is created first because the api needs its host. A second call would replace
    // both.
    server_.emplace(std::move(reply));
    api_ = make_http_relay_api(RelaySettings{server_->host(), false});
  }
  // Gives an empty request if none came, so that the test fails on the comparison instead of
  // reading the back of an empty vector.
  ReceivedRequest last_request() {
    const auto reqs = server_->requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? ReceivedRequest{} : reqs.back();
  }

  // Declared before api_, so the api is destroyed first and the server outlives its client.
  std::optional<ScriptedHttpServer> server_;
  std::shared_ptr<RelayApi> api_;
};

// The relay sees exactly these bytes: compact, keys in byte-wise ascending order.
TEST_F(HttpRelay, PostsCompactBodiesWithSortedKeys) {
  serve([](const auto&) { return Reply::status(200, R"({"status":"ok"})"); });
  RelayApi& api = *api_;
  // The calls are wrapped in functions so that one loop can run different methods of the api
  // against the same checks.
  struct Case {
    std::function<RelayPosted()> call;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {[&] { return api.register_key("0123456789abcdef", "0123456789abcdef00"); }, "/register",
       R"({"public_key":"0123456789abcdef00","user_id":"0123456789abcdef"})"},
      {[&] { return api.register_identity("0123456789abcdef", "x25519hex", "ed25519hex"); },
       "/register/identity",
       R"({"ed25519_public_key":"ed25519hex","user_id":"0123456789abcdef","x25519_public_key":"x25519hex"})"},
      {[&] {
         // An empty signature is still sent, as "", and not left out.
         return api.upload_prekeys({"uid", "ik", "spk", "", {"otk1", "otk2"}});
       },
       "/prekey/upload",
       R"({"identity_key":"ik","one_time_pre_keys":["otk1","otk2"],"signed_pre_key":"spk","signed_pre_key_sig":"","user_id":"uid"})"},
      {[&] {
         // No one-time keys are sent as an empty list; the member stays.
         return api.upload_prekeys({"uid", "ik", "spk", "sig", {}});
       },
       "/prekey/upload",
       R"({"identity_key":"ik","one_time_pre_keys":[],"signed_pre_key":"spk","signed_pre_key_sig":"sig","user_id":"uid"})"},
      {[&] {
         // presence() returns another type than the posting calls. It is turned into RelayPosted
         // here so that it fits the table, success as accepted and anything else as a failure.
         return api.presence("fedcba9876543210") ? RelayPosted(RelayAccepted{})
                                                 : RelayPosted(RelayFailure::Unanswered);
       },
       "/presence/query", R"({"user_ids":["fedcba9876543210"]})"},
      {[&] { return api.ack("m-1", "0123456789abcdef"); }, "/ack",
       R"({"message_id":"m-1","receipt_type":"delivered","sender_pk":"0123456789abcdef"})"},
      // a whole key is cut to the user id; a short one goes whole
      {[&] { return api.ack("m-2", std::string(64, 'a')); }, "/ack",
       R"({"message_id":"m-2","receipt_type":"delivered","sender_pk":"aaaaaaaaaaaaaaaa"})"},
      {[&] { return api.ack("m-3", "abc"); }, "/ack",
       R"({"message_id":"m-3","receipt_type":"delivered","sender_pk":"abc"})"},
      {[&] { return api.send(build_legacy_envelope("b", "pk", "1", "00", "ff")); }, "/send",
       R"({"ciphertext":"ff","id":"1","nonce":"00","sender_pk":"pk","to":"b"})"},
      // a peer's invalid UTF-8 is replaced, not allowed to throw
      {[&] {
         // The byte ff is not valid UTF-8. It comes out as EF BF BD, the encoding of the
         // replacement character U+FFFD, so the name "a\xff" travels as four bytes.
         return api.send(build_prekey_envelope("ContactHello", "b", "p", "1", "{}", "",
                                               PendingX3dh{"", std::nullopt},
                                               std::string("a\xff")));
       },
       "/send",
       "{\"ciphertext\":[123,125],\"ephemeral_key\":[],\"from_sealed_cert\":[112],\"id\":\"1\","
       "\"nonce\":[],\"sender_name\":\"a\xEF\xBF\xBD\",\"to\":\"b\",\"type\":\"ContactHello\"}"},
  };
  // Grows by one per case, so each call must have made exactly one request: a retry or an extra
  // lookup would break the count.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(c.call());
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, c.path);
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
  }
}

TEST_F(HttpRelay, LookupsUseTheirPathsAndReadTheAnswer) {
  // One answer serves all four lookups: the challenge member is there because challenge() fails
  // without it, while the others succeed on any object.
  serve([](const ReceivedRequest& r) {
    return Reply::status(200, json{{"asked", r.target}, {"challenge", "c"}}.dump());
  });
  const std::string id = "0123456789abcdef";
  struct Case {
    std::function<bool()> call;
    std::string target;
  };
  // Three ids are part of the path; the challenge alone takes its id in the query.
  const Case cases[] = {
      {[&] { return api_->identity(id).ok(); }, "/identity/" + id},
      {[&] { return api_->bundle(id).ok(); }, "/prekey/" + id},
      {[&] { return api_->challenge(id).ok(); }, "/auth/challenge?user_id=" + id},
      {[&] { return api_->fetch(id).ok(); }, "/messages/" + id},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call()) << c.target;
    EXPECT_EQ(last_request().target, c.target);
    EXPECT_EQ(last_request().method, "GET");
  }
}

// A typed or peer-supplied id stays one path segment: it cannot reach another
// endpoint of the relay or add a query.
TEST_F(HttpRelay, IdsThatAreNotPlainTextArePercentEncodedInPaths) {
  serve([](const ReceivedRequest&) { return Reply::status(200, "{}"); });
  // Dots are encoded too, since a bare ".." could be resolved as a step up the path. For
  // "../messages/abcd" each dot becomes %2E and each slash %2F, which leaves one segment after
  // /identity/. Text outside ASCII is encoded byte by byte, so the two bytes of the last case give
  // two escapes.
  const struct {
    std::string id, target;
  } cases[] = {
      {"../messages/abcd", "/identity/%2E%2E%2Fmessages%2Fabcd"},
      {"..", "/identity/%2E%2E"},
      {"a?b=c#d e", "/identity/a%3Fb%3Dc%23d%20e"},
      {"\xd0\xb6", "/identity/%D0%B6"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(api_->identity(c.id)) << c.id;
    EXPECT_EQ(last_request().target, c.target);
  }
  // The prekey lookup builds its path by the same rule.
  EXPECT_TRUE(api_->bundle("../x"));
  EXPECT_EQ(last_request().target, "/prekey/%2E%2E%2Fx");
}

// Separates two kinds of failure: a body that arrived with status 200 but does not parse is
// NotJson, and an HTTP error status is Unanswered, whatever its body says.
TEST_F(HttpRelay, BodyThatIsNotJsonOrFailedRequestIsAFailure) {
  serve([](const ReceivedRequest& r) {
    if (r.target.starts_with("/identity/")) return Reply::status(200, "<html>hi</html>");
    if (r.target.starts_with("/prekey/")) return Reply::status(200, "");
    if (r.target.starts_with("/messages/")) return Reply::status(200, "[1,2");
    // The quotes and braces are in order, but the string holds a byte that is not UTF-8, so the
    // text does not count as JSON.
    if (r.target.starts_with("/auth/")) return Reply::status(200, "{\"challenge\":\"\xff\"}");
    if (r.target == "/send") return Reply::status(400, R"({"error":"bad"})");
    // Reached by /presence/query, the one path used here that has no line of its own. Its body is
    // valid JSON, yet the status decides.
    return Reply::status(404, R"({"status":"not_found"})");
  });
  // Capturing ends before the calls below start a new one, as gtest allows one capture of a stream
  // at a time.
  testing::internal::CaptureStderr();
  const auto identity = api_->identity("u");
  const auto bundle = api_->bundle("u");
  const auto fetched = api_->fetch("u");
  const auto challenge = api_->challenge("u");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a bad body is not a failure line
  for (RelayFailure f :
       {identity.failure(), bundle.failure(), fetched.failure(), challenge.failure()}) {
    EXPECT_EQ(f, RelayFailure::NotJson);
  }
  EXPECT_FALSE(identity || bundle || fetched || challenge);

  // The expected text holds both lines in order, so presence() has to be called before send().
  testing::internal::CaptureStderr();
  const auto presence = api_->presence("u");
  const auto sent = api_->send(build_legacy_envelope("b", "pk", "1", "00", "ff"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] POST /presence/query failed: The requested URL returned error: 404\n"
            "[relay] POST /send failed: The requested URL returned error: 400\n");
  EXPECT_FALSE(presence);
  EXPECT_FALSE(sent);
  EXPECT_EQ(presence.failure(), RelayFailure::Unanswered);
  EXPECT_EQ(sent.failure(), RelayFailure::Unanswered);
}

// Answers that are JSON but not what the endpoint promises, one per line: each
// must come out as a failure or as a record holding only what was really said.
TEST_F(HttpRelay, HostileAnswersBecomeFailuresOrDefaults) {
  // The reply function reads this by reference, so one server can give every case its own answer.
  std::string body;
  serve([&](const ReceivedRequest&) { return Reply::status(200, body); });
  const std::string id = "0123456789abcdef";
  struct Case {
    std::string answer;
    std::function<std::string()> read;  // what the typed record says, in short
    // The readers below turn each record into one line of text. A missing optional is written as
    // "-", which keeps it apart from a member that was given but empty.
    std::string expected;
  };
  const auto identity = [&] {
    const auto r = api_->identity(id);
    if (!r) return std::string("failed");
    return std::string(r->registered ? "registered" : "unknown") +
           " x=" + r->x25519_public_key.value_or("-") +
           " ed=" + r->ed25519_public_key.value_or("-");
  };
  const auto bundle = [&] {
    const auto r = api_->bundle(id);
    if (!r) return std::string("failed");
    return "spk=" + r->signed_pre_key + " sig=" + r->signed_pre_key_sig.value_or("-") +
           " otk=" + r->one_time_pre_key.value_or("-");
  };
  // There are two layers: the request may fail, or it may succeed without an entry for this id,
  // which is written as "none".
  const auto presence = [&] {
    const auto r = api_->presence(id);
    if (!r) return std::string("failed");
    if (!r.value()) return std::string("none");
    return std::string(r.value()->online ? "online " : "offline ") + r.value()->platform + " " +
           r.value()->version;
  };
  // Tells Malformed from the other failures: the answer was JSON but held no challenge text. An
  // empty challenge counts as given, so it is a success with nothing after the space.
  const auto challenge = [&] {
    const auto r = api_->challenge(id);
    if (r) return "challenge " + r.value();
    return std::string(r.failure() == RelayFailure::Malformed ? "malformed" : "failed");
  };
  const auto fetch = [&] {
    const auto r = api_->fetch(id);
    if (!r) return std::string("failed");
    std::string out = std::to_string(r->size());
    for (const DeliveredMessage& m : r.value()) {
      // An element that is not an object still takes its place in the list, marked as junk, so the
      // size matches what the relay sent.
      out += m.is_object ? " " + m.kind + ":" + m.id + "@" + std::to_string(m.timestamp) : " junk";
    }
    return out;
  };
  // Only the exact status "not_found" means unknown; other spellings and shapes read as
  // registered. In the last case 1 and "x" are junk, msg_type wins over type, and -5 becomes 0.
  // The object after them has a number as id, read as empty, and a number as msg_type, read as the
  // default "message", while its timestamp 12 is kept.
  const Case cases[] = {
      {R"({"status":"not_found"})", identity, "unknown x=- ed=-"},
      {R"({"status":"NOT_FOUND","x25519_public_key":"xx"})", identity, "registered x=xx ed=-"},
      {R"({"x25519_public_key":7,"ed25519_public_key":["ee"]})", identity, "registered x=- ed=-"},
      {R"(["not_found"])", identity, "registered x=- ed=-"},
      {R"(null)", bundle, "spk= sig=- otk=-"},
      {R"({"signed_pre_key":{},"signed_pre_key_sig":1,"one_time_pre_keys":{"a":"b"}})", bundle,
       "spk= sig=- otk=-"},
      {R"({"one_time_pre_keys":[null,["x"],"k2","k3"]})", bundle, "spk= sig=- otk=k2"},
      {R"("online")", presence, "none"},
      {R"({"0123456789abcdef":[true]})", presence, "offline unknown unknown"},
      {R"({"0123456789abcdef":{"online":1,"platform":"CLI","version":false}})", presence,
       "offline CLI unknown"},
      {R"({})", challenge, "malformed"},
      {R"({"challenge":null})", challenge, "malformed"},
      {R"(["c"])", challenge, "malformed"},
      {R"({"challenge":""})", challenge, "challenge "},
      {R"({"messages":[{"id":"1"}]})", fetch, "0"},
      {R"([1,"x",{"id":"a","msg_type":"contact_hello","type":"typing","timestamp":-5},)"
       R"({"id":7,"msg_type":3,"timestamp":12}])",
       fetch, "4 junk junk contact_hello:a@0 message:@12"},
  };
  for (const Case& c : cases) {
    // Set before the call, because the server picks it up while answering.
    body = c.answer;
    EXPECT_EQ(c.read(), c.expected) << c.answer;
  }
}

// The status must be the string "not_found" inside an object. The number 404, another case of the
// letters, or the bare string all leave the identity registered.
TEST(RelayAnswers, IdentityStatusAndKeys) {
  const json found = json::parse(R"({"status":"ok","x25519_public_key":"xx","ed25519_public_key":"ee"})");
  EXPECT_FALSE(identity_not_registered(found));
  EXPECT_TRUE(read_identity(found).registered);
  EXPECT_FALSE(read_identity(json::parse(R"({"status":"not_found"})")).registered);
  EXPECT_EQ(read_identity(found).x25519_public_key, std::optional<std::string>("xx"));
  EXPECT_EQ(read_identity(found).ed25519_public_key, std::optional<std::string>("ee"));

  EXPECT_TRUE(identity_not_registered(json::parse(R"({"status":"not_found"})")));
  for (const char* other : {R"({"status":404})", R"({"status":"NOT_FOUND"})", R"({})",
                            R"(["not_found"])", R"("not_found")"}) {
    EXPECT_FALSE(identity_not_registered(json::parse(other))) << other;
  }
  // A key of the wrong type reads as missing and does not fail the whole answer.
  const RelayIdentity odd = read_identity(json::parse(R"({"status":404,"x25519_public_key":7})"));
  EXPECT_EQ(odd.x25519_public_key, std::nullopt);
  EXPECT_EQ(odd.ed25519_public_key, std::nullopt);
}

// Elements that are not strings are skipped, so [5,null,"c"] gives "c", and a plain string in
// place of the list gives no key. A missing signed key reads as empty text, but a missing
// signature as no value, so a caller can tell it from an empty one.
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

// Online needs the JSON value true; the string "true" reads as offline, and so does an entry that
// is no object.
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

  // An entry of the wrong shape still counts as an entry, so a record with defaults comes back and
  // not an empty result.
  const auto odd = presence(R"({"0123456789abcdef":"online"})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->online);
  EXPECT_EQ(odd->platform, "unknown");

  // No entry for the id asked about means no record, even if the answer speaks of someone else or
  // is a list.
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
  EXPECT_EQ(msgs[1].id, "2");
  // The list must be the answer itself; one wrapped in an object is not unpacked and reads as no
  // messages.
  EXPECT_TRUE(read_offline_messages(json::parse(R"({"messages":[{"id":"1"}]})")).empty());
  EXPECT_TRUE(read_offline_messages(json::parse(R"("none")")).empty());
}

// A pushed message names its kind in "type" (a stored one in "msg_type"); a
// member of the wrong type reads as missing, and an empty one as given.
TEST(RelayAnswers, PushedFrames) {
  // Text that does not parse gives no frame at all, while JSON of another shape gives a frame with
  // is_object false.
  EXPECT_FALSE(read_pushed_frame("not json"));
  const auto junk = read_pushed_frame("[1]");
  ASSERT_TRUE(junk);
  EXPECT_FALSE(junk->is_object);

  // Both kind members are present and type wins, the reverse of a fetched message. The timestamp
  // is 2^64 - 1, the largest 64-bit unsigned value, and must survive without passing through a
  // signed or floating type. The number in used_otk_id and the null in sender_name read as
  // missing, while the empty ephemeral_key stays a given value.
  const auto m = read_pushed_frame(
      R"({"type":"contact_hello","msg_type":"typing","sender_pk":"ab","ciphertext":5,)"
      R"("timestamp":18446744073709551615,"ephemeral_key":"","used_otk_id":7,"sender_name":null})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_object);
  EXPECT_EQ(m->kind, "contact_hello");
  EXPECT_EQ(m->sender_pk, "ab");
  EXPECT_EQ(m->ciphertext, "");
  EXPECT_EQ(m->timestamp, 18446744073709551615u);
  EXPECT_EQ(m->ephemeral_key, std::optional<std::string>(""));
  EXPECT_EQ(m->used_otk_id, std::nullopt);
  EXPECT_EQ(m->sender_name, std::nullopt);

  // A negative, a fractional and a quoted timestamp all become 0 and the frame is kept. With
  // neither kind member present, the kind falls back to "message".
  for (const char* odd : {R"({"timestamp":-1})", R"({"timestamp":1.5})", R"({"timestamp":"9"})"}) {
    const auto t = read_pushed_frame(odd);
    ASSERT_TRUE(t) << odd;
    EXPECT_EQ(t->timestamp, 0u) << odd;
    EXPECT_EQ(t->kind, "message") << odd;
  }
}

}  // namespace
}  // namespace qn
