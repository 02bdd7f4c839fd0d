#include "net/ws_session.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "api/commit_burst.h"
#include "api/push_requests.h"
#include "common/log.h"
#include "net/http_session.h"

namespace qn::relay {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using SteadyClock = std::chrono::steady_clock;

// An unsigned connection can only be refused what it asks; a signed one may
// post envelopes up to the body limit of POST /send. A frame somewhat past that
// is still answered (413, as over HTTP); one far past it ends the connection.
constexpr std::size_t kMaxIncomingUnsigned = 64 * 1024;
constexpr std::size_t kMaxIncomingSigned =
    2 * (kMaxRequestBody + kPostMembersSize + kMaxRequestIdJson);
// Requests of one connection waiting for their answers: past this, its next
// frame is read only once an answer has gone out (what a request holds until
// its commit stays bounded per connection).
constexpr std::size_t kMaxRequestsInFlight = 256;
// A client that cannot keep up is dropped; its messages stay held for its next
// connection. Held messages never come near this (the push window bounds them);
// it is reached only by receipts and live pushes to an unauthenticated connection.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Held messages read from storage at once: enough to fill a window in a few reads,
// few enough that the read stays short and small.
constexpr std::size_t kReadBatch = 16;
// Live messages an unauthenticated connection may have waiting to be read.
constexpr std::size_t kMaxLiveWaiting = 4096;

}  // namespace

WsSession::WsSession(net::ip::tcp::socket&& socket, RelayContext& ctx, WsAdmission admission,
                     std::shared_ptr<void> slot)
    : ws_(std::move(socket)),
      ctx_(ctx),
      admission_(std::move(admission)),
      slot_(std::move(slot)),
      ping_timer_(ws_.get_executor()),
      expiry_timer_(ws_.get_executor()),
      window_(ctx.options.push_window_messages, ctx.options.push_window_bytes,
              std::chrono::milliseconds(ctx.options.unacked_timeout_ms)) {}

void WsSession::start(beast::http::request<beast::http::string_body> request,
                      SteadyClock::time_point received) {
  // The WebSocket layer keeps its own time limits; the pings below cover idleness.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  const bool signed_in = admission_.authenticated;
  const bool offer = signed_in && !ctx_.options.no_push_requests;
  ws_.set_option(websocket::stream_base::decorator([offer](websocket::response_type& res) {
    res.set(beast::http::field::server, "quillnest-relay");
    if (offer) {
      res.set(beast::string_view(kRequestsOfferHeader.data(), kRequestsOfferHeader.size()),
              beast::string_view(kRequestsOffered.data(), kRequestsOffered.size()));
    }
  }));
  ws_.read_message_max(signed_in ? kMaxIncomingSigned : kMaxIncomingUnsigned);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    last_heard_ = SteadyClock::now();
  });
  // Counted as connected (presence) before the handshake answer goes out. New
  // messages arriving meanwhile are left in storage: the window starts behind and
  // reads them with the rest once the connection is open.
  ctx_.hub.add(shared_from_this());
  ctx_.online.changed(admission_.user_id);
  // The handshake is answered once the connection is on record: a client that
  // saw its connection open, then opened another, finds the newer one's
  // platform and version in presence, not whichever record was written last.
  auto self = shared_from_this();
  auto accept = [self, request = std::make_shared<const decltype(request)>(std::move(request)),
                 received] {
    self->ws_.async_accept(*request, [self, received](beast::error_code ec) {
      self->on_accept(ec, received);
    });
  };
  const bool recording = run_storage_task(
      ctx_, [&storage = ctx_.storage, a = admission_, when = now_ms(), ex = ws_.get_executor(),
             accept] {
        try {
          storage.record_connect(a.user_id, a.platform, a.version, when);
        } catch (const std::exception& e) {
          log_line(LogLevel::Error, std::string("presence not recorded: ") + e.what());
        }
        net::post(ex, accept);
      });
  if (!recording) {
    // As a refused upgrade would: the handshake below fails, finish() lets the
    // connection go, and the client comes back later.
    log_line(LogLevel::Warn, "push connection refused: the relay is busy");
    shut_socket();
    accept();
  }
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
  refill();
}

void WsSession::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_read(ec);
  });
}

void WsSession::on_read(beast::error_code ec) {
  if (ec) return finish();
  last_heard_ = SteadyClock::now();
  // Binary frames mean nothing here; they only show the client is alive.
  if (ws_.got_text()) handle_request();
  buffer_.consume(buffer_.size());
  if (requests_in_flight_ >= kMaxRequestsInFlight) {
    read_paused_ = true;  // resumed by the next answer
    return;
  }
  read_next();
}

