/*
 * Measures a Mosquitto broker under a publish/subscribe load and returns throughput, latency and
 * CPU figures, or nullopt with a reason. The calling thread writes a configuration, spawns the
 * broker, connects the subscribers, then starts one polling thread that drives their sockets and
 * one thread per sender. Senders start only once the subscriptions are confirmed. The polling
 * thread must be joined before the subscribers' samples are merged or their handles destroyed.
 * Without QN_MOSQUITTO_BIN, stubs with the same signatures just give the reason.
 */
#include "broker_load.h"

#ifndef QN_MOSQUITTO_BIN

bool broker_load_available(std::string& why) {
  why = "built without libmosquitto (scripts/install-deps --bench installs it)";
  return false;
}

std::optional<LoadFigures> run_broker_load(const BrokerLoad&, std::string& why) {
  broker_load_available(why);
  return std::nullopt;
}

#else

#include <mosquitto.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool port_open(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Owns the broker process and its folder. The destructor waits for the process to end before
// deleting the folder, since a broker with persistence on may still write there while shutting
// down; the wait also reaps the child. A pid of -1 or an empty dir skips its step, so a
// half-finished setup is undone too.
struct Broker {
  pid_t pid = -1;
  std::filesystem::path dir;
  ~Broker() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

struct Receiving {
  std::atomic<int> subscribed{0};
  std::atomic<int> received{0};
  std::mutex mu;
  std::vector<std::int64_t> latencies;
};


// The payload starts with its publication time in nanoseconds.
std::int64_t sent_at(const mosquitto_message* msg) {
  std::int64_t t = 0;
  const auto* p = static_cast<const char*>(msg->payload);
  // Digits are read up to the first other byte or the end of the payload, which has no terminating
  // null to rely on: 1234xxx gives 1234, and an empty payload 0.
  for (int i = 0; i < msg->payloadlen && p[i] >= '0' && p[i] <= '9'; ++i) t = t * 10 + (p[i] - '0');
  return t;
}

// Callback context of one client. Its address is handed to mosquitto_new, so the vector holding it
// must not grow or move afterwards.
struct Subscriber {
  std::string topic;
  mosquitto* m = nullptr;
  std::vector<std::int64_t> latencies;  // touched only by the polling thread
};

// Runs when the broker answers the connection, which is when a subscription can first be sent. A
// refused connection (rc not 0) subscribes to nothing and shows up as a missing count in
// run_broker_load's wait.
void on_connect_subscribe(mosquitto* m, void* obj, int rc) {
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(obj)->topic.c_str(), 1);
}

// The callbacks cannot capture and get a Subscriber as their context, so the shared counters are
// reached through this pointer; it allows one run at a time in the process.
Receiving* g_receiving = nullptr;  // the callbacks' view of the run in progress

}  // namespace

bool broker_load_available(std::string& why) {
  if (::access(QN_MOSQUITTO_BIN, X_OK) != 0) {
    why = std::string(QN_MOSQUITTO_BIN) + " is not installed";
    return false;
  }
  return true;
}

