// Runs one load against the set-ups of quillnest-relay on loopback: (a) one
// relay on a SQLite file, (w) the same with posts and acknowledgements made as
// requests on the users' signed push connections, (b) one relay on PostgreSQL,
// (bw) the same over the push wire (compared with (w)), (c) two relays on
// PostgreSQL with the Redis bus, behind nginx, (d) the same with the users on
// two databases (shards) of one server (b to d through scripts/cluster).
// Each time it connects authenticated push receivers, posts "Message" envelopes
// from sender threads over keep-alive HTTP connections, and has every receiver
// acknowledge what it gets. Prints, side by side, the delivered-and-acknowledged
// rate, post-to-push latency, and the CPU time per delivered message of each
// relay process, of the database, the bus and nginx (from /proc), then what N
// nodes on M shards would deliver by those costs. Messages are removed by the
// acknowledgements; the run fails if any is left held. Set-up (a) also measures
// the floor (the same posts to /bench/sink, which parses and answers without
// storing or pushing) and, when one is installed, the same load on a Mosquitto
// broker (broker_load.h).
//
//   bench_relay [--receivers N] [--senders N] [--ackers N] [--messages N]
//               [--body BYTES] [--relay-threads N] [--relay PATH] [--peer yes|no] [--floor yes|no]
//               [--setups a,w,b,bw,o,c,d] [--cores-per-machine N] [--in-flight N]
//
// An HTTP sender waits for each answer; a sender over the push wire keeps up
// to --in-flight posts unanswered, and the broker's load is run once for each
// window the relay's rows used, so each row is compared with the same load.
//
// (o) is (b) with the relay's commits answered before PostgreSQL flushes its
// WAL (synchronous_commit=off), to show what the flush costs; it is weaker
// than every other set-up (see the durability lines it prints).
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
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "broker_load.h"
#include "cluster_setup.h"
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
  bool floor = true; // measure the floor (/bench/sink) before the first SQLite row
  std::string setups = "a,w,b,bw,c,d";
  int cores = 2;     // per machine, for the N-node estimate
  // Posts each sender keeps unanswered over the push wire, and publications
  // over the broker's; an HTTP sender waits for each answer.
  int in_flight = 8;
};

