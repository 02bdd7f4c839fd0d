/*
 * Carries notices between nodes over one Redis channel, using a publisher thread and a listener
 * thread that each own their connection. publish() puts a payload in the outbox; the publisher
 * moves payloads into a batch, sends it and keeps it until every answer is in. The listener
 * subscribes, reports that, then hands each payload to the callback on its own thread. The two
 * share the mutex, the condition variable and the stop flag, and both drop a failed connection and
 * retry after a growing pause.
 */
#include "redis_bus.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

#include "log.h"

namespace qn::relay {
namespace {

// Bounds the outbox only; the batch being sent may hold up to kMaxPipelined payloads more.
constexpr std::size_t kMaxOutbox = 100'000;
constexpr std::size_t kMaxPipelined = 256;
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};
// A subscribed connection is pinged this often, and given up when nothing at
// all has come back for kSilenceLimit: a link that died without a word would
// otherwise leave the node deaf for good.
constexpr std::chrono::seconds kPingEvery{5};
constexpr std::chrono::seconds kSilenceLimit{15};
// Connecting, and any answer Redis owes us, may take this long.
constexpr timeval kIoTimeout{2, 0};

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Returns null on failure with the reason in `why`. The reason is copied because hiredis keeps its
// error text inside the context, which is freed on return.
Context connect_to(const std::string& host, int port, std::string& why) {
  Context c(redisConnectWithTimeout(host.c_str(), port, kIoTimeout));
  if (!c) {
    why = "out of memory";
    return nullptr;
  }
  if (c->err) {
    why = c->errstr;
    return nullptr;
  }
  if (redisSetTimeout(c.get(), kIoTimeout) != REDIS_OK) {
    why = "cannot set a timeout";
    return nullptr;
  }
  return c;
}

// Logs the first failure of an episode and the recovery, not every retry.
class Episode {
 public:
  explicit Episode(const char* what) : what_(what) {}
  void failed(const std::string& why) {
    if (!down_) log_line(LogLevel::Warn, std::string("bus ") + what_ + ": " + why + "; retrying");
    down_ = true;
  }
  void recovered() {
    if (down_) log_line(LogLevel::Warn, std::string("bus ") + what_ + ": working again");
    down_ = false;
  }

 private:
  const char* what_;
  bool down_ = false;
};

}  // namespace

RedisBus::RedisBus(const std::string& url, std::string channel, OnMessage on_message,
                   OnSubscribed on_subscribed)
    : channel_(std::move(channel)),
      on_message_(std::move(on_message)),
      on_subscribed_(std::move(on_subscribed)) {
  constexpr std::string_view kScheme = "redis://";
  std::string_view rest(url);
  if (rest.substr(0, kScheme.size()) != kScheme) throw std::invalid_argument("not redis://");
  rest.remove_prefix(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw std::invalid_argument("redis://HOST:PORT expected");
  }
  auto port_text = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_);
  // The whole text must be a number, so `6379x` is refused, as is an empty port.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_ < 1 ||
      port_ > 65535) {
    throw std::invalid_argument("bad port in the bus URL");
  }
  host_ = std::string(rest.substr(0, colon));
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  // Started last, because both threads read the host and port without a lock. The callbacks may
  // run before the constructor has returned, so what they use must be ready by then.
  publisher_ = std::thread([this] { run_publisher(); });
  listener_ = std::thread([this] { run_listener(); });
}

RedisBus::~RedisBus() {
  stopping_ = true;
  wake_.notify_all();
  publisher_.join();
  listener_.join();
}

void RedisBus::publish(std::string payload) {
  {
    std::lock_guard lock(mu_);
    if (outbox_.size() >= kMaxOutbox) {
      outbox_.pop_front();
      ++dropped_;
    }
    outbox_.push_back(std::move(payload));
  }
  wake_.notify_all();
}

// Waits on the condition variable rather than sleeping, so a stop ends it early. A publish() also
// wakes it, but the predicate sends it back to waiting.
bool RedisBus::pause(std::chrono::milliseconds p) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, p, [&] { return stopping_.load(); });
  return !stopping_;
}