void WsSession::handle_request() {
  const auto data = buffer_.cdata();
  const std::string_view frame(static_cast<const char*>(data.data()), data.size());
  ++requests_in_flight_;
  // The answer may come from the commit's thread: it comes back to this
  // connection's strand, in the order the answers are given.
  auto answer = [self = shared_from_this()](std::shared_ptr<const std::string> text) {
    net::post(self->ws_.get_executor(), [self, text = std::move(text)]() mutable {
      --self->requests_in_flight_;
      if (self->finished_) return;
      self->enqueue(std::move(text), 0);
      if (self->read_paused_) {
        self->read_paused_ = false;
        // No read is pending: a connection shut meanwhile ends here.
        if (self->open_) self->read_next();
        else self->finish();
      }
    });
  };
  // The frames read with this one (from this and other connections) share a commit.
  if (admission_.authenticated) {
    open_commit_burst(ctx_.commits, [ex = ws_.get_executor()](std::function<void()> end) {
      auto& ioc = static_cast<net::io_context&>(net::query(ex, net::execution::context));
      net::defer(ioc.get_executor(), std::move(end));
    });
  }
  PushRequester who{admission_.user_id, admission_.remote, admission_.authenticated};
  FollowCommitTrail follow(commit_trail_);  // this connection's changes keep their order
  handle_push_request(ctx_, who, frame, kMaxRequestBody, answer);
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
    self->enqueue(std::move(frame), 0);
  });
}

void WsSession::deliver(const HeldFrame& message) {
  net::post(ws_.get_executor(), [self = shared_from_this(), message] {
    if (self->finished_) return;
    // Held messages reach only a connection that proved whose it is; the
    // unauthenticated form (old clients) gets the live ones, as they come.
    if (!self->admission_.authenticated) return self->enqueue(message.text, 0);
    if (self->window_.offer_live(message.seq, message.text->size(), message.previous)) {
      self->enqueue(message.text, message.seq);
    } else {
      self->refill();  // a gap before it: storage has the rest (no-op while full)
    }
  });
}

void WsSession::acknowledged(std::int64_t seq) {
  net::post(ws_.get_executor(), [self = shared_from_this(), seq] {
    if (self->finished_ || !self->admission_.authenticated) return;
    self->window_.acknowledged(seq);
    self->refill();
  });
}

void WsSession::wake(std::int64_t seq) {
  net::post(ws_.get_executor(), [self = shared_from_this(), seq] {
    if (self->finished_) return;
    if (!self->admission_.authenticated) return self->push_live_from_storage(seq);
    if (seq != 0 && seq <= self->window_.cursor()) return;  // read already
    self->window_.fall_behind();
    self->refill();
  });
}

bool WsSession::read_held(std::function<std::vector<HeldMessage>()> read,
                          std::function<void(std::optional<std::vector<HeldMessage>>)> done) {
  return run_storage_task(ctx_, [self = shared_from_this(), read = std::move(read),
                                 done = std::move(done)]() mutable {
    std::optional<std::vector<HeldMessage>> rows;
    try {
      rows = read();
    } catch (const std::exception& e) {
      log_line(LogLevel::Error, std::string("held messages not read: ") + e.what());
    }
    net::post(self->ws_.get_executor(), [done = std::move(done), rows = std::move(rows)]() mutable {
      done(std::move(rows));
    });
  });
}

void WsSession::push_live_from_storage(std::int64_t seq) {
  if (seq <= 0 || !open_) return;
  if (live_waiting_.size() >= kMaxLiveWaiting) {
    log_line(LogLevel::Warn, "dropping a push connection that does not keep up");
    return shut_socket();
  }
  live_waiting_.push_back(seq);
  if (live_waiting_.size() == 1) read_next_live();
}

void WsSession::read_next_live() {
  const std::int64_t seq = live_waiting_.front();
  auto read = [&storage = ctx_.storage, user = admission_.user_id, seq,
               not_before = now_ms() - ctx_.options.message_ttl_ms] {
    return storage.held_after(user, seq - 1, not_before, 1);
  };
  auto done = [self = shared_from_this(), seq](std::optional<std::vector<HeldMessage>> rows) {
    if (self->finished_) return;
    if (rows && !rows->empty() && rows->front().seq == seq) {
      self->enqueue(std::make_shared<const std::string>(std::move(rows->front().delivered_json)),
                    0);
    }
    self->live_waiting_.pop_front();
    if (!self->live_waiting_.empty() && self->open_) self->read_next_live();
  };
  if (!read_held(std::move(read), std::move(done))) {
    log_line(LogLevel::Warn, "live message not read: the relay is busy");
    live_waiting_.clear();
    shut_socket();
  }
}