std::optional<LoadFigures> run_broker_load(const BrokerLoad& load, std::string& why) {
  if (!broker_load_available(why)) return std::nullopt;
  Broker broker;
  broker.dir = std::filesystem::temp_directory_path() /
               ("qn-bench-broker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(broker.dir);
  const unsigned short port = free_loopback_port();
  const auto conf = (broker.dir / "broker.conf").string();
  {
    std::ofstream c(conf);
    c << "listener " << port << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      << "persistence true\n"
      << "persistence_location " << broker.dir.string() << "/\n"
      << "log_dest none\n"
      // Room for every message of a subscriber, as the relay holds them all.
      << "max_queued_messages " << load.messages << "\n";
  }
  std::vector<std::string> args = {QN_MOSQUITTO_BIN, "-c", conf};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  if (posix_spawn(&broker.pid, QN_MOSQUITTO_BIN, nullptr, nullptr, argv.data(), environ) != 0) {
    // A failed spawn leaves the pid unspecified, and ~Broker would signal whatever it held.
    broker.pid = -1;
    why = "cannot start the broker";
    return std::nullopt;
  }
  for (int i = 0; !port_open(port); ++i) {
    // Gives up after about five seconds: 500 tries, 10 ms apart.
    if (i > 500) {
      why = "the broker did not start listening";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  mosquitto_lib_init();
  Receiving receiving;
  g_receiving = &receiving;
  std::vector<Subscriber> subs(static_cast<std::size_t>(load.receivers));
  // Each return after mosquitto_lib_init goes through here. A thread using the handles has to be
  // joined first.
  auto cleanup = [&] {
    for (auto& s : subs) {
      if (s.m) mosquitto_destroy(s.m);
      s.m = nullptr;
    }
    g_receiving = nullptr;
    mosquitto_lib_cleanup();
  };
  for (std::size_t i = 0; i < subs.size(); ++i) {
    auto& s = subs[i];
    s.topic = "qn/r" + std::to_string(i);
    s.m = mosquitto_new(("r" + std::to_string(i)).c_str(), /*clean_session=*/false, &s);
    if (!s.m) {
      cleanup();
      why = "mosquitto_new failed";
      return std::nullopt;
    }
    mosquitto_connect_callback_set(s.m, on_connect_subscribe);
    mosquitto_subscribe_callback_set(s.m, [](mosquitto*, void*, int, int, const int*) {
      g_receiving->subscribed.fetch_add(1);
    });
    mosquitto_message_callback_set(s.m, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      const std::int64_t now = steady_now_ns();
      auto* sub = static_cast<Subscriber*>(obj);
      sub->latencies.push_back(now - sent_at(msg));
      g_receiving->received.fetch_add(1);
    });
    if (mosquitto_connect(s.m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
      cleanup();
      why = "a subscriber could not connect";
      return std::nullopt;
    }
  }

  // One thread serves every subscriber, as one io thread serves the relay's receivers.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    std::vector<pollfd> fds(subs.size());
    auto last_misc = Clock::now();
    while (!stop.load()) {
      for (std::size_t i = 0; i < subs.size(); ++i) {
        // Asked again each round, because a lost connection gives -1, which poll skips.
        fds[i].fd = mosquitto_socket(subs[i].m);
        // POLLOUT is set just while output is waiting: a socket is nearly always writable, so
        // asking for it constantly would make poll return at once and the loop spin.
        fds[i].events = static_cast<short>(POLLIN | (mosquitto_want_write(subs[i].m) ? POLLOUT : 0));
        fds[i].revents = 0;
      }
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      for (std::size_t i = 0; i < subs.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          // The library reads one packet per call and buffers nothing beyond it,
          // so read on while the socket holds more (bounded, to stay fair to the others).
          int pending = 0;
          for (int n = 0; n < 64; ++n) {
            if (mosquitto_loop_read(subs[i].m, 1) != MOSQ_ERR_SUCCESS) break;
            if (::ioctl(fds[i].fd, FIONREAD, &pending) != 0 || pending <= 0) break;
          }
        }
        if (fds[i].revents & POLLOUT) mosquitto_loop_write(subs[i].m, 1);
      }
      if (Clock::now() - last_misc > std::chrono::milliseconds(500)) {
        for (auto& s : subs) mosquitto_loop_misc(s.m);
        last_misc = Clock::now();
      }
    }
  });
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (receiving.subscribed.load() < load.receivers && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (receiving.subscribed.load() < load.receivers) {
    stop = true;
    poller.join();
    cleanup();
    why = "the subscribers did not all subscribe";
    return std::nullopt;
  }

  // Read after the subscriptions, so starting up and connecting are left out of the CPU figure.
  const double cpu_before = process_cpu_seconds(broker.pid);
  const auto start = Clock::now();
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < load.senders; ++k) {
    senders.emplace_back([&, k] {
      // Publications sent and not yet acknowledged by the broker.
      struct Pending {
        // A plain int is enough: the publish callback runs inside this thread's own mosquitto_loop
        // calls.
        int unanswered = 0;
      } pending;
      mosquitto* m = mosquitto_new(nullptr, true, &pending);
      // The window is kept below; the library queues nothing of its own.
      if (m) mosquitto_max_inflight_messages_set(m, 0);
      if (!m || mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        failures.fetch_add(1);
        if (m) mosquitto_destroy(m);
        return;
      }
      mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int) {
        --static_cast<Pending*>(obj)->unanswered;
      });
      // Waits (bounded) until fewer than `most` publications are unanswered.
      auto wait_below = [&](int most) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (pending.unanswered >= most && Clock::now() < until) {
          if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS) mosquitto_reconnect(m);
        }
        return pending.unanswered < most;
      };
      std::string payload;
      // Senders take turns by index: with 4 senders and 10 messages, sender 1 sends 1, 5 and 9.
      // Topics rotate by n % receivers, so 40000 messages to 200 receivers give each one 200.
      for (int n = k; n < load.messages; n += load.senders) {
        if (!wait_below(load.in_flight)) {
          // After ten seconds without room, the outstanding publications count as failed and the
          // window is emptied, so that sending goes on.
          failures.fetch_add(pending.unanswered);
          pending.unanswered = 0;
        }
        payload = std::to_string(steady_now_ns());
        // Pads to the wanted size with a non-digit, which also ends the number for sent_at. The
        // size must be at least the number of digits, or resize would cut the time short.
        payload.resize(static_cast<std::size_t>(load.payload), 'x');
        const std::string topic = "qn/r" + std::to_string(n % load.receivers);
        if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
          failures.fetch_add(1);
          continue;
        }
        ++pending.unanswered;
      }
      if (!wait_below(1)) failures.fetch_add(pending.unanswered);
      mosquitto_disconnect(m);
      mosquitto_destroy(m);
    });
  }
  for (auto& t : senders) t.join();
  // Running out of time here is no error: `delivered` then shows fewer messages than were asked
  // for.
  deadline = Clock::now() + std::chrono::seconds(60);
  while (receiving.received.load() < load.messages && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The subscribers' acknowledgements go out as each message is handled; give
  // the last ones a moment to reach the broker before its CPU time is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LoadFigures f;
  // Takes the 5 ms pause above off again.
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.005;
  f.cpu_seconds = process_cpu_seconds(broker.pid) - cpu_before;
  f.delivered = receiving.received.load();
  stop = true;
  poller.join();
  std::vector<std::int64_t> lat;
  for (auto& s : subs) lat.insert(lat.end(), s.latencies.begin(), s.latencies.end());
  f.p50_ms = percentile_ms(lat, 0.50);
  f.p99_ms = percentile_ms(lat, 0.99);
  for (auto& s : subs) mosquitto_disconnect(s.m);
  cleanup();
  if (failures.load() > 0) {
    why = std::to_string(failures.load()) + " publication(s) failed";
    return std::nullopt;
  }
  return f;
}

#endif
