// The relay's two request kinds. Each call builds its own client, so calls from
// the interactive flow and the push channel never share anything.
#include "relay_client/relay_http.h"

#include <cstdlib>

#include "platform/console.h"
#include "text/screen_text.h"
#include "relay_client/http_request.h"

namespace qn {
namespace {

// The caller reports what the failure means for the user ("Failed to send!",
// "not found on relay"); this line says why, which is routine detail.
void report(const std::string& line) { console_err(line, LineKind::Diagnostic); }

std::optional<std::string> relay_request(const RelaySettings& relay, HttpRequest req,
                                         const char* method, const std::string& path,
                                         RelayLimits limits, HttpResponse* answer = nullptr) {
  req.url = relay.http_base() + path;
  req.silence_limit = limits.silence;
  req.total_timeout = limits.total;
  HttpResponse resp = http_perform(req);
  if (answer != nullptr) answer->status = resp.status;
  switch (resp.outcome) {
    case HttpResponse::Outcome::Ok:
      return std::move(resp.body);
    case HttpResponse::Outcome::BodyUnreadable:
      // The relay did answer with success; only its body is lost.
      return std::string();
    case HttpResponse::Outcome::Cancelled:
      if (answer != nullptr) answer->status = 0;
      return std::nullopt;  // stopped on purpose: nothing to report
    case HttpResponse::Outcome::Failed:
      break;
  }
  // The path carries ids that may have been pasted, and the error text may
  // quote what the other end said.
  report(std::string("[relay] ") + method + " " + screen_safe(path) +
         " failed: " + screen_safe(resp.error) + "\n");
  if (answer != nullptr) answer->body = std::move(resp.body);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body, RelayLimits limits) {
  HttpRequest req;
  req.method = HttpRequest::Method::Post;
  req.body = body;
  req.headers = {"Content-Type: application/json"};
  return relay_request(relay, std::move(req), "POST", path, limits);
}

std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path,
                                     RelayLimits limits) {
  HttpRequest req;
  req.method = HttpRequest::Method::Get;
  return relay_request(relay, std::move(req), "GET", path, limits);
}

std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body,
                                           std::chrono::seconds silence_limit) {
  return relay_post_json(relay, path, body, RelayLimits{silence_limit, RELAY_TOTAL_LIMIT});
}

std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path,
                                     std::chrono::seconds silence_limit) {
  return relay_get(relay, path, RelayLimits{silence_limit, RELAY_TOTAL_LIMIT});
}

std::optional<std::string> relay_post_json(const RelaySettings& relay, const std::string& path,
                                           const std::string& body) {
  return relay_post_json(relay, path, body, RelayLimits{});
}

std::optional<std::string> relay_get(const RelaySettings& relay, const std::string& path) {
  return relay_get(relay, path, RelayLimits{});
}

RelayReply relay_post_for_reply(const RelaySettings& relay, const std::string& path,
                                const std::string& body) {
  HttpRequest req;
  req.method = HttpRequest::Method::Post;
  req.body = body;
  req.headers = {"Content-Type: application/json"};
  req.keep_refusal_body = true;
  // A refusal is a short JSON document; anything longer is not worth reading.
  req.max_body = 4096;
  HttpResponse answer;
  RelayReply reply;
  reply.body = relay_request(relay, std::move(req), "POST", path, RelayLimits{}, &answer);
  reply.status = answer.status;
  if (!reply.body && answer.status >= 400) reply.refusal = std::move(answer.body);
  return reply;
}

std::optional<std::string> tls_ca_file() {
  const char* v = std::getenv("SSL_CERT_FILE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace qn
