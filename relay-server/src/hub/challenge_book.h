// Where live authentication challenges are kept: in the relay's memory for a
// single relay, in the shared database for several (issued by one node,
// consumed once by any).
#pragma once

#include <cstddef>
#include <string>

namespace qn::relay {

class ChallengeBook {
 public:
  // The endpoint that issues challenges is open to anyone, so live challenges
  // are bounded per requesting address, per user and address, and overall.
  // Going past a bound never refuses the request: it replaces the oldest
  // challenge within that bound, except that within an address's share each
  // id keeps its newest one (so the share is passed when every place in it
  // holds a different id's only challenge; the overall bound still holds).
  struct Limits {
    std::size_t per_user_and_address = 8;
    std::size_t per_address = 32;
    std::size_t overall = 100'000;
  };

  virtual ~ChallengeBook() = default;

  // A new challenge for `user_id`, requested from `address`: 64 lowercase hex
  // characters from the secure random source.
  virtual std::string issue(const std::string& user_id, const std::string& address) = 0;

  // Removes `challenge` whatever the outcome; true if it was live and issued to `user_id`.
  virtual bool consume(const std::string& challenge, const std::string& user_id) = 0;
};

// 64 lowercase hex characters from the secure random source.
std::string new_challenge_text();

}  // namespace qn::relay
