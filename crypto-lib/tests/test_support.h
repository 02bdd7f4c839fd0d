// Shared helpers of the library's tests: the protocol vectors and a random
// source that replays recorded draws.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "quillnest_crypto.h"

namespace qn::crypto::test {

// The protocol vectors file, parsed once.
const nlohmann::json& vectors();

Bytes unhex(std::string_view text);  // strict; fails the test on bad input

// Replays the draws of one vector case in order; a draw of the wrong kind or
// past the end fails the running test. Installed for the lifetime of the object.
class ReplaySource : public RandomSource {
 public:
  ReplaySource();
  explicit ReplaySource(const nlohmann::json& draws);
  ~ReplaySource() override;
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  void add(const nlohmann::json& draws);
  void add(std::string kind, const Bytes& bytes);
  bool exhausted() const { return queue_.empty(); }

  void key32(std::uint8_t out[32]) override { take("key32", out, 32); }
  void id16(std::uint8_t out[16]) override { take("id16", out, 16); }
  void nonce12(std::uint8_t out[12]) override { take("nonce12", out, 12); }

 private:
  void take(const char* kind, std::uint8_t* out, std::size_t len);
  std::deque<std::pair<std::string, Bytes>> queue_;
};

}  // namespace qn::crypto::test

namespace qn::crypto::test {

// A fresh session: Alice as initiator against Bob's signed pre-key, Bob as
// responder with that pre-key's secret. Neither has received anything yet.
struct Session {
  RatchetState alice;
  RatchetState bob;
};
Session new_session();

RatchetMessage seal(RatchetState& state, std::string_view text, std::string_view associated_data = "A");

}  // namespace qn::crypto::test