void WsSession::refill() {
  if (!admission_.authenticated || !open_) return;
  if (reading_) {
    // What the read under way returns may predate the news that called this.
    read_again_ = true;
    return;
  }
  if (!window_.behind() || !window_.has_room()) return;
  const std::size_t wanted = std::min(window_.free_places(), kReadBatch);
  auto read = [&storage = ctx_.storage, user = admission_.user_id, after = window_.cursor(),
               not_before = now_ms() - ctx_.options.message_ttl_ms, wanted] {
    return storage.held_after(user, after, not_before, wanted);
  };
  auto done = [self = shared_from_this(), wanted](std::optional<std::vector<HeldMessage>> rows) {
    self->on_held(std::move(rows), wanted);
  };
  reading_ = true;
  if (!read_held(std::move(read), std::move(done))) {
    // The messages stay held; the client gets them on its next connection.
    reading_ = false;
    log_line(LogLevel::Warn, "held messages not read: the relay is busy");
    shut_socket();
  }
}

void WsSession::on_held(std::optional<std::vector<HeldMessage>> rows, std::size_t wanted) {
  reading_ = false;
  const bool again = std::exchange(read_again_, false);
  if (finished_ || !open_) return;
  // A failed read: the messages stay held for the client's next connection.
  if (!rows) return shut_socket();
  // Nothing else moves the cursor while the window is behind: the rows follow it.
  std::size_t taken = 0;
  for (auto& row : *rows) {
    auto text = std::make_shared<const std::string>(std::move(row.delivered_json));
    if (!window_.offer_held(row.seq, text->size())) break;
    enqueue(std::move(text), row.seq);
    ++taken;
  }
  if (taken < rows->size()) return;  // the window filled up first
  if (rows->size() < wanted && !again) window_.caught_up();
  refill();  // the next batch, or the read asked for meanwhile
}

void WsSession::enqueue(std::shared_ptr<const std::string> frame, std::int64_t seq) {
  queued_bytes_ += frame->size();
  queue_.push_back(Queued{std::move(frame), seq});
  if (queued_bytes_ > kMaxQueuedBytes) {
    log_line(LogLevel::Warn, "dropping a push connection that does not keep up");
    shut_socket();
    return;
  }
  write_next();
}

void WsSession::write_next() {
  if (!open_ || writing_ || queue_.empty()) return;
  // Frames queued behind this one go out in one system call and as few
  // segments as the kernel can make (each segment it sends to a local peer
  // wakes that peer): held back while the queue drains, let go once it is
  // empty. The WebSocket layer writes every frame itself (it also answers the
  // client's control frames on the same socket), so the frames are gathered
  // below it (gather_stream.h), not around it.
  ws_.next_layer().set_cork(true);
  writing_ = true;
  const auto& frame = queue_.front().frame;
  ws_.async_write(net::buffer(*frame), [self = shared_from_this()](beast::error_code ec,
                                                                  std::size_t) {
    self->on_write(ec);
  });
}

void WsSession::on_write(beast::error_code ec) {
  writing_ = false;
  if (ec) return shut_socket();
  const Queued done = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= done.frame->size();
  if (done.seq != 0) {
    // The acknowledgement time runs from now: a message still waiting in the
    // queue (a slow reader) keeps its place in the window.
    const auto now = SteadyClock::now();
    window_.written(done.seq, now);
    arm_expiry(now + std::chrono::milliseconds(ctx_.options.unacked_timeout_ms));
  }
  if (queue_.empty()) uncork_soon();
  write_next();
}

void WsSession::uncork_soon() {
  if (uncork_posted_) return;
  uncork_posted_ = true;
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->uncork_posted_ = false;
    // A frame queued meanwhile is being written: its own end lets the batch go.
    if (!self->writing_) self->ws_.next_layer().set_cork(false);
  });
}

void WsSession::arm_expiry(SteadyClock::time_point when) {
  if (expiry_armed_ && *expiry_armed_ <= when) return;
  expiry_armed_ = when;
  expiry_timer_.expires_at(when);
  expiry_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->on_expiry(ec);
  });
}

void WsSession::on_expiry(beast::error_code ec) {
  if (ec || !open_) return;  // cancelled: re-armed earlier, or closing
  expiry_armed_.reset();
  auto next = window_.expire(SteadyClock::now());
  if (next) arm_expiry(*next);
  refill();
}

void WsSession::close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->shut_socket(); });
}

void WsSession::shut_socket() {
  open_ = false;
  ping_timer_.cancel();
  expiry_timer_.cancel();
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
  ctx_.online.changed(admission_.user_id);
  const bool recording =
      run_storage_task(ctx_, [&storage = ctx_.storage, user = admission_.user_id, when = now_ms()] {
        try {
          storage.record_seen(user, when);
        } catch (const std::exception& e) {
          log_line(LogLevel::Error, std::string("presence not recorded: ") + e.what());
        }
      });
  if (!recording) log_line(LogLevel::Warn, "presence not recorded: the relay is busy");
}

}  // namespace qn::relay
