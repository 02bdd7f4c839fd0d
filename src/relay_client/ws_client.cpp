/*
 * Turns Boost.Beast's asynchronous WebSocket operations into blocking calls. connect() parses the
 * address, resolves it and brings up the TCP, optional TLS and WebSocket layers of one of two
 * streams; the read calls then share one pending read, its buffer and its result flags. Handlers
 * run only while the driving thread is inside connect() or a read call, so that state needs no
 * lock. abort() and send_text() reach it by posting to the io_context, and the atomic abort flag
 * is the one value set directly from another thread.
 */
#include "relay_client/ws_client.h"

#include <atomic>
#include <deque>
#include <functional>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_client/relay_http.h"
#include "relay_client/system_trust.h"
#include "relay_client/transport_hint.h"

namespace qn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The host goes to the resolver and the certificate check, which want no brackets; host_header
// keeps them, and a written port, for the Host field of the upgrade.
struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets for IPv6 literals
  std::string port;
  std::string host_header;  // the authority exactly as written
  std::string target;       // path and query, at least "/"
};

std::optional<WsUrl> parse_ws_url(const std::string& url) {
  WsUrl out;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  out.target = end == std::string::npos ? "/" : rest.substr(end);
  if (out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  if (authority.empty()) return std::nullopt;
  out.host_header = authority;

  std::string port;
  // Brackets keep an IPv6 literal's own colons apart from the port's: in "[v6]:8443" close is 3,
  // the host is "v6" and the port starts at index 5.
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = port.empty() ? (out.tls ? "443" : "80") : port;
  return out;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

WsClient::Frame not_connected() {
  WsClient::Frame frame;
  frame.error = "not connected";
  return frame;
}

// What a read that failed with `ec` tells the caller.
WsClient::Frame frame_of(error_code ec) {
  WsClient::Frame frame;
  // This code means a WebSocket close took place; the codes of the next branch mean the stream
  // ended without one.
  if (ec == websocket::error::closed) {
    frame.event = WsClient::Event::Close;
  } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
             ec == ssl::error::stream_truncated) {
    frame.event = WsClient::Event::EndOfStream;
  } else {
    frame.event = WsClient::Event::Error;
    frame.error = ec.message();
  }
  return frame;
}

}  // namespace

struct WsClient::Impl {
  // Declared first so that it is destroyed last, as the resolver and the streams are bound to it.
  // Handlers still queued then are destroyed without being called.
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
  std::atomic<bool> aborted{false};
  // A data read that was started and may not have completed yet: it outlives
  // a read_if_waiting() that found nothing, so the bytes it took stay its own.
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  // The upgrade's answer, for the fields the relay offers things in.
  websocket::response_type upgrade;
  // Text messages queued by send_text(), the first being written; touched
  // only by handlers the driving thread runs.
  std::deque<std::pair<std::string, std::function<void(bool)>>> outgoing;

  using Done = std::function<void(error_code)>;

