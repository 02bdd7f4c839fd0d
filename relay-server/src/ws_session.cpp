#include "ws_session.h"

#include "clock.h"
#include "log.h"

namespace qn::relay {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using SteadyClock = std::chrono::steady_clock;

// Clients only answer control frames; anything bigger than this from them is abuse.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
// A client that cannot keep up is dropped; its messages stay held for the next fetch.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

}  // namespace

WsSession::WsSession(net::ip::tcp::socket&& socket, RelayContext& ctx, WsAdmission admission,
                     std::string remote)
    : ws_(std::move(socket)),
      ctx_(ctx),
      admission_(std::move(admission)),
      remote_(std::move(remote)),
      ping_timer_(ws_.get_executor()) {}

void WsSession::start(beast::http::request<beast::http::string_body> request,
                      SteadyClock::time_point received) {
  // The WebSocket layer keeps its own time limits; the pings below cover idleness.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "quillnest-relay");
  }));
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    last_heard_ = SteadyClock::now();
  });
  // Counted as connected before the handshake answer goes out: a client fetches
  // its held messages the moment it sees that answer, and the fetch is only
  // served to a connected user. Pushes that arrive meanwhile wait in the queue.
  ctx_.hub.add(shared_from_this());
  try {
    ctx_.storage.record_connect(admission_.user_id, admission_.platform, admission_.version,
                                now_ms());
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, std::string("presence not recorded: ") + e.what());
  }
  ws_.async_accept(request, [self = shared_from_this(), received](beast::error_code ec) {
    self->on_accept(ec, received);
  });
}

void WsSession::on_accept(beast::error_code ec, SteadyClock::time_point received) {
  if (ec) {
    log_request("GET", "/ws", 400, SteadyClock::now() - received);
    return finish();
  }
  log_request("GET", "/ws", 101, SteadyClock::now() - received);
  open_ = true;
  last_heard_ = SteadyClock::now();
  arm_ping_timer();
  read_next();
  write_next();
}

void WsSession::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_read(ec);
  });
}

void WsSession::on_read(beast::error_code ec) {
  if (ec) return finish();
  // Clients have nothing to say on this channel; what they send only shows they are alive.
  last_heard_ = SteadyClock::now();
  buffer_.consume(buffer_.size());
  read_next();
}

void WsSession::arm_ping_timer() {
  ping_timer_.expires_after(std::chrono::milliseconds(ctx_.options.ping_interval_ms));
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->on_ping_timer(ec);
  });
}

void WsSession::on_ping_timer(beast::error_code ec) {
  if (ec || !open_) return;
  auto silent = SteadyClock::now() - last_heard_;
  if (silent >= std::chrono::milliseconds(ctx_.options.idle_timeout_ms)) {
    log_line(LogLevel::Debug, "closing a silent push connection");
    shut_socket();
    return;
  }
  if (!pinging_) {
    pinging_ = true;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->pinging_ = false; });
  }
  arm_ping_timer();
}

void WsSession::send(std::shared_ptr<const std::string> frame) {
  net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    if (self->finished_) return;
    self->queued_bytes_ += frame->size();
    self->queue_.push_back(std::move(frame));
    if (self->queued_bytes_ > kMaxQueuedBytes) {
      log_line(LogLevel::Warn, "dropping a push connection that does not keep up");
      self->shut_socket();
      return;
    }
    self->write_next();
  });
}

void WsSession::write_next() {
  if (!open_ || writing_ || queue_.empty()) return;
  writing_ = true;
  const auto& frame = queue_.front();
  ws_.async_write(net::buffer(*frame), [self = shared_from_this()](beast::error_code ec,
                                                                  std::size_t) {
    self->on_write(ec);
  });
}

void WsSession::on_write(beast::error_code ec) {
  writing_ = false;
  if (ec) return shut_socket();
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  write_next();
}

void WsSession::close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->shut_socket(); });
}

void WsSession::shut_socket() {
  open_ = false;
  ping_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// The read loop has ended: the connection is gone.
void WsSession::finish() {
  if (finished_) return;
  finished_ = true;
  shut_socket();
  queue_.clear();
  queued_bytes_ = 0;
  ctx_.hub.remove(this);
  try {
    ctx_.storage.record_seen(admission_.user_id, now_ms());
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, std::string("presence not recorded: ") + e.what());
  }
}

}  // namespace qn::relay
