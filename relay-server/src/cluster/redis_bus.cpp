#include "cluster/redis_bus.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/log.h"

namespace qn::relay {
namespace {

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

// Both scripts read the time from Redis, so the nodes' clocks play no part.
// KEYS[1] the user's hash; ARGV: payload, channel prefix, the sending node.
// Entries past their time are removed as they are met.
constexpr const char* kRouteScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local at = redis.call('HGETALL', KEYS[1])
for i = 1, #at, 2 do
  if tonumber(at[i + 1]) <= now then
    redis.call('HDEL', KEYS[1], at[i])
  elseif at[i] ~= ARGV[3] then
    redis.call('PUBLISH', ARGV[2] .. at[i], ARGV[1])
  end
end
return 0
)lua";

// KEYS[1] the user's hash; ARGV: node, lease in ms. The hash itself goes when
// no node renews it.
constexpr const char* kHereScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('HSET', KEYS[1], ARGV[1], now + tonumber(ARGV[2]))
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]))
return 0
)lua";

constexpr std::string_view kChannelPrefix = "quillnest-relay:node:";

// Loads a script; its digest, or empty (with `why`) on failure.
std::string load_script(redisContext* c, const char* script, std::string& why) {
  Reply reply(static_cast<redisReply*>(redisCommand(c, "SCRIPT LOAD %s", script)));
  if (!reply) {
    why = c->errstr;
    return {};
  }
  if (reply->type != REDIS_REPLY_STRING) {
    why = reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len)
                                           : "unexpected answer to SCRIPT LOAD";
    return {};
  }
  return std::string(reply->str, reply->len);
}

}  // namespace

std::string bus_channel(const std::string& node_id) {
  return std::string(kChannelPrefix) + node_id;
}

std::string bus_user_key(const std::string& user) { return "quillnest-relay:at:" + user; }

RedisBus::RedisBus(const std::string& url, std::string node_id, std::chrono::milliseconds lease,
                   Callbacks callbacks)
    : node_id_(std::move(node_id)), lease_(lease), callbacks_(std::move(callbacks)) {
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
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_ < 1 ||
      port_ > 65535) {
    throw std::invalid_argument("bad port in the bus URL");
  }
  host_ = std::string(rest.substr(0, colon));
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  publisher_ = std::thread([this] { run_publisher(); });
  listener_ = std::thread([this] { run_listener(); });
}

RedisBus::~RedisBus() {
  stopping_ = true;
  wake_.notify_all();
  publisher_.join();
  listener_.join();
}

void RedisBus::publish_to(const std::string& user, std::string payload) {
  queue({Command::Kind::Route, user, std::move(payload)});
}

void RedisBus::changed(const std::string& user) { queue({Command::Kind::Presence, user, {}}); }

void RedisBus::queue(Command command) {
  {
    std::lock_guard lock(mu_);
    if (outbox_.size() >= kMaxOutbox) {
      // A dropped entry is written again by the next renewal; a dropped
      // removal runs out with the entry's time.
      outbox_.pop_front();
      ++dropped_;
    }
    outbox_.push_back(std::move(command));
  }
  wake_.notify_all();
}

bool RedisBus::pause(std::chrono::milliseconds p) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, p, [&] { return stopping_.load(); });
  return !stopping_;
}

