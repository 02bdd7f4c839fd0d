// Starts quillnest-relay on loopback with a file database, connects authenticated
// push receivers, posts "Message" envelopes from sender threads over keep-alive
// HTTP connections, and has every receiver acknowledge what it gets. Prints the
// delivered-and-acknowledged rate, post-to-push latency, and the floor: the same
// posts to /bench/sink, which parses and answers without storing or pushing.
// Messages reach the receivers through the relay's push window and are removed by
// the acknowledgements; the run fails if any is left held. Then the same load runs
// against a Mosquitto broker when one is installed (broker_load.h), and both rows
// are printed with their ratios; the relay's CPU time is read from /proc.
//
//   bench_relay [--receivers N] [--senders N] [--ackers N] [--messages N]
//               [--body BYTES] [--relay-threads N] [--relay PATH] [--peer yes|no]
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "broker_load.h"
#include "load_figures.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

extern char** environ;

namespace {

struct Args {
  std::string relay_bin = QN_RELAY_BIN;
  int receivers = 200;
  int senders = 4;
  int ackers = 4;
  int messages = 40000;
  int body = 1024;
  int relay_threads = 2;
  bool peer = true;  // run the broker's load too, when it is installed
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  randombytes_buf(b.data(), b.size());
  return to_hex(b.data(), b.size());
}

unsigned short free_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A blocking keep-alive HTTP connection.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) : port_(port), stream_(ioc_) { connect(); }

  std::pair<unsigned, std::string> request(http::verb verb, const std::string& target,
                                           const std::string& body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  void connect() { stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_)); }

  unsigned short port_;
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

struct Identity {
  std::string x25519, id, ed25519;
  unsigned char ed_sk[crypto_sign_SECRETKEYBYTES];

  Identity() {
    x25519 = random_hex(32);
    id = x25519.substr(0, 16);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(pk, ed_sk);
    ed25519 = to_hex(pk, sizeof pk);
  }
};

class AckQueue {
 public:
  void push(std::string id) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(id));
    }
    cv_.notify_one();
  }
  // Empty string once closed and drained.
  std::string pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return {};
    std::string id = std::move(q_.front());
    q_.pop_front();
    return id;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

struct Shared {
  AckQueue acks;
  std::atomic<int> received{0};
  std::atomic<int> acked{0};
  std::atomic<int> failures{0};
};

// One push connection; reads on the receivers' io_context thread.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(net::io_context& ioc, Shared& shared) : ws_(ioc), shared_(shared) {}

  void connect(unsigned short port, const Identity& who, HttpClient& http) {
    auto [st, body] = http.request(http::verb::get, "/auth/challenge?user_id=" + who.id);
    if (st != 200) throw std::runtime_error("challenge refused");
    std::string challenge = json::parse(body).at("challenge");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(challenge.data()),
                         challenge.size(), who.ed_sk);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    std::string escaped;
    for (const char* c = b64; *c; ++c) {
      if (*c == '+') escaped += "%2B";
      else if (*c == '/') escaped += "%2F";
      else if (*c == '=') escaped += "%3D";
      else escaped += *c;
    }
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/ws?user_id=" + who.id + "&challenge=" + challenge +
                                   "&signature=" + escaped + "&platform=CLI_LINUX&version=bench");
  }

  void start() { read_next(); }
  std::vector<std::int64_t>& latencies() { return latencies_; }
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_message();
      self->read_next();
    });
  }

  void on_message() {
    const std::int64_t t = now_ns();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // Ids look like "b<sender>-<n>-<post time ns>".
    std::string id = member(text, "id");
    std::string sender = member(text, "sender_pk");
    if (id.empty() || sender.empty()) return;
    auto dash = id.rfind('-');
    latencies_.push_back(t - std::stoll(id.substr(dash + 1)));
    shared_.received.fetch_add(1);
    // Acknowledged as clients do: the message id and the sender's user id.
    shared_.acks.push("{\"message_id\":\"" + id + "\",\"receipt_type\":\"delivered\",\"sender_pk\":\"" +
                      sender.substr(0, 16) + "\"}");
  }

  // The text of a string member in the relay's compact JSON (no escapes in these values).
  static std::string member(const std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    auto end = text.find('"', start);
    if (end == std::string::npos) return {};
    return text.substr(start, end - start);
  }

  websocket::stream<beast::tcp_stream> ws_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::vector<std::int64_t> latencies_;
};

// The posted "Message" envelope, split around its id so each post only splices
// the id in: {"ciphertext":[...],"from_sealed_cert":[...],"id":"<id>","message_number":1,...}
struct EnvelopeTemplate {
  std::string head, tail;
  std::string with_id(const std::string& id) const { return head + id + tail; }
};

