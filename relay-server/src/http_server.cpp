/*
 * Runs the relay from bind to shutdown. run_relay keeps the event loop, hub and challenge store on
 * its stack and lends them by reference, through RelayContext, to the sessions and the expiry
 * sweep. The calling thread and the workers all run the same loop, so handlers of different
 * connections can run at the same time. A signal closes the listener, the timer and the
 * connections, and then stops the loop, after which run_relay joins the workers and returns.
 */
#include "http_server.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <iostream>
#include <thread>
#include <vector>

#include "clock.h"
#include "http_session.h"
#include "log.h"

namespace qn::relay {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A literal IP address is used as it is; anything else is looked up as a name and the first result
// taken. A failed lookup throws, which run_relay catches together with bind errors.
tcp::endpoint resolve_listen(net::io_context& ioc, const Options& o) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(o.listen_host, ec);
  if (!ec) return {address, o.listen_port};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(o.listen_host, std::to_string(o.listen_port));
  return *results.begin();
}

// Drops held messages past their lifetime, once a minute (or sooner for short lifetimes).
class ExpirySweep {
 public:
  ExpirySweep(net::io_context& ioc, RelayContext& ctx) : timer_(ioc), ctx_(ctx) {}
  void start() { arm(); }
  void stop() { timer_.cancel(); }

 private:
  void arm() {
    // A lifetime of 10,000 ms sweeps every 10 seconds, a lifetime of a day every 60, so an expired
    // message can stay about one period longer.
    auto every = std::min<std::int64_t>(ctx_.options.message_ttl_ms, 60'000);
    timer_.expires_after(std::chrono::milliseconds(every));
    timer_.async_wait([this](boost::system::error_code ec) {
      // stop() cancels the wait, which arrives here as an error; returning without arming again
      // ends the cycle.
      if (ec) return;
      try {
        auto n = ctx_.storage.purge_expired(now_ms() - ctx_.options.message_ttl_ms);
        if (n > 0) log_line(LogLevel::Info, "dropped " + std::to_string(n) + " expired message(s)");
      } catch (const std::exception& e) {
        // An exception leaving the handler would come out of run() and end its thread, so a
        // storage error is logged and the next sweep tries again.
        log_line(LogLevel::Error, std::string("expiry sweep: ") + e.what());
      }
      arm();
    });
  }

  net::steady_timer timer_;
  RelayContext& ctx_;
};

}  // namespace

// Each step throws system_error on failure, so a constructed server is already listening, though
// nothing is accepted before start().
HttpServer::HttpServer(net::io_context& ioc, RelayContext& ctx, const tcp::endpoint& endpoint)
    : ioc_(ioc), ctx_(ctx), acceptor_(ioc) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void HttpServer::start() { accept_next(); }

void HttpServer::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void HttpServer::accept_next() {
  // Each connection gets its own strand, so handlers bound to it never overlap although several
  // threads run the loop.
  acceptor_.async_accept(net::make_strand(ioc_), [this](boost::system::error_code ec,
                                                        tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpSession>(std::move(socket), ctx_)->run();
    }
    // Other accept errors lose only that connection; without this call the relay would accept no
    // more.
    accept_next();
  });
}

int run_relay(const Options& options, Storage& storage) {
  net::io_context ioc(static_cast<int>(options.threads));
  WsHub hub;
  ChallengeStore challenges(std::chrono::milliseconds(options.challenge_ttl_ms));
  RelayContext ctx{options, storage, hub, challenges};

  std::unique_ptr<HttpServer> server;
  try {
    server = std::make_unique<HttpServer>(ioc, ctx, resolve_listen(ioc, options));
  } catch (const boost::system::system_error& e) {
    std::cerr << "quillnest-relay: cannot listen on " << options.listen_host << ":"
              << options.listen_port << ": " << e.code().message() << "\n";
    return 1;
  }
  auto ep = server->local_endpoint();
  log_line(LogLevel::Info, "listening on " + ep.address().to_string() + ":" +
                               std::to_string(ep.port()));
  server->start();
  ExpirySweep sweep(ioc, ctx);
  sweep.start();

  net::steady_timer grace(ioc);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    log_line(LogLevel::Info, "stopping");
    server->stop();
    sweep.stop();
    hub.close_all();
    // Give the closes a moment to go out; handlers already running finish
    // before run() returns, so no transaction is cut short.
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](boost::system::error_code) { ioc.stop(); });
  });

  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread runs the loop too: 4 threads means 3 workers.
  for (unsigned i = 1; i < options.threads; ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
  // Only after the joins, when no handler can still be using the hub.
  hub.clear();
  log_line(LogLevel::Info, "stopped");
  return 0;
}

}  // namespace qn::relay