void RedisBus::run_publisher() {
  using Clock = std::chrono::steady_clock;
  Episode episode("publisher");
  Context c;
  std::string route_sha, here_sha;
  auto backoff = kFirstPause;
  const auto renew_every = lease_ / 3;
  auto next_renewal = Clock::now() + renew_every;
  bool renew_all = true;     // every entry of this node, after (re)connecting
  bool resync_after = false; // ...and then every connection reads storage
  std::vector<Command> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, next_renewal, [&] {
        return stopping_ || !outbox_.empty() || !batch.empty();
      });
      if (stopping_) return;  // news is worth nothing once the node stops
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
    if (Clock::now() >= next_renewal) {
      renew_all = true;
      next_renewal = Clock::now() + renew_every;
    }
    std::string why;
    if (!c) {
      c = connect_to(host_, port_, why);
      if (c) {
        route_sha = load_script(c.get(), kRouteScript, why);
        if (!route_sha.empty()) here_sha = load_script(c.get(), kHereScript, why);
        if (route_sha.empty() || here_sha.empty()) {
          c.reset();
        } else {
          // Redis may have restarted and lost this node's entries.
          renew_all = true;
          resync_after = true;
        }
      }
    }
    bool sent = false;
    std::vector<std::string> registered;
    if (c) {
      const std::string lease_ms = std::to_string(lease_.count());
      std::size_t expected = 0;
      auto here = [&](const std::string& user) {
        const std::string key = bus_user_key(user);
        redisAppendCommand(c.get(), "EVALSHA %s 1 %b %b %s", here_sha.c_str(), key.data(),
                           key.size(), node_id_.data(), node_id_.size(), lease_ms.c_str());
        ++expected;
      };
      if (renew_all) {
        for (const auto& user : callbacks_.held()) here(user);
      }
      const std::string prefix(kChannelPrefix);
      for (const auto& cmd : batch) {
        const std::string key = bus_user_key(cmd.user);
        if (cmd.kind == Command::Kind::Route) {
          redisAppendCommand(c.get(), "EVALSHA %s 1 %b %b %b %b", route_sha.c_str(), key.data(),
                             key.size(), cmd.payload.data(), cmd.payload.size(), prefix.data(),
                             prefix.size(), node_id_.data(), node_id_.size());
          ++expected;
        } else if (callbacks_.holds(cmd.user)) {
          here(cmd.user);
          registered.push_back(cmd.user);
        } else {
          redisAppendCommand(c.get(), "HDEL %b %b", key.data(), key.size(), node_id_.data(),
                             node_id_.size());
          ++expected;
        }
      }
      // Pipelined: every command goes out before any answer is read.
      sent = true;
      for (std::size_t i = 0; i < expected; ++i) {
        void* raw = nullptr;
        if (redisGetReply(c.get(), &raw) != REDIS_OK) {
          why = c->errstr;
          sent = false;
          break;
        }
        Reply reply(static_cast<redisReply*>(raw));
        if (reply->type == REDIS_REPLY_ERROR) {
          why = std::string(reply->str, reply->len);
          sent = false;
          break;
        }
      }
    }
    if (sent) {
      batch.clear();
      renew_all = false;
      backoff = kFirstPause;
      episode.recovered();
      for (const auto& user : registered) callbacks_.on_registered(user);
      if (resync_after) {
        resync_after = false;
        callbacks_.on_resync();
      }
      continue;
    }
    // The batch is kept and sent again once Redis answers: a notice that
    // arrives twice only makes a connection read storage once more.
    c.reset();
    episode.failed(why);
    if (!pause(backoff)) return;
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
      const std::string channel = bus_channel(node_id_);
      void* raw = redisCommand(c.get(), "SUBSCRIBE %b", channel.data(), channel.size());
      Reply reply(static_cast<redisReply*>(raw));
      if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        why = reply ? "unexpected answer to SUBSCRIBE" : c->errstr;
      } else {
        episode.recovered();
        backoff = kFirstPause;
        callbacks_.on_resync();
        // Waits on the socket in short steps, to notice a stop, and reads
        // whatever arrived; the read timeout alone would close the context.
        using Clock = std::chrono::steady_clock;
        auto heard = Clock::now();
        auto pinged = heard;
        while (!stopping_) {
          void* next = nullptr;
          if (redisGetReplyFromReader(c.get(), &next) != REDIS_OK) {
            why = c->errstr;
            break;
          }
          if (next) {
            heard = Clock::now();
            Reply message(static_cast<redisReply*>(next));
            // ["message", channel, payload]; anything else is not news.
            if (message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
                message->element[2]->type == REDIS_REPLY_STRING) {
              callbacks_.on_message(std::string(message->element[2]->str, message->element[2]->len));
            }
            continue;
          }
          const auto now = Clock::now();
          if (now - heard > kSilenceLimit) {
            why = "no answer to pings";
            break;
          }
          if (now - pinged > kPingEvery) {
            pinged = now;
            int done = 0;
            redisAppendCommand(c.get(), "PING");
            while (!done) {
              if (redisBufferWrite(c.get(), &done) != REDIS_OK) break;
            }
            if (c->err) {
              why = c->errstr;
              break;
            }
          }
          pollfd p{c->fd, POLLIN, 0};
          int ready = ::poll(&p, 1, 200);
          if (ready < 0 && errno != EINTR) {
            why = "poll failed";
            break;
          }
          if (ready > 0 && redisBufferRead(c.get()) != REDIS_OK) {
            why = c->errstr;
            break;
          }
        }
        if (stopping_) return;
      }
    }
    episode.failed(why);
    if (!pause(backoff)) return;
    backoff = std::min(backoff * 2, kLongestPause);
  }
}

}  // namespace qn::relay