  // Starts one asynchronous operation and drives the io_context on this thread
  // until it completes; a concurrent abort() is delivered through the same
  // io_context, so it interrupts the wait.
  error_code run(const std::function<void(Done)>& start) {
    // Catches an abort() that came between two operations, when its shut() may already have run.
    if (aborted) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    start([&](error_code ec) {
      result = ec;
      done = true;
    });
    // A context that ran out of work stays stopped until restarted, and run_one() would return 0
    // at once.
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) return asio::error::operation_aborted;
    }
    return result;
  }

  // Does nothing while an earlier read is pending: clearing the buffer then would drop bytes that
  // have already arrived. Before a new read the buffer must be emptied, since async_read appends
  // to it.
  void start_read() {
    if (reading) return;
    buffer.clear();
    reading = true;
    read_done = false;
    auto handler = [this](error_code e, std::size_t) {
      read_ec = e;
      read_done = true;
    };
    if (plain) {
      plain->async_read(buffer, handler);
    } else {
      tls->async_read(buffer, handler);
    }
  }

  WsClient::Frame finish_read(error_code ec) {
    reading = false;
    if (ec) return frame_of(ec);
    WsClient::Frame frame;
    const bool text = plain ? plain->got_text() : tls->got_text();
    frame.event = text ? WsClient::Event::Text : WsClient::Event::Binary;
    frame.data = beast::buffers_to_string(buffer.data());
    return frame;
  }

  // Runs on the driving thread: writes the first queued message, then the
  // next once it is out. Beast allows one write at a time beside the read.
  void write_next() {
    if (outgoing.empty()) return;
    auto handler = [this](error_code e, std::size_t) {
      // The callback is moved out before the pop destroys its entry, and called after it, so the
      // queue is already in order when the caller's code runs.
      auto done = std::move(outgoing.front().second);
      outgoing.pop_front();
      if (done) done(!e);
      if (e) {
        // The stream is broken: nothing behind it can go out.
        while (!outgoing.empty()) {
          auto next = std::move(outgoing.front().second);
          outgoing.pop_front();
          if (next) next(false);
        }
        return;
      }
      write_next();
    };
    // The write gets only a view of the text, so the entry must stay in the queue until the
    // handler pops it. Adding messages at the back does not move a deque's elements.
    const std::string& text = outgoing.front().first;
    if (plain) {
      plain->text(true);
      plain->async_write(asio::buffer(text), handler);
    } else {
      tls->text(true);
      tls->async_write(asio::buffer(text), handler);
    }
  }

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
  }

  // Runs on the driving thread, inside run().
  void shut() {
    // This ends a resolve, when no stream exists yet. Closing the socket below makes a pending
    // connect, handshake, read or write complete with an error, which wakes the waiting loop.
    resolver.cancel();
    if (plain || tls) {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().socket().close(ignored);
    }
  }

  // Brings the layers up from the bottom, each through run(), so abort() can interrupt any step
  // and a failed step keeps the later ones from starting. Returns the error text, or nothing on
  // success.
  template <class Ws>
  std::optional<std::string> handshake(Ws& ws, const WsUrl& url,
                                       const tcp::resolver::results_type& endpoints) {
    error_code ec = run([&](Done done) {
      beast::get_lowest_layer(ws).async_connect(
          endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return ec.message();
    // Decided at compile time, because the plain stream's next layer has no async_handshake.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ec = run([&](Done done) {
        ws.next_layer().async_handshake(ssl::stream_base::client,
                                        [done](error_code e) { done(e); });
      });
      if (ec) return ec.message();
    }
    // Set before the upgrade, because the suggested settings include a time limit for that
    // handshake.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ec = run([&](Done done) {
      ws.async_handshake(upgrade, url.host_header, url.target,
                         [done](error_code e) { done(e); });
    });
    if (ec) return ec.message();
    return std::nullopt;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

void WsClient::abort() {
  // The flag goes up before the post: an operation started later stops at its own check, and one
  // already waiting is ended by shut(). The socket is left to the driving thread, as the streams
  // may not be used from two threads at once.
  impl_->aborted = true;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] { impl->shut(); });
}

