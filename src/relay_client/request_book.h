// The requests made on the push connection that wait for their answers. Each
// request gets a number of its own; the relay answers with that number, in
// the order its work completes, so several may be in flight. Whoever reads
// the socket hands every frame to take(); whoever asked waits in wait().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// What the relay answered: the status its HTTP form would have given, and
// that answer's body as JSON text (empty when it was too large to keep).
struct PushAnswer {
  long status = 0;
  std::string body;
};

struct PushOutcome {
  enum class Kind { Answered, TimedOut, Dropped };
  Kind kind = Kind::Dropped;
  PushAnswer answer;  // Answered only
};

class RequestBook {
 public:
  // What one text frame from the relay was.
  enum class Taken {
    NotAnswer,  // anything else: the caller handles it as before
    Matched,    // the answer to an open request, which is now answered
    Unknown,    // an answer naming no open request: dropped
    Malformed,  // claims to be an answer but is not a well-formed one: dropped
  };

  // A body larger than this is not kept: a refusal's reason is a short text.
  static constexpr std::size_t kMaxKeptBody = 4096;

  // Opens a request and returns its number; absent once the book is closed.
  std::optional<std::uint64_t> open();
  // Sorts one frame, answering the request it names.
  Taken take(std::string_view frame);
  // The request could not be sent: it fails at once.
  void fail(std::uint64_t id);
  // The outcome once there is one; absent while the request waits.
  std::optional<PushOutcome> ready(std::uint64_t id);
  // Waits until the request is answered or failed, or `deadline` passes
  // (TimedOut); the request is closed either way and a late answer to it
  // counts as Unknown.
  PushOutcome wait(std::uint64_t id, std::chrono::steady_clock::time_point deadline);
  // The connection ended: every open request fails now, and so does any
  // later one.
  void close();
  bool closed() const;

 private:
  PushOutcome finish(std::unique_lock<std::mutex>& lock, std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
  // Open requests; an outcome is filled in once known.
  std::map<std::uint64_t, std::optional<PushOutcome>> open_;
};

}  // namespace qn
