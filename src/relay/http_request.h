// One blocking HTTP exchange on a fresh libcurl handle. The relay requests and
// the release check are built on it; each states its own limits.
#pragma once

#include <chrono>
#include <cstddef>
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
  std::string body;   // Ok only
  std::string error;  // Failed only: the HTTP client's own description
};

HttpResponse http_perform(const HttpRequest& request);

// While it lives, requests made on this thread end as soon as `token` is
// stopped (the wait for the network is woken at once) and report nothing: a
// background task being stopped must not sit out a slow or silent relay.
// Only for requests whose loss is harmless: a cancelled answer is thrown away.
class RequestStopScope {
 public:
  explicit RequestStopScope(std::stop_token token);
  ~RequestStopScope();
  RequestStopScope(const RequestStopScope&) = delete;
  RequestStopScope& operator=(const RequestStopScope&) = delete;

 private:
  std::stop_token previous_;
};

// True when the requests of this thread are being cancelled: the innermost
// RequestStopScope's token has been stopped. Callers use it to tell an absent
// answer that was abandoned from one the relay refused.
bool request_stop_requested();

}  // namespace qn
