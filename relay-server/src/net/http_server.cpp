#include "net/http_server.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "hub/challenge_store.h"
#include "net/http_session.h"
#include "store/storage.h"
#include "store/storage_tasks.h"

namespace qn::relay {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint resolve_listen(net::io_context& ioc, const Options& o) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(o.listen_host, ec);
  if (!ec) return {address, o.listen_port};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(o.listen_host, std::to_string(o.listen_port));
  return *results.begin();
}

BudgetLimits budget_limits(const Options& o) {
  return BudgetLimits{o.max_held_per_recipient,      o.max_held_bytes_per_recipient,
                      o.sender_share_percent,        o.stranger_share_percent,
                      o.max_held_bytes_per_address,  o.max_held_bytes};
}

void load_budget(HeldBudget& budget, Storage& storage) {
  budget.reload([&storage](const std::function<void(const HeldSize&)>& each) {
    storage.scan_held_sizes(each);
  });
}

// Drops held messages past their lifetime, once a minute (or sooner for short lifetimes).
class ExpirySweep {
 public:
  // `reload_budget`: other relays change the store too, so the accounts of
  // held bytes are read from it again at every sweep.
  ExpirySweep(net::io_context& ioc, RelayContext& ctx, bool reload_budget)
      : timer_(ioc), ctx_(ctx), reload_budget_(reload_budget) {}
  void start() { arm(); }
  void stop() { timer_.cancel(); }

 private:
  void arm() {
    auto every = std::min<std::int64_t>(ctx_.options.message_ttl_ms, 60'000);
    timer_.expires_after(std::chrono::milliseconds(every));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // The deletion and the reading of every held size take a while: on a
      // storage thread, not this io thread. The task needs nothing of this
      // object, which may be gone before it runs.
      const bool queued = run_storage_task(ctx_, [&ctx = ctx_, reload = reload_budget_] {
        sweep(ctx, reload);
      });
      if (!queued) log_line(LogLevel::Warn, "expiry sweep put off: the relay is busy");
      arm();
    });
  }

  static void sweep(RelayContext& ctx, bool reload_budget) {
    try {
      const std::int64_t cutoff = now_ms() - ctx.options.message_ttl_ms;
      auto n = ctx.storage.purge_expired(cutoff);
      if (n > 0) log_line(LogLevel::Info, "dropped " + std::to_string(n) + " expired message(s)");
      ctx.budget.expire(cutoff);
      if (reload_budget) load_budget(ctx.budget, ctx.storage);
    } catch (const std::exception& e) {
      log_line(LogLevel::Error, std::string("expiry sweep: ") + e.what());
    }
  }

  net::steady_timer timer_;
  RelayContext& ctx_;
  bool reload_budget_;
};

}  // namespace

HttpServer::HttpServer(net::io_context& ioc, RelayContext& ctx, const tcp::endpoint& endpoint)
    : ioc_(ioc),
      ctx_(ctx),
      strand_(net::make_strand(ioc)),
      acceptor_(strand_),
      limit_(ctx.options.max_connections),
      per_address_(ctx.options.trust_proxy ? 0 : ctx.options.max_connections_per_address),
      refusals_(64),
      backoff_timer_(strand_) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void HttpServer::start() {
  net::dispatch(strand_, [this] { accept_next(); });
}

void HttpServer::stop() {
  net::dispatch(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    backoff_timer_.cancel();
  });
}

void HttpServer::accept_next() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           on_accept(ec, std::move(socket));
                         });
}

void HttpServer::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // A connection that was reset before we took it is the client's business.
    if (ec == net::error::connection_aborted || ec == net::error::try_again) return accept_next();
    return back_off(ec);
  }
  if (backoff_.count() != 0) {
    log_line(LogLevel::Warn, "accepting connections again (" + std::to_string(limit_.open()) +
                                 " open)");
    backoff_ = std::chrono::milliseconds(0);
  }
  if (auto slot = take_places(socket)) {
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(std::move(socket), ctx_, std::move(slot))->run();
  }
  accept_next();
}

std::shared_ptr<void> HttpServer::take_places(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string address = ec ? std::string("unknown") : peer.address().to_string();
  auto from_address = per_address_.try_acquire(address);
  if (!from_address) {
    refuse_over_limit(socket, true);
    return nullptr;
  }
  auto slot = limit_.try_acquire();
  if (!slot) {
    refuse_over_limit(socket, false);
    return nullptr;
  }
  over_limit_logged_ = false;
  per_address_logged_ = false;
  return join_places(std::move(slot), std::move(from_address));
}