std::optional<std::string> WsClient::connect(const std::string& url_text) {
  std::optional<WsUrl> url = parse_ws_url(url_text);
  if (!url) return "invalid WebSocket address: " + url_text;

  tcp::resolver::results_type endpoints;
  error_code ec = impl_->run([&](Impl::Done done) {
    impl_->resolver.async_resolve(
        url->host, url->port,
        [&endpoints, done](error_code e, tcp::resolver::results_type results) {
          endpoints = std::move(results);
          done(e);
        });
  });
  if (ec) return ec.message();

  if (!url->tls) {
    impl_->plain = std::make_unique<PlainWs>(impl_->ioc);
    return impl_->handshake(*impl_->plain, *url, endpoints);
  }

  impl_->tls_ctx.emplace(ssl::context::tls_client);
  ssl::context& ctx = *impl_->tls_ctx;
  if (std::string error = add_system_trust(ctx.native_handle()); !error.empty()) return error;
  // The same trust store as the relay's HTTP requests.
  if (std::optional<std::string> ca = tls_ca_file()) {
    ctx.load_verify_file(*ca, ec);
    if (ec) return ec.message();
  }
  ctx.set_verify_mode(ssl::verify_peer);
  impl_->tls = std::make_unique<TlsWs>(impl_->ioc, ctx);
  auto& tls_layer = impl_->tls->next_layer();
  // Peer verification alone checks the chain, and would accept a valid certificate issued for
  // another host. The callback ties it to this host and must be set before the handshake.
  tls_layer.set_verify_callback(ssl::host_name_verification(url->host));
  // The TLS server name extension carries DNS names only, so it is left out for an IP literal.
  if (!is_ip_literal(url->host) &&
      !SSL_set_tlsext_host_name(tls_layer.native_handle(), url->host.c_str())) {
    return "cannot set the TLS server name";
  }
  std::optional<std::string> failed = impl_->handshake(*impl_->tls, *url, endpoints);
  if (failed) return with_transport_hint(*failed, true);
  return std::nullopt;
}

// The lookup ignores case, and the first of several fields with the same name is returned.
std::string WsClient::upgrade_field(std::string_view name) const {
  const auto it = impl_->upgrade.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->upgrade.end()) return {};
  return std::string(it->value());
}

void WsClient::send_text(std::string text, std::function<void(bool written)> done) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, text = std::move(text), done = std::move(done)]() mutable {
    if (impl->aborted || (!impl->plain && !impl->tls)) {
      if (done) done(false);
      return;
    }
    impl->outgoing.emplace_back(std::move(text), std::move(done));
    // Only a message that finds the queue empty starts a write. One queued behind others is
    // started by the handler of the write before it, which keeps to one write at a time.
    if (impl->outgoing.size() == 1) impl->write_next();
  });
}

std::optional<WsClient::Frame> WsClient::read_until(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->plain && !impl_->tls) return not_connected();
  if (impl_->aborted) return frame_of(asio::error::operation_aborted);
  impl_->start_read();
  // A timer beside the read, so the loop runs only whole handlers (run_one),
  // as read() does: work posted by other threads is then run at once.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(impl_->ioc, deadline);
  // The flag is shared rather than captured by reference, because the handler of a cancelled wait
  // may run in a later call, after this one has returned.
  timer.async_wait([expired](error_code e) {
    if (!e) *expired = true;
  });
  impl_->ioc.restart();
  while (!impl_->read_done && !*expired) {
    if (impl_->ioc.run_one() == 0) return impl_->finish_read(asio::error::operation_aborted);
  }
  timer.cancel();
  // A read that completed wins even when the deadline has passed too.
  if (!impl_->read_done) return std::nullopt;
  return impl_->finish_read(impl_->read_ec);
}

WsClient::Frame WsClient::read() {
  if (!impl_->plain && !impl_->tls) return not_connected();
  if (impl_->aborted) return frame_of(asio::error::operation_aborted);
  impl_->start_read();
  impl_->ioc.restart();
  // A turn may run a queued write or a posted abort() instead of the read, so the loop goes by
  // read_done.
  while (!impl_->read_done) {
    if (impl_->ioc.run_one() == 0) return impl_->finish_read(asio::error::operation_aborted);
  }
  return impl_->finish_read(impl_->read_ec);
}

std::optional<WsClient::Frame> WsClient::read_if_waiting() {
  if (!impl_->plain && !impl_->tls) return not_connected();
  if (impl_->aborted) return frame_of(asio::error::operation_aborted);
  impl_->start_read();
  // Runs only what is ready now: a socket with nothing waiting leaves the
  // read pending.
  impl_->ioc.restart();
  impl_->ioc.poll();
  if (!impl_->read_done) return std::nullopt;
  return impl_->finish_read(impl_->read_ec);
}

}  // namespace qn
