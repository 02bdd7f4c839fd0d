// Live challenges in the shared database, so a client may fetch its challenge
// from one node and open its push connection on another. Expiry is judged by
// the database's clock alone: nodes whose clocks disagree still agree on it.
#pragma once

#include <chrono>

#include "hub/challenge_book.h"
#include "store/pg_connection.h"

namespace qn::relay {

class PgChallenges final : public ChallengeBook {
 public:
  PgChallenges(PgPool& pool, std::chrono::milliseconds lifetime, Limits limits = {})
      : pool_(pool), lifetime_(lifetime), limits_(limits) {}

  std::string issue(const std::string& user_id, const std::string& address) override;
  bool consume(const std::string& challenge, const std::string& user_id) override;

 private:
  PgPool& pool_;
  std::chrono::milliseconds lifetime_;
  Limits limits_;
};

}  // namespace qn::relay
