// The outcome of one relay request as the callers see it: the typed answer, or
// why there is none. The request layer has already reported a transport
// failure on standard error; callers print their own line for what it means
// to them, so a result must never be dropped unread.
#pragma once

#include <optional>
#include <utility>

namespace qn {

enum class RelayFailure {
  Unanswered,  // the request failed or was stopped (reported by the request layer)
  NotJson,     // the relay answered with success but the body is not one JSON value
  Malformed,   // the JSON lacks a member the answer cannot do without
};

template <class T>
class [[nodiscard]] RelayResult {
 public:
  RelayResult(T value) : value_(std::move(value)) {}        // NOLINT: implicit on purpose
  RelayResult(RelayFailure failure) : failure_(failure) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  // Only when !ok().
  RelayFailure failure() const { return failure_; }

 private:
  std::optional<T> value_;
  RelayFailure failure_ = RelayFailure::Unanswered;
};

// Requests whose answer carries nothing the client reads.
struct RelayAccepted {};
using RelayPosted = RelayResult<RelayAccepted>;

}  // namespace qn
