#include "net/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include "api/auth.h"
#include "api/file_reply.h"
#include "api/router.h"
#include "common/log.h"
#include "net/remote_address.h"
#include "net/ws_session.h"

namespace qn::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr std::size_t kMaxHeader = 16 * 1024;
// After refusing a request whose body we will not read, the client may still be
// sending it; reading (and dropping) a bounded amount before closing lets it see
// the answer instead of a connection reset.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, RelayContext& ctx,
                         std::shared_ptr<void> slot)
    : stream_(std::move(socket)), ctx_(ctx), slot_(std::move(slot)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  peer_ = ec ? std::string("unknown") : ep.address().to_string();
}

void HttpSession::run() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void HttpSession::read_next() {
  parser_.emplace();
  parser_->body_limit(kMaxRequestBody);
  parser_->header_limit(kMaxHeader);
  // One limit for the wait between requests and for the whole next request, so a
  // client trickling a header or a body holds its connection (and the memory of
  // the unfinished body) no longer than a silent one.
  stream_.expires_after(std::chrono::milliseconds(ctx_.options.request_timeout_ms));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->on_read(ec);
                   });
}

void HttpSession::on_read(beast::error_code ec) {
  const auto received = Clock::now();
  if (ec == http::error::end_of_stream) {
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  if (ec == http::error::body_limit) {
    auto path = parse_target(std::string(parser_->get().target())).path;
    auto method = std::string(parser_->get().method_string());
    reply(error_response(413, "request body larger than 256 KiB"), parser_->get().version(),
          false, method, path, received);
    return;
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
    // Whatever arrived is not HTTP we can read; answer once and hang up.
    reply(error_response(400, "malformed HTTP request"), 11, false, "-", "-", received);
    return;
  }
  if (ec) return;  // timeout, reset: nothing to answer

  auto req = parser_->release();
  Request request{std::string(req.method_string()), parse_target(std::string(req.target())),
                  std::move(req.body()),
                  remote_address(peer_, ctx_.options.trust_proxy,
                                 std::string(req["X-Forwarded-For"]))};

  if (request.target.path == "/ws" && req.method() == http::verb::get) {
    handle_push_upgrade(std::move(req), std::move(request), received);
    return;
  }
  // The answer may come from the commit's writer thread: it comes back to this
  // connection's strand, so no io thread waits for a commit. (Answers given at
  // once are already on the strand and go out without a detour.)
  route_async(ctx_, request,
              [self = shared_from_this(), version = req.version(), keep_alive = req.keep_alive(),
               method = request.method, path = request.target.path,
               received](Response&& response) mutable {
                net::dispatch(self->stream_.get_executor(),
                          [self, response = std::move(response), version, keep_alive,
                           method = std::move(method), path = std::move(path), received] {
                            self->reply(response, version, keep_alive, method, path, received);
                          });
              });
}

namespace {

std::variant<WsAdmission, Response> admit(RelayContext& ctx, const Request& request) {
  try {
    return admit_push_connection(ctx, request);
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, std::string("push admission: ") + e.what());
    return error_response(500, "internal error");
  }
}

}  // namespace

void HttpSession::handle_push_upgrade(http::request<http::string_body>&& req, Request&& request,
                                      Clock::time_point received) {
  if (!ctx_.storage_tasks) return finish_push_upgrade(std::move(req), admit(ctx_, request), received);
  // The challenge and the user's key are looked up in storage: on a storage
  // thread, and the upgrade goes on back on this connection's strand.
  auto upgrade = std::make_shared<http::request<http::string_body>>(std::move(req));
  const bool queued = ctx_.storage_tasks->try_post(
      [self = shared_from_this(), upgrade, request = std::move(request), received] {
        auto verdict = std::make_shared<std::variant<WsAdmission, Response>>(
            admit(self->ctx_, request));
        net::dispatch(self->stream_.get_executor(), [self, upgrade, verdict, received] {
          self->finish_push_upgrade(std::move(*upgrade), std::move(*verdict), received);
        });
      });
  if (!queued) {
    reply(error_response(503, "the relay is busy; try again shortly"), upgrade->version(),
          false, "GET", "/ws", received);
  }
}

void HttpSession::finish_push_upgrade(http::request<http::string_body>&& req,
                                      std::variant<WsAdmission, Response>&& verdict,
                                      Clock::time_point received) {
  if (auto* refusal = std::get_if<Response>(&verdict)) {
    reply(*refusal, req.version(), req.keep_alive(), "GET", "/ws", received);
    return;
  }
  if (!beast::websocket::is_upgrade(req)) {
    reply(error_response(400, "WebSocket upgrade expected"), req.version(), req.keep_alive(),
          "GET", "/ws", received);
    return;
  }
  // A user's devices need a few connections; one signed-in user opening
  // hundreds would take the places of everyone else.
  const std::size_t cap = ctx_.options.max_push_connections_per_user;
  if (cap != 0 && ctx_.hub.count(std::get<WsAdmission>(verdict).user_id) >= cap) {
    reply(error_response(429, "too many push connections for this user"), req.version(),
          req.keep_alive(), "GET", "/ws", received);
    return;
  }
  auto session = std::make_shared<WsSession>(stream_.release_socket(), ctx_,
                                             std::get<WsAdmission>(std::move(verdict)),
                                             std::move(slot_));
  session->start(std::move(req), received);
}

void HttpSession::reply(const Response& response, unsigned http_version, bool keep_alive,
                        std::string_view method, std::string_view path,
                        Clock::time_point received) {
  if (response.file) {
    reply_file(response, http_version, keep_alive, method, path, received);
    return;
  }
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(response.status), http_version);
  res->set(http::field::server, "quillnest-relay");
  res->set(http::field::content_type, response.content_type);
  res->keep_alive(keep_alive);
  res->body() = response.body;
  res->prepare_payload();
  log_request(method, path, response.status, Clock::now() - received);
  http::async_write(stream_, *res,
                    [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      if (!res->keep_alive()) return self->linger_close();
                      self->read_next();
                    });
}

void HttpSession::reply_file(const Response& response, unsigned http_version, bool keep_alive,
                             std::string_view method, std::string_view path,
                             Clock::time_point received) {
  FileResponse res{static_cast<http::status>(response.status), http_version};
  beast::error_code ec;
  if (!open_file_response(res, *response.file, ec)) {
    // Gone between the listing and the open.
    reply(error_response(404, "no such release file"), http_version, keep_alive, method, path,
          received);
    return;
  }
  res.set(http::field::server, "quillnest-relay");
  res.set(http::field::content_type, response.content_type);
  res.keep_alive(keep_alive);
  log_request(method, path, response.status, Clock::now() - received);
  async_send_file(stream_, std::move(res),
                  [self = shared_from_this(), keep_alive](beast::error_code ec) {
                    if (ec) return;
                    if (!keep_alive) return self->linger_close();
                    self->read_next();
                  });
}

void HttpSession::linger_close() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) return;
  stream_.expires_after(kLingerTimeout);
  discard_.resize(64 * 1024);
  drain_input(0);
}

void HttpSession::drain_input(std::size_t drained) {
  if (drained > kMaxLingerBytes) return;  // the socket closes with this session
  stream_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this(), drained](beast::error_code ec,
                                                               std::size_t n) {
                            if (ec) return;
                            self->drain_input(drained + n);
                          });
}

}  // namespace qn::relay
