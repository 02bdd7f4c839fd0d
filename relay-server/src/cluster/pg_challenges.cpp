#include "cluster/pg_challenges.h"

namespace qn::relay {
namespace {


}  // namespace

std::string PgChallenges::issue(const std::string& user_id, const std::string& address) {
  std::string challenge = new_challenge_text();
  pg_transaction(pool_, [&](PgConnection& c) {
    c.run("challenge_purge", "DELETE FROM challenges WHERE expires_ms <= " QN_PG_NOW_MS, {});
    // Nodes issuing for one address at the same moment may each see room for
    // one more: a bound can be passed by one challenge per node, never more,
    // and the next issue from that address brings it back.
    c.run("challenge_evict_pair",
          "DELETE FROM challenges WHERE challenge IN (SELECT challenge FROM challenges "
          "WHERE user_id=$1 AND address=$2 ORDER BY issue_order DESC OFFSET $3)",
          {user_id, address, static_cast<std::int64_t>(limits_.per_user_and_address - 1)});
    // Each id keeps its newest challenge from the address (a reserved place),
    // so a flood for other ids from the owner's address cannot take it away.
    c.run("challenge_evict_address",
          "DELETE FROM challenges WHERE challenge IN (SELECT c.challenge FROM challenges c "
          "WHERE c.address=$1 AND EXISTS (SELECT 1 FROM challenges n WHERE "
          "n.user_id=c.user_id AND n.address=c.address AND n.issue_order > c.issue_order) "
          "ORDER BY c.issue_order DESC OFFSET $2)",
          {address, static_cast<std::int64_t>(limits_.per_address - 1)});
    auto ins = c.run("challenge_insert",
                     "INSERT INTO challenges(challenge, user_id, address, expires_ms) "
                     "VALUES($1, $2, $3, " QN_PG_NOW_MS " + $4) RETURNING issue_order",
                     {challenge, user_id, address, static_cast<std::int64_t>(lifetime_.count())});
    // Issue numbers only grow, so everything numbered `overall` or more below
    // this one is older than the newest `overall` (fewer remain where numbers
    // were skipped): one index range, however many challenges are live.
    c.run("challenge_evict_overall", "DELETE FROM challenges WHERE issue_order <= $1",
          {ins.int64(0, 0) - static_cast<std::int64_t>(limits_.overall)});
  });
  return challenge;
}

bool PgChallenges::consume(const std::string& challenge, const std::string& user_id) {
  // One statement: two nodes consuming the same challenge at once cannot both
  // get its row.
  auto c = pool_.acquire();
  auto r = c->run("challenge_consume",
                  "DELETE FROM challenges WHERE challenge=$1 "
                  "RETURNING user_id, expires_ms > " QN_PG_NOW_MS " AS live",
                  {challenge});
  if (r.rows() == 0) return false;
  return r.bytes(0, 0) == user_id && r.bytes(0, 1) == std::string(1, '\1');
}

}  // namespace qn::relay