EnvelopeTemplate make_envelope(const std::string& to, const std::string& sender_key,
                               int target_bytes, std::size_t id_length) {
  json env{{"ciphertext", json::array()}, {"from_sealed_cert", json::array()},
           {"id", "@"}, {"message_number", 1}, {"nonce", json::array()}, {"to", to},
           {"type", "Message"}};
  for (char c : sender_key) env["from_sealed_cert"].push_back(static_cast<int>(c));
  std::string body = env.dump();
  // Pad the ciphertext until the posted body reaches the wanted size.
  const auto fixed = body.size() - 1 + id_length;
  std::string bytes;
  while (fixed + bytes.size() < static_cast<std::size_t>(target_bytes)) bytes += "200,";
  if (!bytes.empty()) bytes.pop_back();
  body.replace(body.find("[]"), 2, "[" + bytes + "]");
  auto at = body.find("\"@\"");
  return {body.substr(0, at + 1), body.substr(at + 2)};
}

struct RelayProcess {
  pid_t pid = -1;
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~RelayProcess() { stop(); }
};

// Posts `total` envelopes spread over the receivers from `senders` threads to `path`.
double post_all(unsigned short port, const Args& a, const std::string& path,
                const std::vector<Identity>& to, const std::vector<Identity>& from,
                std::atomic<int>& failures, const std::string& tag) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < a.senders; ++s) {
    threads.emplace_back([&, s] {
      HttpClient http(port);
      std::vector<EnvelopeTemplate> envelopes;
      for (const auto& r : to) {
        envelopes.push_back(make_envelope(r.id, from[static_cast<std::size_t>(s)].x25519, a.body,
                                          tag.size() + 22));
      }
      for (int n = s; n < a.messages; n += a.senders) {
        std::string id = tag + std::to_string(s) + "-" + std::to_string(n) + "-" +
                         std::to_string(now_ns());
        auto [st, body] = http.request(
            http::verb::post, path, envelopes[static_cast<std::size_t>(n % a.receivers)].with_id(id));
        if (st != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Messages still held in the stopped relay's database; -1 when it cannot be read.
long long count_held(const std::string& db_path) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--relay") a.relay_bin = v;
    else if (k == "--receivers") a.receivers = std::stoi(v);
    else if (k == "--senders") a.senders = std::stoi(v);
    else if (k == "--ackers") a.ackers = std::stoi(v);
    else if (k == "--messages") a.messages = std::stoi(v);
    else if (k == "--body") a.body = std::stoi(v);
    else if (k == "--relay-threads") a.relay_threads = std::stoi(v);
    else if (k == "--peer") a.peer = v != "no";
    else throw std::runtime_error("unknown option " + k);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse_args(argc, argv);
  if (sodium_init() < 0) return 1;

  auto dir = std::filesystem::temp_directory_path() / ("qn-bench-relay-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const unsigned short port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string db = (dir / "relay.db").string();
  const std::string threads = std::to_string(a.relay_threads);
  std::vector<std::string> argv_s = {a.relay_bin, "--listen", listen, "--db", db,
                                     "--log-level", "warn", "--bench-sink", "--threads", threads};
  std::vector<char*> rargv;
  for (auto& s : argv_s) rargv.push_back(s.data());
  rargv.push_back(nullptr);
  RelayProcess relay;
  if (posix_spawn(&relay.pid, a.relay_bin.c_str(), nullptr, nullptr, rargv.data(), environ) != 0) {
    std::cerr << "cannot start " << a.relay_bin << "\n";
    return 1;
  }
  for (int i = 0;; ++i) {
    try {
      HttpClient probe(port);
      break;
    } catch (const std::exception&) {
      if (i > 500) {
        std::cerr << "relay did not start\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Users: receivers registered with both keys; senders only need a key text.
  std::vector<Identity> receivers(static_cast<std::size_t>(a.receivers));
  std::vector<Identity> senders(static_cast<std::size_t>(a.senders));
  {
    HttpClient http(port);
    for (const auto& r : receivers) {
      http.request(http::verb::post, "/register",
                   json{{"public_key", r.x25519}, {"user_id", r.id}}.dump());
      auto [st, _] = http.request(http::verb::post, "/register/identity",
                                  json{{"ed25519_public_key", r.ed25519}, {"user_id", r.id},
                                       {"x25519_public_key", r.x25519}}.dump());
      if (st != 200) {
        std::cerr << "registration failed\n";
        return 1;
      }
    }
  }

  Shared shared;
  net::io_context rx_ioc;
  std::vector<std::shared_ptr<Receiver>> conns;
  {
    HttpClient http(port);
    for (const auto& r : receivers) {
      auto c = std::make_shared<Receiver>(rx_ioc, shared);
      c->connect(port, r, http);
      conns.push_back(c);
    }
  }

  // Floor first: the same posts to the answering-only endpoint.
  std::atomic<int> sink_failures{0};
  double floor_secs = post_all(port, a, "/bench/sink", receivers, senders, sink_failures, "f");

  for (auto& c : conns) c->start();
  std::thread rx([&] { rx_ioc.run(); });
  std::vector<std::thread> ackers;
  for (int k = 0; k < a.ackers; ++k) {
    ackers.emplace_back([&] {
      HttpClient http(port);
      for (;;) {
        std::string body = shared.acks.pop();
        if (body.empty()) return;
        auto [st, _] = http.request(http::verb::post, "/ack", body);
        if (st != 200) shared.failures.fetch_add(1);
        shared.acked.fetch_add(1);
      }
    });
  }

  const double cpu_before = process_cpu_seconds(relay.pid);
  auto start = Clock::now();
  std::atomic<int> send_failures{0};
  post_all(port, a, "/send", receivers, senders, send_failures, "b");
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (shared.acked.load() < a.messages && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_used = process_cpu_seconds(relay.pid) - cpu_before;
  const int delivered = shared.acked.load();
  shared.acks.close();
  for (auto& t : ackers) t.join();
  for (auto& c : conns) c->close();
  rx_ioc.stop();
  rx.join();

  std::vector<std::int64_t> lat;
  for (auto& c : conns) lat.insert(lat.end(), c->latencies().begin(), c->latencies().end());

  const std::size_t body_size =
      make_envelope(receivers[0].id, senders[0].x25519, a.body, 31).with_id(
          "b0-" + std::to_string(a.messages / 2) + "-" + std::to_string(now_ns())).size();
  LoadFigures ours;
  ours.delivered = delivered;
  ours.seconds = secs;
  ours.cpu_seconds = cpu_used;
  ours.p50_ms = percentile_ms(lat, 0.50);
  ours.p99_ms = percentile_ms(lat, 0.99);
  const double floor_rate = a.messages / floor_secs;
  std::printf("relay load: %d receivers, %d sender threads, %d ack threads, relay threads %d\n",
              a.receivers, a.senders, a.ackers, a.relay_threads);
  std::printf("messages: %d posted (%zu-byte envelopes), %d pushed, %d acknowledged\n", a.messages,
              body_size, shared.received.load(), delivered);
  std::printf("failures: send %d, ack %d, sink %d\n", send_failures.load(), shared.failures.load(),
              sink_failures.load());
  std::printf("delivered+acked: %.0f msg/s (%.2f s)\n", ours.rate(), secs);
  std::printf("post-to-push latency: p50 %.2f ms, p99 %.2f ms\n", ours.p50_ms, ours.p99_ms);
  std::printf("relay CPU: %.1f us per message\n", ours.cpu_us_per_message());
  std::printf("floor (/bench/sink, no store/push): %.0f msg/s (%.2f s)\n", floor_rate, floor_secs);
  std::printf("delivered / floor: %.2f\n", ours.rate() / floor_rate);

  relay.stop();
  // Every acknowledged message must be gone: each one is one insert and one delete.
  const long long held = count_held(db);
  std::printf("held after the run: %lld\n", held);
  std::filesystem::remove_all(dir);

  std::string why;
  std::optional<LoadFigures> peer;
  if (a.peer) {
    peer = run_broker_load({a.receivers, a.senders, a.messages, a.body}, why);
  } else {
    why = "--peer no";
  }
  std::printf("%-10s %10s %9s %9s %12s\n", "server", "msg/s", "p50 ms", "p99 ms", "CPU us/msg");
  auto row = [](const char* name, const LoadFigures& f) {
    std::printf("%-10s %10.0f %9.2f %9.2f %12.1f\n", name, f.rate(), f.p50_ms, f.p99_ms,
                f.cpu_us_per_message());
  };
  row("relay", ours);
  if (peer) {
    row("mosquitto", *peer);
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("relay / mosquitto: throughput %.2fx, p50 %.2fx, p99 %.2fx, CPU per message %.2fx\n",
                ratio(ours.rate(), peer->rate()), ratio(ours.p50_ms, peer->p50_ms),
                ratio(ours.p99_ms, peer->p99_ms),
                ratio(ours.cpu_us_per_message(), peer->cpu_us_per_message()));
  } else {
    std::printf("peer skipped: %s\n", why.c_str());
  }
  return delivered == a.messages && send_failures == 0 && held == 0 ? 0 : 1;
}
