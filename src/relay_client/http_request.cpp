#include "relay_client/http_request.h"

#include <curl/curl.h>

#include "relay_client/transport_hint.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "relay_client/relay_http.h"

namespace qn {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// How long one wait for network activity may last before the transfer's own
// timers are looked at again; a stop wakes the wait at once.
constexpr int kPollMillis = 1000;

}  // namespace

// When the scope's token was stopped (steady-clock ticks; 0: not yet). Set by
// a stop callback on the stopping thread, read by the requesting one.
struct RequestStopScope::StopMark {
  std::atomic<Clock::rep> stopped_at{0};
};

namespace {

struct MarkStopped {
  std::shared_ptr<RequestStopScope::StopMark> mark;
  void operator()() const {
    Clock::rep now = Clock::now().time_since_epoch().count();
    mark->stopped_at.store(now == 0 ? 1 : now);
  }
};

}  // namespace

struct RequestStopScope::State {
  std::stop_token token;
  std::shared_ptr<StopMark> mark;
  std::optional<std::stop_callback<MarkStopped>> marker;
  const State* outer = nullptr;
};

namespace {

// The innermost scope of this thread; the scopes own their state. Only a
// plain pointer is thread-local: with the Windows toolchain, the storage of
// a thread-local object is freed before its destructor runs at thread exit,
// so a destructor there writes into freed memory.
thread_local const RequestStopScope::State* current_scope = nullptr;

std::stop_token request_stop() {
  return current_scope != nullptr ? current_scope->token : std::stop_token{};
}

// The moment a stopped request is cut off: the grace after the stop, counted
// from the stop itself, so that later requests of the same task get none.
Clock::time_point cut_off_time() {
  Clock::rep at = current_scope != nullptr ? current_scope->mark->stopped_at.load() : 0;
  Clock::time_point stopped = at != 0 ? Clock::time_point(Clock::duration(at)) : Clock::now();
  return stopped + REQUEST_STOP_GRACE;
}

struct Transfer {
  std::size_t max_body = 0;
  const std::function<bool(const char*, std::size_t)>* sink = nullptr;
  std::string body;
  bool body_overflow = false;
  long header_status = 0;
  // Set once a success status line and its headers have arrived: anything that
  // goes wrong after that happened while reading the body.
  bool success_headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->sink != nullptr) return (*t->sink)(data, n) ? n : 0;
  if (t->body.size() + n > t->max_body) {
    t->body_overflow = true;
    return 0;  // abort: the rest is not worth downloading
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->header_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->header_status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->header_status >= 200 && t->header_status < 300) t->success_headers_done = true;
  }
  return n;
}

struct Drive {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer on a multi handle so that a stop from another thread can
// wake the wait immediately instead of at the next progress tick.
Drive drive(CURL* h, const std::stop_token& stop) {
  Drive out;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    out.result = CURLE_OUT_OF_MEMORY;
    return out;
  }
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    out.result = CURLE_FAILED_INIT;
    return out;
  }
  {
    // Destroyed before the multi handle: a callback running on another thread
    // is waited for, so no wake-up can reach a freed handle.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    std::optional<Clock::time_point> cut_off;
    bool finished = false;
    while (!finished) {
      if (stop.stop_requested()) {
        if (!cut_off) cut_off = cut_off_time();
        if (Clock::now() >= *cut_off) {
          out.cancelled = true;
          break;
        }
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running == 0) break;
      int wait_ms = kPollMillis;
      if (cut_off) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*cut_off - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, kPollMillis));
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        out.result = CURLE_RECV_ERROR;
        finished = true;
      }
    }
  }
  if (!out.cancelled) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) out.result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return out;
}

}  // namespace

bool request_stop_requested() { return request_stop().stop_requested(); }

RequestStopScope::RequestStopScope(std::stop_token token) : state_(std::make_unique<State>()) {
  state_->mark = std::make_shared<StopMark>();
  state_->marker.emplace(token, MarkStopped{state_->mark});
  state_->token = std::move(token);
  state_->outer = current_scope;
  current_scope = state_.get();
}

RequestStopScope::~RequestStopScope() {
  state_->marker.reset();
  current_scope = state_->outer;
}

HttpResponse http_perform(const HttpRequest& request) {
  global_init_once();
  HttpResponse out;

  CURL* h = curl_easy_init();
  if (h == nullptr) {
    out.error = "could not create an HTTP client";
    return out;
  }

  Transfer t;
  t.max_body = request.max_body;
  if (request.body_sink) t.sink = &request.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& hdr : request.headers) headers = curl_slist_append(headers, hdr.c_str());
  // curl would otherwise add "Expect: 100-continue" to large bodies and pause for it.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path is used exactly as given
  if (!request.keep_refusal_body) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.silence_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.silence_limit.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto ca = tls_ca_file();
  if (ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const std::stop_token stop = request_stop();
  const Drive driven = drive(h, stop);
  const CURLcode rc = driven.result;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);

  if (driven.cancelled) {
    out.outcome = HttpResponse::Outcome::Cancelled;
  } else if (rc == CURLE_OK && out.status >= 400) {
    // Only with keep_refusal_body: worded as the HTTP client words it otherwise.
    out.outcome = HttpResponse::Outcome::Failed;
    out.error = "The requested URL returned error: " + std::to_string(out.status);
    out.body = std::move(t.body);
  } else if (rc == CURLE_OK) {
    out.outcome = HttpResponse::Outcome::Ok;
    out.body = std::move(t.body);
  } else if ((t.body_overflow && out.status < 400) || t.success_headers_done) {
    out.outcome = HttpResponse::Outcome::BodyUnreadable;
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  } else {
    out.outcome = HttpResponse::Outcome::Failed;
    out.error = with_transport_hint(
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)),
        request.url.starts_with("https:"));
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace qn
