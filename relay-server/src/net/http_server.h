// The listening socket, the worker threads and the orderly stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "api/relay_context.h"
#include "hub/node_parts.h"
#include "net/address_limit.h"
#include "net/connection_limit.h"

namespace qn::relay {

class HttpServer {
 public:
  // Binds and listens at once; throws boost::system::system_error when it cannot.
  HttpServer(boost::asio::io_context& ioc, RelayContext& ctx,
             const boost::asio::ip::tcp::endpoint& endpoint);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  // Accepts connections on the io_context until stop().
  void start();
  void stop();

 private:
  void accept_next();
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void back_off(const boost::system::error_code& ec);
  void refuse_over_limit(boost::asio::ip::tcp::socket& socket, bool per_address);
  // The connection's places under both limits; empty (and the socket refused)
  // when either is full.
  std::shared_ptr<void> take_places(boost::asio::ip::tcp::socket& socket);

  boost::asio::io_context& ioc_;
  RelayContext& ctx_;
  // The acceptor, its back-off timer and their handlers live on one strand:
  // the stop comes from the signal handler on another worker, and closing the
  // acceptor while an accept is being started on it is a data race.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionLimit limit_;
  // By the connecting address; behind a trusted proxy every connection comes
  // from the proxy, which then bounds its clients itself.
  AddressLimit per_address_;
  ConnectionLimit refusals_;
  // Out of file descriptors (or kernel memory): accepting again at once would
  // fail again at once, so the loop waits, longer each time up to a second.
  boost::asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  bool over_limit_logged_ = false;
  bool per_address_logged_ = false;
};

// Runs the relay until SIGINT or SIGTERM: `threads` workers, the expiry sweep,
// then stops accepting, closes every connection and lets the running handlers
// (and with them any open transaction) finish. Returns the exit status.
// Without `make_parts`, the relay is a single one.
int run_relay(const Options& options, Storage& storage, const MakeNodeParts& make_parts = {});

}  // namespace qn::relay
