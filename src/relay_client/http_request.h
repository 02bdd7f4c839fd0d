// One blocking HTTP exchange on a fresh libcurl handle. The relay requests and
// the release check are built on it; each states its own limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace qn {

struct HttpRequest {
  enum class Method { Get, Post };

  Method method = Method::Get;
  std::string url;
  std::string body;                  // sent with Post only
  std::vector<std::string> headers;  // "Name: value"

  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // 0: no overall limit
  // Give up when nothing at all arrives for this long (0: wait for ever).
  std::chrono::seconds silence_limit{0};
  long max_redirects = 5;
  std::size_t max_body = 10u * 1024u * 1024u;
  // When set, the body is handed over piece by piece as it arrives instead
  // of being collected (max_body does not apply): a download larger than
  // memory. Returning false stops the transfer (Failed, with the sink's own
  // reason known only to the caller).
  std::function<bool(const char* data, std::size_t size)> body_sink;
  // A refusal's body (status >= 400) is read too and returned in `body` of a
  // Failed response, so the caller can show the server's reason.
  bool keep_refusal_body = false;
};

struct HttpResponse {
  enum class Outcome {
    Ok,              // success status, body read whole
    Failed,          // transport/TLS failure, too many redirects, status >= 400
    BodyUnreadable,  // success status, but the body was too large or broke off
    Cancelled,       // ended early because this thread's RequestStopScope was stopped
  };

  Outcome outcome = Outcome::Failed;
  long status = 0;
  std::string body;   // Ok only (or a refusal's, see keep_refusal_body), without a body_sink
  std::string error;  // Failed and BodyUnreadable: the HTTP client's own description
};

HttpResponse http_perform(const HttpRequest& request);

// A stopped request may still run this long: a relay that answers promptly
// completes it (an acknowledgement lands, so the message is not delivered
// again), while one that does not is cut off. Counted from the stop, so the
// requests a task makes after it get no time of their own.
inline constexpr std::chrono::milliseconds REQUEST_STOP_GRACE{300};

// While it lives, requests made on this thread end when `token` is stopped
// (at most REQUEST_STOP_GRACE later; the wait for the network is woken at
// once) and report nothing: a background task being stopped must not sit out
// a slow or silent relay. Only for requests whose loss is harmless: a
// cancelled answer is thrown away.
class RequestStopScope {
 public:
  explicit RequestStopScope(std::stop_token token);
  ~RequestStopScope();
  RequestStopScope(const RequestStopScope&) = delete;
  RequestStopScope& operator=(const RequestStopScope&) = delete;

  struct StopMark;
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True when the requests of this thread are being cancelled: the innermost
// RequestStopScope's token has been stopped. Callers use it to tell an absent
// answer that was abandoned from one the relay refused.
bool request_stop_requested();

}  // namespace qn
