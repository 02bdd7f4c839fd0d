/*
 * Checks how the relay address is formed from environment variables, and how the GET and POST
 * helpers behave against a scripted HTTP server on loopback. The request tests give the server a
 * lambda that picks the reply, name the server in RELAY_HOST, then call relay(), which reads the
 * environment at that moment, so the variables must be set first. Outcomes are read from the
 * returned optional, the captured stderr and the requests the server recorded. An absent answer
 * means the request failed; a present but empty one means a success status whose body was empty or
 * unusable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "relay_client/http_request.h"
#include "relay_client/relay_http.h"
#include "scripted_http_server.h"
#include "scoped_env.h"

namespace qn {
namespace {

using test::ScriptedHttpServer;
using test::Reply;
using test::ScopedEnv;

// Keeps an absent variable apart from an empty one: for "relay.example", an empty RELAY_TLS gives
// http, an absent one https.
const std::optional<std::string> unset = std::nullopt;

// The relay the environment names now.
RelaySettings relay() { return relay_settings_from_environment(); }

struct EndpointCase {
  std::optional<std::string> host;
  std::optional<std::string> tls;
  std::string http_base;
  std::string ws_base;
};

TEST(RelayEndpoint, HostAndTlsRulesFormBothBaseUrls) {
  // The hosts are chosen so that the default would give the opposite scheme: rows where RELAY_TLS
  // turns TLS on use a ":3000" host, rows where it turns TLS off use one without. In the last row
  // the invalid bytes make RELAY_TLS count as absent, not as false, hence https where "yes" gives
  // http.
  const EndpointCase cases[] = {
      // RELAY_TLS decides when present, whatever the host says
      {"relay.example:3000", "true", "https://relay.example:3000", "wss://relay.example:3000"},
      {"relay.example:3000", "TRUE", "https://relay.example:3000", "wss://relay.example:3000"},
      {"relay.example:3000", "tRuE", "https://relay.example:3000", "wss://relay.example:3000"},
      {"relay.example:3000", "1", "https://relay.example:3000", "wss://relay.example:3000"},
      {"relay.example", "0", "http://relay.example", "ws://relay.example"},
      {"relay.example", "yes", "http://relay.example", "ws://relay.example"},
      {"relay.example", " true", "http://relay.example", "ws://relay.example"},
      {"relay.example", "true ", "http://relay.example", "ws://relay.example"},
      {"relay.example", "", "http://relay.example", "ws://relay.example"},
      {"relay.example", "11", "http://relay.example", "ws://relay.example"},
      // without RELAY_TLS only a host ending in ":3000" goes without TLS
      {"relay.example:3000", unset, "http://relay.example:3000", "ws://relay.example:3000"},
      {":3000", unset, "http://:3000", "ws://:3000"},
      {"relay.example:30000", unset, "https://relay.example:30000", "wss://relay.example:30000"},
      {"relay.example:3001", unset, "https://relay.example:3001", "wss://relay.example:3001"},
      {"relay.example", unset, "https://relay.example", "wss://relay.example"},
      {"3000", unset, "https://3000", "wss://3000"},
      {"", unset, "https://", "wss://"},
      // used verbatim: no trimming
      {" h:3000 ", unset, "https:// h:3000 ", "wss:// h:3000 "},
      // absent, or not valid UTF-8, falls back to the built-in host "localhost:3000"
      {unset, unset, "http://localhost:3000", "ws://localhost:3000"},
      {std::string("bad\xff:443"), unset, "http://localhost:3000", "ws://localhost:3000"},
      {"relay.example", std::string("tru\xc3"), "https://relay.example", "wss://relay.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Both variables are set for every row, absent ones included, so neither the caller's
    // environment nor an earlier row can decide the result.
    env.set("RELAY_HOST", c.host).set("RELAY_TLS", c.tls);
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE("host=" + c.host.value_or("<unset>") + " tls=" + c.tls.value_or("<unset>"));
    const RelaySettings settings = relay_settings_from_environment();
    EXPECT_EQ(settings.http_base(), c.http_base);
    EXPECT_EQ(settings.ws_base(), c.ws_base);
    // The expected flag is derived from the expected URL, so the table needs no column for it.
    EXPECT_EQ(settings.tls, c.http_base.starts_with("https"));
    // The host must come back unchanged, spaces and emptiness included, unless it is absent or
    // invalid. The byte 0xff is the only invalid one among the hosts above; a row with another
    // kind of bad byte needs this condition widened.
    EXPECT_EQ(settings.host, c.host && c.host->find('\xff') == std::string::npos
                                ? *c.host
                                : std::string("localhost:3000"));
  }
}

TEST(RelayEndpoint, CaFileComesFromSslCertFile) {
  ScopedEnv env;
  env.set("SSL_CERT_FILE", "/tmp/ca.pem");
  EXPECT_EQ(tls_ca_file(), std::optional<std::string>("/tmp/ca.pem"));
  // An empty path counts as no CA file, unlike an empty RELAY_HOST, which is kept as it is.
  env.set("SSL_CERT_FILE", "");
  EXPECT_EQ(tls_ca_file(), std::nullopt);
  env.set("SSL_CERT_FILE", unset);
  EXPECT_EQ(tls_ca_file(), std::nullopt);
}

// A relay on a free loopback port, reached without TLS.
class RelayRequest : public ::testing::Test {
 protected:
  void point_at(const ScriptedHttpServer& server) {
    // RELAY_TLS has to be given here: without it, any port other than 3000 would be reached over
    // TLS, which a plain HTTP server cannot answer.
    env_.set("RELAY_HOST", server.host()).set("RELAY_TLS", "0");
  }
  ScopedEnv env_;
};

TEST_F(RelayRequest, PostSendsBodyWithOnlyTheJsonContentType) {
  ScriptedHttpServer server([](const auto&) { return Reply::status(200, R"({"status":"ok"})"); });
  point_at(server);
  // GoogleTest allows one stderr capture at a time, so each CaptureStderr needs its
  // GetCapturedStderr before the next begins.
  testing::internal::CaptureStderr();
  const auto answer = relay_post_json(relay(), "/send?x=1", R"({"a":"ü"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(answer, std::optional<std::string>(R"({"status":"ok"})"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/send?x=1");
  EXPECT_EQ(reqs[0].body, R"({"a":"ü"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST by itself and hold the body back for an
  // interim reply.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST_F(RelayRequest, GetSendsNoBodyAndNoContentType) {
  ScriptedHttpServer server([](const auto&) { return Reply::status(200, "[]"); });
  point_at(server);
  EXPECT_EQ(relay_get(relay(), "/messages/0123456789abcdef"), std::optional<std::string>("[]"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/messages/0123456789abcdef");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
}

TEST_F(RelayRequest, ErrorStatusIsOneLineAndAbsentWhileEmptySuccessIsPresent) {
  ScriptedHttpServer server([](const test::ReceivedRequest& r) {
    if (r.target == "/missing") return Reply::status(404, R"({"error":"no such thing"})");
    if (r.target == "/broken") return Reply::status(500, "oops");
    return Reply::status(200, "");
  });
  point_at(server);

  testing::internal::CaptureStderr();
  // The report is made of the method, the path and curl's message; the relay's own "no such thing"
  // does not appear in it.
  EXPECT_EQ(relay_post_json(relay(), "/missing", "{}"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] POST /missing failed: The requested URL returned error: 404\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_get(relay(), "/broken"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relay] GET /broken failed: The requested URL returned error: 500\n");

  testing::internal::CaptureStderr();
  // Callers must therefore test whether an answer is present, not whether its text is empty.
  EXPECT_EQ(relay_post_json(relay(), "/empty", "{}"), std::optional<std::string>(""));
  EXPECT_EQ(relay_get(relay(), "/empty"), std::optional<std::string>(""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RelayRequest, UnreachableOrEmptyHostReportsTheClientError) {
  // Nothing listens once the server is gone.
  std::string host;
  {
    // Serves only to obtain a loopback port; the address is copied out before the scope ends and
    // the server is destroyed.
    ScriptedHttpServer gone([](const auto&) { return Reply::status(200); });
    host = gone.host();
  }
  env_.set("RELAY_HOST", host).set("RELAY_TLS", "0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_get(relay(), "/identity/abc"), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[relay] GET /identity/abc failed: ")) << err;
  // Only a fragment is matched, without its first letter, so both "connect" and "Connect" fit
  // whatever the rest of curl's wording is.
  EXPECT_NE(err.find("onnect"), std::string::npos) << err;  // curl's "Failed to connect ..."
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  env_.set("RELAY_HOST", "").set("RELAY_TLS", unset);
  testing::internal::CaptureStderr();
  EXPECT_EQ(relay_post_json(relay(), "/register", "{}"), std::nullopt);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[relay] POST /register failed: ")) << err;
  // The report must be longer than its bare prefix and newline, which shows that a reason follows
  // without fixing its wording.
  EXPECT_GT(err.size(), std::string("[relay] POST /register failed: \n").size()) << err;
}

TEST_F(RelayRequest, SilentRelayIsGivenUpAfterTheSilenceLimit) {
  ScriptedHttpServer server([](const auto&) { return Reply::silent(); });
  point_at(server);
  testing::internal::CaptureStderr();
  // The last argument shortens the silence limit to one second. "Operation too slow" is curl's
  // message when a transfer stays below its minimum speed for the set time.
  EXPECT_EQ(relay_post_json(relay(), "/send", "{}", std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(relay_get(relay(), "/prekey/abc", std::chrono::seconds(1)), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[relay] POST /send failed: Operation too slow"), std::string::npos) << err;
  EXPECT_NE(err.find("[relay] GET /prekey/abc failed: Operation too slow"), std::string::npos)
      << err;
}

// A relay that sends its headers and then the body a byte now and then never
// counts as silent; the overall bound ends the request all the same. The
// success body is then unreadable, which counts as empty and is not reported.
TEST_F(RelayRequest, TricklingRelayIsGivenUpAfterTheOverallBound) {
  ScriptedHttpServer server([](const auto&) {
    return Reply::trickling(std::chrono::milliseconds(100), /*headers_at_once=*/true);
  });
  point_at(server);
  // Ten bytes a second satisfy the silence limit; only the overall bound can
  // end this request before the body is through (after some 10,000 seconds).
  const RelayLimits limits{std::chrono::seconds(30), std::chrono::seconds(2)};
  testing::internal::CaptureStderr();
  // The 200 status came in before the cut, so the answer is present and empty; in the silent case
  // no status arrived, and the answer is absent.
  EXPECT_EQ(relay_get(relay(), "/register", limits), std::optional<std::string>(""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A stopped background task must not sit out a silent relay: its request ends
// soon after the stop and reports nothing. Requests outside the scope still wait.
TEST_F(RelayRequest, StoppedRequestEndsWithoutReport) {
  ScriptedHttpServer server([](const auto&) { return Reply::silent(); });
  point_at(server);
  std::stop_source stop;
  // Starts with a value, so finding it absent at the end proves that the worker stored the result.
  std::optional<std::string> answer = std::string("unset");
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    // relay_get takes no stop token; the scope supplies it, so it must be made on the requesting
    // thread and outlive the call.
    RequestStopScope scope(stop.get_token());
    answer = relay_get(relay(), "/auth/challenge?user_id=abc");  // ends by the stop, long before its limits
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above has already seen the request at the server, so the stop meets a request under
  // way and not one yet to begin.
  stop.request_stop();
  // The worker writes answer without a lock; joining first makes it safe to read here.
  worker.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An answer that is already arriving when the stop comes still lands (an
// acknowledgement then need not be delivered again): a short grace before
// the request is cut off.
TEST_F(RelayRequest, StoppedRequestStillTakesAnAnswerArrivingAtOnce) {
  ScriptedHttpServer server([](const auto&) {
    Reply r = Reply::status(200, "ok");
    r.trickle = std::chrono::milliseconds(40);  // the body within 100 ms
    // The separator "\r\n\r\n" is four bytes long, so adding 4 gives the index of the first body
    // byte. Only the two bytes of "ok" are slowed, about 80 ms in all.
    r.trickle_from = r.raw.find("\r\n\r\n") + 4;
    return r;
  });
  point_at(server);
  std::stop_source stop;
  std::optional<std::string> answer;
  std::thread worker([&] {
    RequestStopScope scope(stop.get_token());
    answer = relay_post_json(relay(), "/ack", "{}");
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  worker.join();
  EXPECT_EQ(answer, std::optional<std::string>("ok"));
}

TEST_F(RelayRequest, BodyOverTenMebibytesOrCutShortCountsAsEmpty) {
  const std::size_t cap = 10u * 1024u * 1024u;
  ScriptedHttpServer server([cap](const test::ReceivedRequest& r) {
    if (r.target == "/at-cap") return Reply::status(200, std::string(cap, 'a'));
    // The limit is inclusive: 10,485,760 bytes are delivered whole, while one byte more gives an
    // empty answer and not a truncated one.
    if (r.target == "/over-cap") return Reply::status(200, std::string(cap + 1, 'a'));
    // promises 100 bytes, sends 10, hangs up
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false};
  });
  point_at(server);
  testing::internal::CaptureStderr();
  const auto at_cap = relay_get(relay(), "/at-cap");
  // Has to be an ASSERT, since the next check dereferences the optional.
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), cap);
  EXPECT_EQ(relay_get(relay(), "/over-cap"), std::optional<std::string>(""));
  EXPECT_EQ(relay_post_json(relay(), "/cut-short", "{}"), std::optional<std::string>(""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RelayRequest, FollowsFiveRedirectsButNotSix) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  ScriptedHttpServer server([](const test::ReceivedRequest& r) {
    // Drops the five characters of "/hop/", so "/hop/5" gives 5. std::stoi throws if no number
    // follows.
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return Reply::status(200, "arrived");
    return Reply::redirect("/hop/" + std::to_string(n - 1));
  });
  point_at(server);
  testing::internal::CaptureStderr();
  // Five redirects lead through 4, 3, 2 and 1 to 0, which makes six requests in all.
  EXPECT_EQ(relay_get(relay(), "/hop/5"), std::optional<std::string>("arrived"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  // From 6, the fifth redirect reaches /hop/1, whose own redirect is one too many. The report
  // still names the path first asked for, /hop/6.
  EXPECT_EQ(relay_get(relay(), "/hop/6"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[relay] GET /hop/6 failed: Maximum (5) redirects followed")) << err;
}

}  // namespace
}  // namespace qn