void HttpServer::back_off(const boost::system::error_code& ec) {
  if (backoff_.count() == 0) {
    // Logged once per episode: the connections already open are served
    // meanwhile, and new ones wait in the listen queue.
    log_line(LogLevel::Warn, "cannot accept connections: " + ec.message() + " (" +
                                 std::to_string(limit_.open()) +
                                 " open); waiting for connections to close");
    backoff_ = std::chrono::milliseconds(10);
  } else {
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
  }
  backoff_timer_.expires_after(backoff_);
  backoff_timer_.async_wait([this](boost::system::error_code wait_ec) {
    if (wait_ec || !acceptor_.is_open()) return;
    accept_next();
  });
}

namespace {

// A connection past --max-connections: a short answer, then the connection is
// closed once the client has had a moment to finish sending its request (closing
// with its request unread would reset the connection and could lose the answer).
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket&& socket, std::shared_ptr<void> slot, std::string_view answer)
      : stream_(std::move(socket)), slot_(std::move(slot)), answer_(answer) {}

  void start() {
    stream_.expires_after(std::chrono::seconds(1));
    net::async_write(stream_, net::buffer(answer_.data(), answer_.size()),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return;
                       self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                       self->drain();
                     });
  }

 private:
  void drain() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  boost::beast::tcp_stream stream_;
  std::shared_ptr<void> slot_;
  std::string_view answer_;  // one of the constants below
  char discard_[4096];
};

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";
constexpr std::string_view kTooManyFromAddress =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 50\r\nConnection: close\r\n\r\n"
    "{\"error\":\"too many connections from this address\"}";

}  // namespace

void HttpServer::refuse_over_limit(tcp::socket& socket, bool per_address) {
  if (per_address && !per_address_logged_) {
    log_line(LogLevel::Warn, "an address holds " +
                                 std::to_string(ctx_.options.max_connections_per_address) +
                                 " connections (--max-connections-per-address); refusing more "
                                 "from it");
    per_address_logged_ = true;
  } else if (!per_address && !over_limit_logged_) {
    log_line(LogLevel::Warn, "connection limit reached (" +
                                 std::to_string(ctx_.options.max_connections) +
                                 "); refusing new connections");
    over_limit_logged_ = true;
  }
  // Refusals take a little time each, so only a few run at once; past that a
  // flood of connections is just closed.
  if (auto slot = refusals_.try_acquire()) {
    std::make_shared<Refusal>(std::move(socket), std::move(slot),
                              per_address ? kTooManyFromAddress : kTooManyConnections)
        ->start();
    return;
  }
  boost::system::error_code ec;
  socket.close(ec);
}

int run_relay(const Options& options, Storage& storage, const MakeNodeParts& make_parts) {
  net::io_context ioc(static_cast<int>(options.threads));
  WsHub hub;
  NodeParts parts;
  if (make_parts) {
    parts = make_parts(hub);
  } else {
    parts.challenges =
        std::make_unique<ChallengeStore>(std::chrono::milliseconds(options.challenge_ttl_ms));
    parts.online = std::make_unique<LocalOnline>(hub);
    parts.fanout = std::make_unique<LocalFanout>(hub);
  }
  // Before the commits, whose last completions still use it.
  HeldBudget budget(budget_limits(options));
  try {
    load_budget(budget, storage);
  } catch (const StorageError& e) {
    log_line(LogLevel::Error, std::string("held messages not counted: ") + e.what());
  }
  // Declared after the io_context, the hub and the parts, so it is destroyed
  // (its queue committed and its completions handed over) while all still exist.
  // Completions run on one strand: batch after batch in commit order (with one
  // writer), which keeps held messages reaching the connections in numbering
  // order; with several, a message handed over out of order is read from
  // storage instead (see GroupCommit::Limits::writers).
  auto completions = net::make_strand(ioc);
  GroupCommit::Limits limits;
  // PostgreSQL commits side by side on connections of the pool (leaving half
  // of it to the reads); SQLite has one connection.
  if (is_postgres_url(options.db_path)) {
    limits.writers = static_cast<unsigned>(std::clamp<std::size_t>(options.db_pool_size / 2, 1, 4));
  }
  GroupCommit commits(storage, limits,
                      [&completions](std::function<void()> batch) {
                        net::post(completions, std::move(batch));
                      });
  RelayContext ctx{options, storage, hub, *parts.challenges, commits, *parts.online,
                   *parts.fanout, budget};
  // Requests that read or change storage run on these, with the pool's
  // connections the writers leave (SQLite serialises its calls anyway).
  // Declared after the context they use, so they finish first.
  const unsigned storage_threads =
      is_postgres_url(options.db_path)
          ? static_cast<unsigned>(std::max<std::size_t>(1, options.db_pool_size - limits.writers))
          : 2;
  StorageTasks storage_tasks(storage_threads, 1024);
  ctx.storage_tasks = &storage_tasks;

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
  ExpirySweep sweep(ioc, ctx, static_cast<bool>(make_parts));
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
  for (unsigned i = 1; i < options.threads; ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
  hub.clear();
  log_line(LogLevel::Info, "stopped");
  return 0;
}

}  // namespace qn::relay
