/*
 * Answers HTTP and WebSocket requests as the handler scripts them, with blocking Asio and Beast
 * calls. One thread accepts, and each connection gets a worker that reads, records, calls the
 * handler and writes, looping while both sides keep the connection alive. The mutex guards the
 * request log, the socket and worker lists and the stopping flag; the condition variable announces
 * new requests and the end. The destructor sets the flag, shuts the sockets down to wake blocked
 * calls, then joins the acceptor before the workers.
 */
#include "scripted_http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdint>
#include <limits>

namespace qn::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Stops short of the blank line so that callers can add headers: status() appends "Connection:
// close", kept_alive() only the blank line, since HTTP/1.1 connections persist by default.
std::string status_head(int code, const std::string& content_type, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n" +
         "Content-Type: " + content_type + "\r\n" + "Content-Length: " + std::to_string(length) +
         "\r\n";
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

bool ReceivedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

Reply Reply::status(int code, const std::string& body, const std::string& content_type) {
  return Reply{status_head(code, content_type, body.size()) + "Connection: close\r\n\r\n" + body};
}

Reply Reply::kept_alive(int code, const std::string& body) {
  Reply r{status_head(code, "application/json", body.size()) + "\r\n" + body};
  r.keep_alive = true;
  return r;
}

Reply Reply::redirect(const std::string& location) {
  return Reply{"HTTP/1.1 302 Found\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}

Reply Reply::trickling(std::chrono::milliseconds interval, bool headers_at_once) {
  Reply r = status(200, std::string(100'000, 'a'));
  r.trickle = interval;
  // The 4 skips the "\r\n\r\n" itself, so the first trickled byte is the first byte of the body.
  r.trickle_from = headers_at_once ? r.raw.find("\r\n\r\n") + 4 : 0;
  return r;
}

Reply Reply::websocket(std::vector<Frame> frames, bool close_after) {
  Reply r;
  r.frames = std::move(frames);
  r.close_after = close_after;
  return r;
}

struct ScriptedHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  // Shared with the workers, so the destructor can shut down a socket that a worker is blocked on.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  // Sleeps `interval` unless the server is being destroyed; false then.
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mu);
    // wait_for() returns the predicate's value, so a full interval gives true and a shutdown
    // false. The predicate also keeps record()'s notifications from cutting the pause short.
    return !cv.wait_for(lock, interval, [&] { return stopping; });
  }

  void record(const ReceivedRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    cv.notify_all();
  }

  void close(tcp::socket& socket) {
    // The destructor holds the same lock while it shuts sockets down, so it cannot act on a
    // descriptor number that is being closed here.
    std::lock_guard lock(mu);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  static void serve_websocket(tcp::socket& socket, const http::request<http::string_body>& req,
                              const Reply& reply) {
    websocket::stream<tcp::socket&> ws(socket);
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    for (const Frame& frame : *reply.frames) {
      ws.text(frame.text);
      ws.write(asio::buffer(frame.data), ec);
      if (ec) return;
    }
    if (reply.close_after) ws.close(websocket::close_code::normal, ec);
    // Beast reports the client's close as an error from read(), so this loop lasts until the
    // client leaves or the destructor shuts the socket down.
    beast::flat_buffer buffer;
    while (!ec) ws.read(buffer, ec);
  }

  // Writes the reply; false when the client went away or the server is ending.
  bool write(tcp::socket& socket, const Reply& reply) {
    beast::error_code ec;
    // Without a trickle the whole of `raw` goes at once and the loop below has nothing left to
    // send.
    const std::size_t at_once = reply.trickle.count() > 0 ? reply.trickle_from : reply.raw.size();
    asio::write(socket, asio::buffer(reply.raw.data(), at_once), ec);
    for (std::size_t i = at_once; i < reply.raw.size() && !ec; ++i) {
      if (!pause(reply.trickle)) return false;
      asio::write(socket, asio::buffer(reply.raw.data() + i, 1), ec);
    }
    return !ec;
  }

  void serve(const std::shared_ptr<tcp::socket>& socket, const Handler& handler) {
    // Lives across requests, because a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    while (true) {
      // A Beast parser handles one message only, so each request needs a fresh one.
      http::request_parser<http::string_body> parser;
      // Raises the header limit to 1,048,576 bytes; the next line lifts the body limit, so Beast's
      // defaults do not reject large requests.
      parser.header_limit(1U << 20);
      parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
      beast::error_code ec;
      http::read(*socket, buffer, parser, ec);
      if (ec) return close(*socket);
      const http::request<http::string_body>& req = parser.get();

      ReceivedRequest r{std::string(req.method_string()),
                        std::string(req.target()),
                        {},
                        req.body(),
                        websocket::is_upgrade(req)};
      for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
      // Logged before the handler is asked, so wait_until() can see a request whose reply is late
      // or never comes.
      record(r);

      const Reply reply = handler(r);
      if (reply.frames && r.upgrade) return serve_websocket(*socket, req, reply);
      if (reply.hang) {
        // Left open and silent until the server ends.
        std::unique_lock lock(mu);
        // Waiting releases the mutex, so other connections are still served meanwhile.
        cv.wait(lock, [&] { return stopping; });
        return;
      }
      if (!write(*socket, reply) || !reply.keep_alive || !req.keep_alive()) return close(*socket);
    }
  }

  void accept_loop(const Handler& handler) {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(ioc);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // Held from the check to the new worker: either this thread sees `stopping`, or the
      // destructor finds the socket in the list and shuts it down. No worker can slip in between
      // and block the join.
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      sockets.push_back(socket);
      workers.emplace_back([this, socket, &handler] { serve(socket, handler); });
    }
  }
};

ScriptedHttpServer::ScriptedHttpServer(Handler handler)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(handler_); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    // The lock must be released before the joins, because workers need the mutex to finish.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Plain shutdown(2) wakes the threads blocked in accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : impl_->sockets) {
      if (socket->is_open()) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
  }
  // Only the accept thread adds workers, so once it is joined the list can be walked without the
  // lock.
  impl_->accept_thread.join();
  for (auto& worker : impl_->workers) worker.join();
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool ScriptedHttpServer::wait_until(const std::function<bool()>& done,
                                    std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `done` runs without the lock, so it may call requests(), which takes it.
  while (!done()) {
    std::unique_lock lock(impl_->mu);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 20 ms cap covers conditions that change without a notification, or just before the wait
    // begins.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qn::test
