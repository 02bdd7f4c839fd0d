/*
 * Pairs requests with answers through one map guarded by mu_, where an entry stays empty while its
 * request waits. open() adds the entry, take(), fail() or close() fills it, and ready() or wait()
 * hands the outcome over and removes it. The first outcome stands, because the writers skip a
 * filled entry.
 */
#include "relay_client/request_book.h"

#include <nlohmann/json.hpp>

namespace qn {

namespace {

using nlohmann::json;

// A request number the book could have given: a JSON integer, never negative.
std::optional<std::uint64_t> request_number(const json& value) {
  // The parser stores 7 as unsigned but -7 as signed and 7.0 as a float, so neither of those gets
  // through.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

}  // namespace

std::optional<std::uint64_t> RequestBook::open() {
  std::lock_guard lock(mu_);
  // Checked under the lock close() takes, so no request can slip in after its sweep and wait for
  // nothing.
  if (closed_) return std::nullopt;
  const std::uint64_t id = next_++;
  open_.emplace(id, std::nullopt);
  return id;
}

RequestBook::Taken RequestBook::take(std::string_view frame) {
  const json value = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return Taken::NotAnswer;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "answer")
    return Taken::NotAnswer;

  const auto id_member = value.find("request_id");
  const auto status = value.find("status");
  if (id_member == value.end() || status == value.end() || !status->is_number_integer())
    return Taken::Malformed;
  const long code = status->get<long>();
  if (code < 100 || code > 599) return Taken::Malformed;
  const std::optional<std::uint64_t> id = request_number(*id_member);
  if (!id) return Taken::Unknown;

  PushAnswer answer{code, {}};
  if (const auto body = value.find("body"); body != value.end()) {
    // The limit applies to this re-serialized text: at 4097 bytes the body stays empty, yet the
    // status still reaches the waiter.
    std::string text = body->dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() <= kMaxKeptBody) answer.body = std::move(text);
  }
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(*id);
    if (it == open_.end() || it->second) return Taken::Unknown;
    it->second = PushOutcome{PushOutcome::Kind::Answered, std::move(answer)};
  }
  // Waiters for different numbers share cv_; waking just one could pick the wrong thread.
  cv_.notify_all();
  return Taken::Matched;
}

void RequestBook::fail(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(id);
    if (it == open_.end() || it->second) return;
    it->second = PushOutcome{};
  }
  cv_.notify_all();
}

std::optional<PushOutcome> RequestBook::ready(std::uint64_t id) {
  std::unique_lock lock(mu_);
  const auto it = open_.find(id);
  // A number already collected reads as Dropped, so a polling caller does not wait forever.
  if (it == open_.end()) return PushOutcome{};
  if (!it->second) return std::nullopt;
  return finish(lock, id);
}

PushOutcome RequestBook::wait(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is checked once more at the deadline, so an outcome already there beats
  // TimedOut.
  const bool known = cv_.wait_until(lock, deadline, [&] {
    const auto it = open_.find(id);
    return it == open_.end() || it->second.has_value();
  });
  if (!known) {
    open_.erase(id);
    return PushOutcome{PushOutcome::Kind::TimedOut, {}};
  }
  return finish(lock, id);
}

PushOutcome RequestBook::finish(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  (void)lock;  // held by the caller
  const auto it = open_.find(id);
  if (it == open_.end() || !it->second) return PushOutcome{};
  PushOutcome out = std::move(*it->second);
  open_.erase(it);
  return out;
}

void RequestBook::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, outcome] : open_) {
      // Answers not yet collected survive the close.
      if (!outcome) outcome = PushOutcome{};
    }
  }
  cv_.notify_all();
}

bool RequestBook::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace qn
