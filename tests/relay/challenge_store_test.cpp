// Bounds on live challenges: going past one replaces the oldest challenge within
// it and never refuses, only the requester's own share is touched, and within an
// address's share each id keeps its newest.
#include "hub/challenge_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

namespace qn::relay {
namespace {

using namespace std::chrono_literals;

class ChallengeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  ChallengeStore store{60s, ChallengeStore::Limits{2, 3, 5}};
};

TEST_F(ChallengeStoreTest, ChallengeIsUsableOnceAndOnlyByItsUser) {
  const auto c = store.issue("aaaa", "10.0.0.1");
  EXPECT_EQ(c.size(), 64u);
  EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(store.consume(c, "bbbb"));
  EXPECT_FALSE(store.consume(c, "aaaa"));  // used up by the failed attempt
  EXPECT_TRUE(store.consume(store.issue("aaaa", "10.0.0.1"), "aaaa"));
}

TEST_F(ChallengeStoreTest, EachBoundReplacesTheOldestWithinItsOwnScope) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> flood;  // (user, address)
    bool victims_oldest_survives;
  };
  // The victim holds two challenges from 10.0.0.1, issued first.
  const std::vector<Case> cases = {
      {"same user, other address", {{"vvvv", "10.9.9.9"}, {"vvvv", "10.9.9.9"}, {"vvvv", "10.9.9.9"}},
       true},
      {"same user and address", {{"vvvv", "10.0.0.1"}}, false},
      {"other users, same address", {{"mmmm", "10.0.0.1"}, {"mmmm", "10.0.0.1"}}, false},
      {"many other users, same address",
       {{"m1", "10.0.0.1"}, {"m2", "10.0.0.1"}, {"m3", "10.0.0.1"}, {"m1", "10.0.0.1"},
        {"m2", "10.0.0.1"}, {"m3", "10.0.0.1"}, {"m4", "10.0.0.1"}},
       false},
      {"other users, other address", {{"mmmm", "10.9.9.9"}, {"nnnn", "10.9.9.9"}}, true},
      // Three addresses' worth pass the overall bound of five: the oldest overall go.
      {"overall", {{"m1", "10.1.0.1"}, {"m2", "10.1.0.2"}, {"m3", "10.1.0.3"}, {"m4", "10.1.0.4"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChallengeStore s{60s, ChallengeStore::Limits{2, 3, 5}};
    const auto oldest = s.issue("vvvv", "10.0.0.1");
    const auto newest = s.issue("vvvv", "10.0.0.1");
    for (const auto& [user, address] : c.flood) s.issue(user, address);
    EXPECT_EQ(s.consume(oldest, "vvvv"), c.victims_oldest_survives);
    // The newest keeps its place against requests for other ids from its own
    // address, so a sign-in in progress is never undone by them.
    EXPECT_TRUE(s.consume(newest, "vvvv"));
    // Whatever the flood, the challenge issued last is always there to use.
    const auto fresh = s.issue("vvvv", "10.0.0.1");
    EXPECT_TRUE(s.consume(fresh, "vvvv"));
  }
}

TEST_F(ChallengeStoreTest, ExpiredChallengesAreRefused) {
  ChallengeStore s{1ms, {}};
  const auto c = s.issue("aaaa", "10.0.0.1");
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(s.consume(c, "aaaa"));
}

}  // namespace
}  // namespace qn::relay