// Whether the comma-separated `list` names the set-up `name`.
bool wants(const std::string& list, const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(',', start);
    if (list.compare(start, end == std::string::npos ? std::string::npos : end - start, name) == 0) {
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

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
    // A kept-alive connection may be closed by the server between requests (a
    // proxy does after so many); the request then goes once more on a new one.
    // Sending a post twice is harmless: the relay stores an id once.
    for (int attempt = 0;; ++attempt) {
      try {
        http::write(stream_, req);
        http::response<http::string_body> res;
        http::read(stream_, buffer_, res);
        return {res.result_int(), std::move(res.body())};
      } catch (const boost::system::system_error& e) {
        if (attempt > 0 || (e.code() != http::error::end_of_stream &&
                            e.code() != net::error::connection_reset &&
                            e.code() != net::error::broken_pipe)) {
          throw;
        }
        beast::error_code ignored;
        stream_.socket().close(ignored);
        buffer_.clear();
        connect();
      }
    }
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

// How posts and acknowledgements travel: HTTP requests, or requests on the
// users' own signed push connections.
enum class Wire { Http, Push };

// The target of a signed push connection for `who` (a fresh challenge, signed).
std::string signed_ws_target(const Identity& who, HttpClient& http) {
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
  return "/ws?user_id=" + who.id + "&challenge=" + challenge + "&signature=" + escaped +
         "&platform=CLI_LINUX&version=bench";
}

// The status of an answer frame to a request on a push connection; 0 when
// `text` is not one.
unsigned answer_status(const std::string& text) {
  if (text.find("\"type\":\"answer\"") == std::string::npos) return 0;
  // The answer's own status follows its body (keys in sorted order).
  auto at = text.rfind("\"status\":");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(text.c_str() + at + 9));
}

// One push connection; reads on the receivers' io_context thread. Over the
// push wire it also acknowledges on the same connection: what arrived while an
// acknowledgement was being written goes out together in the next one.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(net::io_context& ioc, Shared& shared, Wire wire)
      : ws_(ioc), shared_(shared), wire_(wire) {}

  void connect(unsigned short port, const Identity& who, HttpClient& http) {
    const std::string target = signed_ws_target(who, http);
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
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
    if (wire_ == Wire::Push) {
      if (const unsigned status = answer_status(text)) return on_ack_answer(status);
    }
    // Ids look like "b<sender>-<n>-<post time ns>".
    std::string id = member(text, "id");
    std::string sender = member(text, "sender_pk");
    if (id.empty() || sender.empty()) return;
    auto dash = id.rfind('-');
    latencies_.push_back(t - std::stoll(id.substr(dash + 1)));
    shared_.received.fetch_add(1);
    // Acknowledged as clients do: the message id and the sender's user id.
    std::string ack = "{\"message_id\":\"" + id + "\",\"receipt_type\":\"delivered\",\"sender_pk\":\"" +
                      sender.substr(0, 16) + "\"}";
    if (wire_ == Wire::Http) return shared_.acks.push(std::move(ack));
    pending_acks_.push_back(std::move(ack));
    write_acks();
  }

  void write_acks() {
    if (writing_ || pending_acks_.empty()) return;
    writing_ = true;
    out_ = "{\"request\":\"ack\",\"request_id\":" + std::to_string(++request_id_) + ",\"acks\":[";
    for (std::size_t i = 0; i < pending_acks_.size(); ++i) {
      if (i) out_ += ',';
      out_ += pending_acks_[i];
    }
    out_ += "]}";
    in_flight_.push_back(static_cast<int>(pending_acks_.size()));
    pending_acks_.clear();
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](beast::error_code ec,
                                                                   std::size_t) {
      self->writing_ = false;
      if (ec) return;
      self->write_acks();
    });
  }

  // Answers come in the order of the requests (one connection, one commit order).
  void on_ack_answer(unsigned status) {
    if (in_flight_.empty()) return;
    const int count = in_flight_.front();
    in_flight_.pop_front();
    if (status != 200) shared_.failures.fetch_add(count);
    shared_.acked.fetch_add(count);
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
  Wire wire_;
  beast::flat_buffer buffer_;
  std::vector<std::int64_t> latencies_;
  std::vector<std::string> pending_acks_;
  std::deque<int> in_flight_;  // acknowledgements per request awaiting its answer
  std::string out_;
  bool writing_ = false;
  std::uint64_t request_id_ = 0;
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

// A sender's signed push connection, keeping up to `in_flight` posts
// unanswered (receipts that come meanwhile are read and dropped).
class PushPoster {
 public:
  PushPoster(unsigned short port, const Identity& who, int in_flight)
      : ws_(ioc_), in_flight_(std::max(1, in_flight)) {
    HttpClient http(port);
    const std::string target = signed_ws_target(who, http);
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }
  // Posts `envelope` (a JSON object's text) once fewer than the window's posts
  // are unanswered; answers that are not 200 are counted in `failures`.
  void post(const std::string& envelope, std::atomic<int>& failures) {
    while (unanswered_ >= in_flight_) read_answer(failures);
    frame_ = "{\"request\":\"post\",\"request_id\":" + std::to_string(++request_id_) + ",";
    frame_.append(envelope, 1);
    ws_.write(net::buffer(frame_));
    ++unanswered_;
  }
  void drain(std::atomic<int>& failures) {
    while (unanswered_ > 0) read_answer(failures);
  }

 private:
  void read_answer(std::atomic<int>& failures) {
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      const unsigned status = answer_status(beast::buffers_to_string(buffer_.data()));
      if (status == 0) continue;
      if (status != 200) failures.fetch_add(1);
      --unanswered_;
      return;
    }
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string frame_;
  std::uint64_t request_id_ = 0;
  int in_flight_;
  int unanswered_ = 0;
};

// Posts `total` envelopes spread over the receivers from `senders` threads to
// `path` (over HTTP) or as requests on the senders' push connections.
double post_all(unsigned short port, const Args& a, const std::string& path, Wire wire,
                const std::vector<Identity>& to, const std::vector<Identity>& from,
                std::atomic<int>& failures, const std::string& tag) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < a.senders; ++s) {
    threads.emplace_back([&, s] {
      const Identity& me = from[static_cast<std::size_t>(s)];
      std::optional<HttpClient> http;
      std::optional<PushPoster> push;
      if (wire == Wire::Http) http.emplace(port);
      else push.emplace(port, me, a.in_flight);
      std::vector<EnvelopeTemplate> envelopes;
      for (const auto& r : to) {
        envelopes.push_back(make_envelope(r.id, me.x25519, a.body, tag.size() + 22));
      }
      for (int n = s; n < a.messages; n += a.senders) {
        std::string id = tag + std::to_string(s) + "-" + std::to_string(n) + "-" +
                         std::to_string(now_ns());
        const std::string env = envelopes[static_cast<std::size_t>(n % a.receivers)].with_id(id);
        if (push) {
          push->post(env, failures);
        } else if (http->request(http::verb::post, path, env).first != 200) {
          failures.fetch_add(1);
        }
      }
      if (push) push->drain(failures);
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
    else if (k == "--floor") a.floor = v != "no";
    else if (k == "--setups") a.setups = v;
    else if (k == "--cores-per-machine") a.cores = std::stoi(v);
    else if (k == "--in-flight") a.in_flight = std::max(1, std::stoi(v));
    else throw std::runtime_error("unknown option " + k);
  }
  return a;
}

// A process whose CPU time a run reports, per delivered message.
struct Watched {
  std::string name;
  std::function<double()> cpu_seconds;  // cumulative; < 0 when unreadable
};

struct RunResult {
  LoadFigures figures;
  int received = 0;
  int send_failures = 0;
  int ack_failures = 0;
  double floor_rate = 0;  // 0 when not measured
  int sink_failures = 0;
  std::vector<std::pair<std::string, double>> cpu_us;  // per delivered message
};

// The whole load against the relay (or front) on `port`: registration, the
// push receivers, the posts and the acknowledgements. `floor` first posts the
// same envelopes to /bench/sink. Throws when the set-up refuses the users.
RunResult run_load(const Args& a, unsigned short port, const std::vector<Watched>& watched,
                   bool floor, Wire wire = Wire::Http) {
  std::fprintf(stderr, "  registering %d receivers\n", a.receivers);
  // Users: registered with both keys (senders sign their push connections
  // over the push wire).
  std::vector<Identity> receivers(static_cast<std::size_t>(a.receivers));
  std::vector<Identity> senders(static_cast<std::size_t>(a.senders));
  {
    HttpClient http(port);
    std::vector<const Identity*> everyone;
    for (const auto& r : receivers) everyone.push_back(&r);
    for (const auto& r : senders) everyone.push_back(&r);
    for (const Identity* who : everyone) {
      const Identity& r = *who;
      http.request(http::verb::post, "/register",
                   json{{"public_key", r.x25519}, {"user_id", r.id}}.dump());
      auto [st, _] = http.request(http::verb::post, "/register/identity",
                                  json{{"ed25519_public_key", r.ed25519}, {"user_id", r.id},
                                       {"x25519_public_key", r.x25519}}.dump());
      if (st != 200) throw std::runtime_error("registration failed");
    }
  }

  Shared shared;
  net::io_context rx_ioc;
  std::vector<std::shared_ptr<Receiver>> conns;
  {
    HttpClient http(port);
    for (const auto& r : receivers) {
      auto c = std::make_shared<Receiver>(rx_ioc, shared, wire);
      c->connect(port, r, http);
      conns.push_back(c);
    }
  }

  std::fprintf(stderr, "  %d push connections open; posting\n", a.receivers);
  RunResult out;
  if (floor) {
    std::atomic<int> sink_failures{0};
    double floor_secs = post_all(port, a, "/bench/sink", Wire::Http, receivers, senders,
                                 sink_failures, "f");
    out.floor_rate = a.messages / floor_secs;
    out.sink_failures = sink_failures.load();
  }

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

  std::vector<double> cpu_before;
  for (const auto& w : watched) cpu_before.push_back(w.cpu_seconds());
  auto start = Clock::now();
  std::atomic<int> send_failures{0};
  post_all(port, a, "/send", wire, receivers, senders, send_failures, "b");
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (shared.acked.load() < a.messages && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int delivered = shared.acked.load();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const double after = watched[i].cpu_seconds();
    const double used = cpu_before[i] >= 0 && after >= 0 ? after - cpu_before[i] : -1;
    out.cpu_us.emplace_back(watched[i].name, used >= 0 && delivered > 0 ? used * 1e6 / delivered
                                                                         : -1);
  }
  shared.acks.close();
  for (auto& t : ackers) t.join();
  for (auto& c : conns) c->close();
  rx_ioc.stop();
  rx.join();

  std::vector<std::int64_t> lat;
  for (auto& c : conns) lat.insert(lat.end(), c->latencies().begin(), c->latencies().end());
  out.figures.delivered = delivered;
  out.figures.seconds = secs;
  out.figures.p50_ms = percentile_ms(lat, 0.50);
  out.figures.p99_ms = percentile_ms(lat, 0.99);
  out.received = shared.received.load();
  out.send_failures = send_failures.load();
  out.ack_failures = shared.failures.load();
  return out;
}

struct SetupRow {
  std::string name;
  RunResult run;
  long long held = -1;
  int in_flight = 1;  // posts each sender keeps unanswered
  bool ok() const {
    return held == 0 && run.send_failures == 0 && run.figures.delivered > 0;
  }
};

double cpu_of(const RunResult& r, const std::string& prefix) {
  double total = 0;
  for (const auto& [name, us] : r.cpu_us) {
    if (name.rfind(prefix, 0) == 0 && us > 0) total += us;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse_args(argc, argv);
  if (sodium_init() < 0) return 1;
  const std::string threads = std::to_string(a.relay_threads);
  const std::vector<std::string> relay_args = {"--log-level", "warn", "--bench-sink",
                                               "--threads", threads};
  std::printf("relay load: %d receivers, %d sender threads, %d ack threads, relay threads %d, "
              "%d messages of about %d bytes; in flight per sender: 1 over HTTP, %d over the "
              "push wire\n",
              a.receivers, a.senders, a.ackers, a.relay_threads, a.messages, a.body, a.in_flight);
  std::vector<SetupRow> rows;

  // One relay on a SQLite file, posts and acknowledgements over `wire`.
  auto sqlite_row = [&](const std::string& name, Wire wire, bool floor) -> bool {
    auto dir = std::filesystem::temp_directory_path() /
               ("qn-bench-relay-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const unsigned short port = free_loopback_port();
    const std::string db = (dir / "relay.db").string();
    std::vector<std::string> argv_s = {a.relay_bin, "--listen", "127.0.0.1:" + std::to_string(port),
                                       "--db", db};
    argv_s.insert(argv_s.end(), relay_args.begin(), relay_args.end());
    std::vector<char*> rargv;
    for (auto& x : argv_s) rargv.push_back(x.data());
    rargv.push_back(nullptr);
    RelayProcess relay;
    if (posix_spawn(&relay.pid, a.relay_bin.c_str(), nullptr, nullptr, rargv.data(), environ) != 0) {
      std::cerr << "cannot start " << a.relay_bin << "\n";
      return false;
    }
    for (int i = 0;; ++i) {
      try {
        HttpClient probe(port);
        break;
      } catch (const std::exception&) {
        if (i > 500) {
          std::cerr << "relay did not start\n";
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const pid_t pid = relay.pid;
    std::fprintf(stderr, "%s\n", name.c_str());
    SetupRow row{name, run_load(a, port, {{"relay", [pid] { return process_cpu_seconds(pid); }}},
                                floor, wire),
                 -1, wire == Wire::Push ? a.in_flight : 1};
    relay.stop();
    row.held = count_held(db);
    std::filesystem::remove_all(dir);
    rows.push_back(std::move(row));
    return true;
  };
  if (wants(a.setups, "a") &&
      !sqlite_row("(a) sqlite, 1 node", Wire::Http, a.floor)) {
    return 1;
  }
  if (wants(a.setups, "w") &&
      !sqlite_row("(w) sqlite, 1 node, push wire", Wire::Push,
                  a.floor && !wants(a.setups, "a"))) {
    return 1;
  }

  // The cluster rows' database while loaded, by row name.
  std::map<std::string, PgActivity> db_activity;
  auto cluster_row = [&](const std::string& name, int nodes, bool bus, int shards,
                         Wire wire = Wire::Http) -> bool {
    std::fprintf(stderr, "%s\n", name.c_str());
    try {
      ClusterProcess cluster(QN_CLUSTER_SCRIPT, a.relay_bin, nodes, bus, relay_args, shards);
      const ClusterSetup& s = cluster.setup();
      std::vector<Watched> watched;
      for (std::size_t i = 0; i < s.node_pids.size(); ++i) {
        const pid_t pid = s.node_pids[i];
        watched.push_back({"relay " + std::to_string(i + 1), [pid] {
                             return process_cpu_seconds(pid);
                           }});
      }
      const pid_t pg = s.postgres_pid;
      watched.push_back({"postgres", [pg] { return tree_cpu_seconds(pg); }});
      if (s.redis_pid > 0) {
        const pid_t r = s.redis_pid;
        watched.push_back({"redis", [r] { return process_cpu_seconds(r); }});
      }
      // One node is measured on its own port; several through the front.
      const bool front = nodes > 1;
      if (front) {
        const pid_t n = s.nginx_pid;
        watched.push_back({"nginx", [n] { return process_cpu_seconds(n); }});
      }
      PgActivitySampler sampler(s.db_urls.at(0));
      SetupRow row{name,
                   run_load(a, front ? s.front_port : s.node_ports.at(0), watched, false, wire),
                   -1, wire == Wire::Push ? a.in_flight : 1};
      db_activity[name] = sampler.finish();
      row.held = pg_count_held(s.db_urls);
      rows.push_back(std::move(row));
      return true;
    } catch (const std::exception& e) {
      std::printf("%s: not measured: %s\n", name.c_str(), e.what());
      return false;
    }
  };
  bool all_ran = true;
  if (wants(a.setups, "b")) {
    all_ran &= cluster_row("(b) postgresql, 1 node", 1, false, 1);
  }
  if (wants(a.setups, "bw")) {
    all_ran &= cluster_row("(bw) postgresql, 1 node, push wire", 1, false, 1, Wire::Push);
  }
  if (wants(a.setups, "o")) {
    // Every libpq connection of that cluster's relays reads this.
    setenv("PGOPTIONS", "-c synchronous_commit=off", 1);
    all_ran &= cluster_row("(o) as (b), commits not flushed", 1, false, 1);
    unsetenv("PGOPTIONS");
  }
  if (wants(a.setups, "c")) {
    all_ran &= cluster_row("(c) postgresql+bus, 2 nodes, nginx", 2, true, 1);
  }
  if (wants(a.setups, "d")) {
    all_ran &= cluster_row("(d) 2 nodes on 2 shards, bus, nginx", 2, true, 2);
  }

  std::printf("\n%-36s %8s %8s %8s %6s | CPU us per delivered message\n", "set-up", "msg/s",
              "p50 ms", "p99 ms", "held");
  for (const auto& r : rows) {
    std::string cpu;
    for (const auto& [name, us] : r.run.cpu_us) {
      char part[64];
      std::snprintf(part, sizeof part, "%s %.1f  ", name.c_str(), us);
      cpu += part;
    }
    std::printf("%-36s %8.0f %8.2f %8.2f %6lld | %s\n", r.name.c_str(), r.run.figures.rate(),
                r.run.figures.p50_ms, r.run.figures.p99_ms, r.held, cpu.c_str());
    if (r.run.send_failures || r.run.ack_failures || r.run.received < r.run.figures.delivered) {
      std::printf("%-36s failures: send %d, ack %d; pushed %d\n", "", r.run.send_failures,
                  r.run.ack_failures, r.run.received);
    }
  }
  // What an answered post survives in each set-up: SQLite's commits are
  // written to the operating system (synchronous=NORMAL, write-ahead log),
  // PostgreSQL's flushed to disk before the answer unless (o).
  bool said_sqlite = false, said_pg = false, said_off = false;
  for (const auto& r : rows) {
    const char kind = r.name.size() > 1 ? r.name[1] : ' ';
    if ((kind == 'a' || kind == 'w') && !std::exchange(said_sqlite, true)) {
      std::printf("durability of (a), (w): an answered post survives the relay's kill -9, not "
                  "a power loss or an operating system crash\n");
    } else if ((kind == 'b' || kind == 'c' || kind == 'd') && !std::exchange(said_pg, true)) {
      std::printf("durability of (b), (c), (d): an answered post survives the relay's kill -9, "
                  "PostgreSQL's crash, a power loss\n");
    } else if (kind == 'o' && !std::exchange(said_off, true)) {
      std::printf("durability of (o): an answered post survives the relay's kill -9; up to "
                  "3 x wal_writer_delay (0.6 s) of them are lost on PostgreSQL's crash or a "
                  "power loss\n");
    }
  }
  for (const auto& [name, db] : db_activity) {
    if (db.samples > 0) {
      std::printf("%s: database (first shard) busy with %.2f statements at once on average, "
                  "%.2f of them committing, %.2f waiting on the WAL (%d samples)\n",
                  name.c_str(), db.active, db.committing, db.wal_wait, db.samples);
    }
  }
  for (const auto& r : rows) {
    if (r.run.floor_rate > 0) {
      std::printf("%s: floor (/bench/sink, no store/push) %.0f msg/s; delivered / floor %.2f\n",
                  r.name.c_str(), r.run.floor_rate, r.run.figures.rate() / r.run.floor_rate);
    }
  }

  // PostgreSQL's single node against SQLite's, each over the same wire and
  // window: (b) with (a) over HTTP, (bw) with (w) over the push wire.
  auto row_named = [&](const char* prefix) -> const SetupRow* {
    for (const auto& r : rows) {
      if (r.name.rfind(prefix, 0) == 0) return &r;
    }
    return nullptr;
  };
  for (const auto& [pg, lite] : {std::pair{"(b) ", "(a) "}, std::pair{"(bw)", "(w) "}}) {
    const SetupRow* x = row_named(pg);
    const SetupRow* y = row_named(lite);
    if (x && y && y->run.figures.rate() > 0) {
      std::printf("%s / %s msg/s: %.2fx (%d in flight per sender); PostgreSQL CPU %.1f us/msg\n",
                  x->name.substr(0, x->name.find(')') + 1).c_str(),
                  y->name.substr(0, y->name.find(')') + 1).c_str(),
                  x->run.figures.rate() / y->run.figures.rate(), x->in_flight,
                  cpu_of(x->run, "postgres"));
    }
  }

  // What N nodes on M shards would deliver, each relay and each shard on a
  // machine of its own with `cores` cores, one nginx per node, one Redis on
  // one core (it runs one thread): each part's capacity is its cores over its
  // CPU time per message. A notice goes only to the nodes holding the user's
  // connections, so the bus's cost per message is the same for any number of
  // nodes. An acknowledgement names no recipient and is tried on every shard:
  // the database's cost per message grows by (d)'s extra cost over (c) for
  // each shard past the first.
  const SetupRow* c = nullptr;
  const SetupRow* d = nullptr;
  for (const auto& r : rows) {
    if (r.name.rfind("(c)", 0) == 0) c = &r;
    if (r.name.rfind("(d)", 0) == 0) d = &r;
  }
  if (const SetupRow* base = d ? d : c) {
    const double relay_us = cpu_of(base->run, "relay");  // all nodes: one message's share
    const double bus_us = cpu_of(base->run, "redis");
    const double front_us = cpu_of(base->run, "nginx");
    // The database's cost on one shard, and what each further shard adds.
    double db_one = cpu_of(base->run, "postgres");
    double per_shard = 0;
    if (c && d) {
      db_one = cpu_of(c->run, "postgres");
      per_shard = std::max(0.0, cpu_of(d->run, "postgres") - db_one);
    }
    std::printf("\nEstimate from %s's costs (database per shard from (c) and (d)), %d cores "
                "per machine (relays, shards, nginx), Redis on one core:\n",
                d ? "(d)" : "(c)", a.cores);
    std::printf("%6s %6s %12s %12s %12s %12s %12s   %s\n", "nodes", "shards", "relays/s",
                "database/s", "bus/s", "nginx/s", "delivers/s", "runs out first");
    for (int n : {1, 2, 4, 8, 16, 32, 64}) {
      const int m = std::max(1, n / 4);
      const double cores = a.cores;
      const double relays = relay_us > 0 ? n * cores * 1e6 / relay_us : 0;
      const double db_us = db_one + (m - 1) * per_shard;
      const double database = db_us > 0 ? m * cores * 1e6 / db_us : 0;
      const double bus = bus_us > 0 ? 1e6 / bus_us : 0;
      const double fronts = front_us > 0 ? n * cores * 1e6 / front_us : 0;
      std::pair<double, const char*> parts[] = {
          {relays, "relays"}, {database, "database"}, {bus, "bus"}, {fronts, "nginx"}};
      const auto* least = &parts[0];
      for (const auto& p : parts) {
        if (p.first > 0 && (least->first <= 0 || p.first < least->first)) least = &p;
      }
      std::printf("%6d %6d %12.0f %12.0f %12.0f %12.0f %12.0f   %s\n", n, m, relays, database,
                  bus, fronts, least->first, least->second);
    }
  }

  std::string why;
  std::vector<const SetupRow*> single;  // the one-relay rows, compared with the peer
  for (const auto& r : rows) {
    if (r.name.rfind("(a)", 0) == 0 || r.name.rfind("(w)", 0) == 0) single.push_back(&r);
  }
  if (a.peer && !single.empty()) {
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    // The broker's load once per window the rows used: (a) one post at a time,
    // (w) --in-flight.
    std::vector<std::pair<int, std::optional<LoadFigures>>> peers;
    for (const SetupRow* r : single) {
      const int window = r->in_flight;
      auto known = std::find_if(peers.begin(), peers.end(),
                                [&](const auto& p) { return p.first == window; });
      if (known == peers.end()) {
        peers.emplace_back(window, run_broker_load({a.receivers, a.senders, a.messages, a.body,
                                                    window}, why));
        known = std::prev(peers.end());
        if (const auto& peer = known->second) {
          std::printf("\nmosquitto (same load, %d in flight per sender): %.0f msg/s, p50 %.2f ms, "
                      "p99 %.2f ms, CPU %.1f us/msg\n",
                      window, peer->rate(), peer->p50_ms, peer->p99_ms,
                      peer->cpu_us_per_message());
        } else {
          std::printf("\npeer (%d in flight) skipped: %s\n", window, why.c_str());
        }
      }
    }
    for (const SetupRow* r : single) {
      const auto& peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) {
                           return p.first == r->in_flight;
                         })->second;
      if (!peer) continue;
      const auto& ours = r->run.figures;
      std::printf("%s / peer, %d in flight per sender: throughput %.2fx, CPU per message %.2fx, "
                  "p50 %.2fx, p99 %.2fx (p99 %.2f ms)\n",
                  r->name.substr(0, 3).c_str(), r->in_flight, ratio(ours.rate(), peer->rate()),
                  ratio(cpu_of(r->run, "relay"), peer->cpu_us_per_message()),
                  ratio(ours.p50_ms, peer->p50_ms), ratio(ours.p99_ms, peer->p99_ms),
                  ours.p99_ms);
    }
  }

  bool ok = all_ran;
  for (const auto& r : rows) ok = ok && r.ok() && r.run.figures.delivered == a.messages;
  return ok ? 0 : 1;
}