void RedisBus::run_publisher() {
  Episode episode("publisher");
  Context c;
  auto backoff = kFirstPause;
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A batch left over from a failure counts as work, so it is retried even if nothing new is
      // published.
      wake_.wait(lock, [&] { return stopping_ || !outbox_.empty() || !batch.empty(); });
      if (stopping_) return;  // news is worth nothing once the node stops
      // Tops up behind what an earlier failure left, which keeps the order: 200 payloads kept
      // leave room for 56 new ones.
      while (batch.size() < kMaxPipelined && !outbox_.empty()) {
        batch.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
      if (dropped_ > 0) {
        log_line(LogLevel::Warn, "bus: dropped " + std::to_string(dropped_) +
                                     " unsent notice(s); recipients get those messages from "
                                     "the database on their next connection");
        dropped_ = 0;
      }
    }
    std::string why;
    if (!c) c = connect_to(host_, port_, why);
    bool sent = false;
    if (c) {
      // Pipelined: every PUBLISH of the batch goes out before any answer is read.
      for (const auto& p : batch) {
        // This only fills the output buffer; the first redisGetReply below sends it. `%b` takes a
        // pointer and a length, so payloads may contain spaces or zero bytes.
        redisAppendCommand(c.get(), "PUBLISH %b %b", channel_.data(), channel_.size(), p.data(),
                           p.size());
      }
      sent = true;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(c.get(), &raw) != REDIS_OK) {
          why = c->errstr;
          sent = false;
          break;
        }
        Reply reply(static_cast<redisReply*>(raw));
        // One refused PUBLISH fails the whole batch. The answers after it stay unread, which is
        // one reason the connection is dropped below: a new batch would otherwise be matched with
        // old answers.
        if (reply->type == REDIS_REPLY_ERROR) {
          why = std::string(reply->str, reply->len);
          sent = false;
          break;
        }
      }
    }
    if (sent) {
      batch.clear();
      backoff = kFirstPause;
      episode.recovered();
      continue;
    }
    // The batch is kept and sent again once Redis answers: a notice that
    // arrives twice only makes a connection read storage once more.
    c.reset();
    episode.failed(why);
    if (!pause(backoff)) return;
    // Pauses run 100, 200, 400, 800, 1600 and then 2000 ms, until a batch gets through.
    backoff = std::min(backoff * 2, kLongestPause);
  }
}

void RedisBus::run_listener() {
  Episode episode("listener");
  auto backoff = kFirstPause;
  while (!stopping_) {
    std::string why;
    Context c = connect_to(host_, port_, why);
    if (c) {
      // Waits for the confirmation, so from here on Redis sends this connection what is published
      // on the channel.
      void* raw = redisCommand(c.get(), "SUBSCRIBE %b", channel_.data(), channel_.size());
      Reply reply(static_cast<redisReply*>(raw));
      if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        why = reply ? "unexpected answer to SUBSCRIBE" : c->errstr;
      } else {
        episode.recovered();
        backoff = kFirstPause;
        // Called after the confirmation, so whatever the callback does to catch up overlaps with
        // live news instead of leaving a gap before it.
        on_subscribed_();
        // Waits on the socket in short steps, to notice a stop, and reads
        // whatever arrived; the read timeout alone would close the context.
        using Clock = std::chrono::steady_clock;
        auto heard = Clock::now();
        auto pinged = heard;
        while (!stopping_) {
          void* next = nullptr;
          // Takes one complete reply from what is already buffered and leaves `next` null when
          // there is none. Everything buffered is handled before the poll below, which would not
          // report data already read from the socket.
          if (redisGetReplyFromReader(c.get(), &next) != REDIS_OK) {
            why = c->errstr;
            break;
          }
          if (next) {
            // Any reply counts as a sign of life. The answer to a ping is a two-element array
            // here, so it refreshes this time without reaching the callback.
            heard = Clock::now();
            Reply message(static_cast<redisReply*>(next));
            // ["message", channel, payload]; anything else is not news.
            if (message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
                message->element[2]->type == REDIS_REPLY_STRING) {
              on_message_(std::string(message->element[2]->str, message->element[2]->len));
            }
            continue;
          }
          const auto now = Clock::now();
          // On a dead link pings go out after about 5 and 10 seconds, and shortly after 15 seconds
          // of silence the connection is given up.
          if (now - heard > kSilenceLimit) {
            why = "no answer to pings";
            break;
          }
          if (now - pinged > kPingEvery) {
            pinged = now;
            int done = 0;
            redisAppendCommand(c.get(), "PING");
            // One call may write only part of the buffer, so this repeats until hiredis reports it
            // empty.
            while (!done) {
              if (redisBufferWrite(c.get(), &done) != REDIS_OK) break;
            }
            if (c->err) {
              why = c->errstr;
              break;
            }
          }
          pollfd p{c->fd, POLLIN, 0};
          // The 200 ms limit bounds how long a stop or a due ping goes unnoticed. A timeout or an
          // interrupted call just goes round again.
          int ready = ::poll(&p, 1, 200);
          if (ready < 0 && errno != EINTR) {
            why = "poll failed";
            break;
          }
          // A connection closed by Redis also makes the socket ready; the read then fails and
          // leads to a reconnect.
          if (ready > 0 && redisBufferRead(c.get()) != REDIS_OK) {
            why = c->errstr;
            break;
          }
        }
        if (stopping_) return;
      }
    }
    episode.failed(why);
    // A subscription that had worked reset the pause, so losing it is followed by a retry after
    // 100 ms.
    if (!pause(backoff)) return;
    backoff = std::min(backoff * 2, kLongestPause);
  }
}

}  // namespace qn::relay
