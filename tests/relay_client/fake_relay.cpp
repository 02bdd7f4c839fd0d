/*
 * Plays a relay on a loopback port for client tests, answering HTTP requests and websocket
 * upgrades from what the test has set. One thread accepts connections and starts a worker for
 * each; a worker records the request, may hold it, and then looks up its answer. Settings, records
 * and the stop flag are shared under one mutex, and one condition variable wakes both held workers
 * and waiting tests. The destructor first sets the flag and shuts the sockets down, then joins the
 * threads.
 */
#include "fake_relay.h"

#include <sys/socket.h>

#include <deque>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qn::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace

// Reached by the accept thread and the workers through a plain pointer, so it must outlive them;
// ~FakeRelay joins them all before it is freed. ioc is declared first and so destroyed last, after
// the acceptor and the sockets that use it.
struct FakeRelay::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which host() reads back, so several relays can run
  // side by side.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::string>> answers;
  // The bodies still to be given out for a path, in order; the last one stays and is repeated.
  std::map<std::string, std::deque<std::string>> sequences;
  std::vector<Frame> frames;
  bool close_after = true;
  std::vector<Request> requests;
  std::vector<std::string> ws_targets;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  bool stopping = false;
  std::map<std::string, int> holds;  // path -> requests still to hold
  bool released = false;
  std::size_t holding = 0;

  // Runs on the connection's worker thread.
  void hold_if_asked(const std::string& path) {
    // Each hold is spent by one request. With two calls of hold_next() for a path, its next two
    // requests wait and the third passes.
    std::unique_lock lock(mu);
    auto it = holds.find(path);
    if (it == holds.end() || it->second == 0) return;
    --it->second;
    ++holding;
    cv.notify_all();
    // Bounded only so that a broken test ends.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released || stopping; });
    --holding;
  }

  // Runs before the request is held or answered, so a test can wait for a request to arrive while
  // its answer is still outstanding. An upgrade is listed in both vectors.
  void record(Request request, bool upgrade) {
    std::lock_guard lock(mu);
    if (upgrade) ws_targets.push_back(request.target);
    requests.push_back(std::move(request));
    cv.notify_all();
  }

  std::pair<int, std::string> answer_for(const std::string& path) {
    std::lock_guard lock(mu);
    // A sequence wins over a fixed answer for the same path. With bodies A and B the requests get
    // A, B, B and so on, always with status 200; an empty sequence falls through to the fixed
    // answer.
    if (auto seq = sequences.find(path); seq != sequences.end() && !seq->second.empty()) {
      std::string body = seq->second.front();
      if (seq->second.size() > 1) seq->second.pop_front();
      return {200, body};
    }
    if (auto it = answers.find(path); it != answers.end()) return it->second;
    return {404, R"({"error":"not found"})"};
  }

  void serve_websocket(tcp::socket& socket, const http::request<http::string_body>& req) {
    std::vector<Frame> script;
    bool close;
    {
      // The script is copied so that the lock is not kept during network writes; a later call of
      // websocket() affects just the connections that come after.
      std::lock_guard lock(mu);
      script = frames;
      close = close_after;
    }
    websocket::stream<tcp::socket&> ws(socket);
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    for (const Frame& frame : script) {
      ws.text(frame.text);
      ws.write(asio::buffer(frame.data), ec);
      if (ec) return;
    }
    if (close) ws.close(websocket::close_code::normal, ec);
    // Reading until an error keeps the connection open, when no close was asked for, until the
    // client leaves or the destructor shuts the socket down.
    beast::flat_buffer buffer;
    while (!ec) ws.read(buffer, ec);
  }

  // Serves one connection, with several requests in turn if the client keeps it alive. The buffer
  // lives outside the loop because a read may already take in bytes of the next request.
  void serve(const std::shared_ptr<tcp::socket>& socket) {
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(*socket, buffer, req, ec);
      if (ec) return;
      std::string target(req.target());
      bool upgrade = websocket::is_upgrade(req);
      record(Request{std::string(req.method_string()), target, req.body()}, upgrade);
      if (upgrade) {
        serve_websocket(*socket, req);
        return;
      }
      // The query is cut off, so holds and answers are set by bare path. Holding comes before the
      // lookup: an answer set while the request is held is the one it gets.
      hold_if_asked(target.substr(0, target.find('?')));
      auto [status, body] = answer_for(target.substr(0, target.find('?')));
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(ioc);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // Checking the flag and listing the socket happen under one lock. A connection is therefore
      // either listed before the destructor shuts the sockets down, or dropped here without a
      // worker.
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(socket); });
    }
  }
};

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeRelay::~FakeRelay() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Plain shutdown(2) wakes the threads blocked in accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  // The accept thread is joined first, since it is the one that adds workers; after that the list
  // no longer changes. The lock is already given up, because workers need it to finish.
  impl_->accept_thread.join();
  for (auto& worker : impl_->workers) worker.join();
}

std::string FakeRelay::host() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeRelay::answer(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = {status, body};
}

void FakeRelay::answer_sequence(const std::string& path, std::vector<std::string> bodies) {
  std::lock_guard lock(impl_->mu);
  impl_->sequences[path] = std::deque<std::string>(bodies.begin(), bodies.end());
}

// Takes back an earlier release, so that the new hold really waits.
void FakeRelay::hold_next(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->holds[path] += 1;
  impl_->released = false;
}

// Frees held requests on all paths at once. The flag stays set until the next hold_next(), so a
// hold not yet spent lets its request straight through.
void FakeRelay::release_held() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::size_t FakeRelay::holding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

void FakeRelay::websocket(std::vector<Frame> frames, bool close_after) {
  std::lock_guard lock(impl_->mu);
  impl_->frames = std::move(frames);
  impl_->close_after = close_after;
}

std::vector<FakeRelay::Request> FakeRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeRelay::websocket_targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_targets;
}

// Matches the start of the whole target, query included: "/messages/" counts "/messages/ab?x=1".
// Upgrade requests are counted as well.
std::size_t FakeRelay::count(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const Request& r : impl_->requests) {
    if (r.method == method && r.target.rfind(path_prefix, 0) == 0) ++n;
  }
  return n;
}

// done runs without the lock because it usually calls requests(), count() or holding(), which take
// the same mutex and would otherwise deadlock. It is tried again at each notification and once
// more when the limit is reached.
bool FakeRelay::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    lock.unlock();
    bool ok = done();
    lock.lock();
    return ok;
  });
}

}  // namespace qn::test
