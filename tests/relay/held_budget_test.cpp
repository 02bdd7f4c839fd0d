// Shares and budgets of held messages: who is refused when, with which status,
// and that room comes back when messages leave (acknowledged, expired, not stored).
#include "store/held_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::relay {
namespace {

// Ten places and 1000 bytes per recipient: a sender or an address may hold
// two places or 200 bytes of them, strangers together five places or 500 bytes.
constexpr BudgetLimits kLimits{10, 1000, 20, 50, 2000, 5000};

// The status of a posting: 200 when room was taken (and the message is then
// stored as number `seq`), else the refusal's status.
int post(HeldBudget& b, const std::string& to, const std::string& from, const std::string& address,
         std::uint64_t bytes, std::int64_t seq, std::int64_t at_ms = 1000) {
  auto room = b.reserve(to, "id" + std::to_string(seq), from, address, bytes, at_ms);
  if (auto* refusal = std::get_if<BudgetRefusal>(&room)) {
    EXPECT_FALSE(refusal->reason.empty());
    return refusal->status;
  }
  b.confirm(std::get<HeldBudget::Ticket>(room), seq);
  return 200;
}

TEST(HeldBudget, SharesOfARecipientsQueue) {
  HeldBudget b(kLimits);
  // Bob acknowledged a message of alice's once: she is one of his contacts.
  EXPECT_EQ(post(b, "bob", "alice", "10.1.1.1", 10, 100), 200);
  EXPECT_FALSE(b.is_contact("bob", "alice"));
  b.acknowledged(100, "bob", "alice");
  EXPECT_TRUE(b.is_contact("bob", "alice"));

  std::int64_t seq = 0;
  // One sender: two places.
  EXPECT_EQ(post(b, "bob", "mallory", "10.6.6.6", 10, ++seq), 200);
  EXPECT_EQ(post(b, "bob", "mallory", "10.6.6.6", 10, ++seq), 200);
  EXPECT_EQ(post(b, "bob", "mallory", "10.6.6.6", 10, ++seq), 429);
  // A repeat of a held message takes no room: it is stored once, and answered.
  auto repeat = b.reserve("bob", "id1", "mallory", "10.6.6.6", 10, 1000);
  ASSERT_TRUE(std::holds_alternative<HeldBudget::Ticket>(repeat));
  EXPECT_EQ(std::get<HeldBudget::Ticket>(repeat), HeldBudget::kNoRoom);
  // Other senders from the same address: the address's two places are taken.
  EXPECT_EQ(post(b, "bob", "forged-1", "10.6.6.6", 10, ++seq), 429);
  // The same sender to someone else: another recipient's share.
  EXPECT_EQ(post(b, "carol", "mallory", "10.6.6.6", 10, ++seq), 200);
  // Strangers from other addresses: five places in all for bob (two are taken).
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post(b, "bob", "s" + std::to_string(i), "10.7.0." + std::to_string(i), 10, ++seq),
              200);
  }
  EXPECT_EQ(post(b, "bob", "s9", "10.7.0.9", 10, ++seq), 429);
  // A sender bob has acknowledged before is no stranger: she still has room.
  EXPECT_EQ(post(b, "bob", "alice", "10.1.1.1", 10, ++seq), 200);
  EXPECT_EQ(post(b, "bob", "alice", "10.1.1.1", 10, ++seq), 200);
  EXPECT_EQ(post(b, "bob", "alice", "10.1.1.1", 10, ++seq), 429);  // her own share
  // Bytes count like places: a sender's 200 bytes.
  EXPECT_EQ(post(b, "dave", "erin", "10.2.2.2", 201, ++seq), 429);
  EXPECT_EQ(post(b, "dave", "erin", "10.2.2.2", 200, ++seq), 200);
}

TEST(HeldBudget, StorageBudgetsAnswer507AndRoomComesBack) {
  HeldBudget b(kLimits);
  std::int64_t seq = 0;
  // 2000 bytes from one address, over many recipients.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post(b, "r" + std::to_string(i), "m", "10.6.6.6", 200, ++seq), 200);
  }
  EXPECT_EQ(post(b, "r10", "m", "10.6.6.6", 1, ++seq), 507);
  // 5000 bytes in all.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(post(b, "q" + std::to_string(i), "n", "10.7.0." + std::to_string(i), 200, ++seq),
              200);
  }
  EXPECT_EQ(post(b, "x", "y", "10.8.0.1", 1, ++seq), 507);
  // A posting not stored gives its room back; an acknowledged message too.
  auto room = b.reserve("x", "unstored", "y", "10.8.0.1", 0, 1000);
  ASSERT_TRUE(std::holds_alternative<HeldBudget::Ticket>(room));
  b.release(std::get<HeldBudget::Ticket>(room));
  b.acknowledged(1, "r0", "m");
  EXPECT_EQ(post(b, "r10", "m", "10.6.6.6", 200, ++seq), 200);
}

TEST(HeldBudget, ExpiryAndReloadKeepTheAccountsTrue) {
  HeldBudget b(kLimits);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 1, 100), 200);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 2, 200), 200);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 3, 300), 429);
  b.expire(150);  // number 1 was dropped by the store
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 3, 300), 200);

  // What storage holds replaces the accounts (another node acknowledged 2 and 3,
  // and stored 7 for mallory).
  std::vector<HeldSize> stored = {{7, "bob", "id7", "mallory", 400, 10}};
  b.reload([&](const std::function<void(const HeldSize&)>& each) {
    for (const auto& m : stored) each(m);
  });
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 8, 500), 200);
  EXPECT_EQ(post(b, "bob", "mallory", "10.9.9.9", 10, 9, 500), 200);
  EXPECT_EQ(post(b, "bob", "mallory", "10.9.9.9", 10, 10, 500), 429);
}

TEST(HeldBudget, NumbersCountPerRecipient) {
  // A cluster numbers each recipient's queue on its own: bob's number 1 and
  // carol's number 1 are two messages, each acknowledged and expired apart.
  // A sender has two places in each queue.
  HeldBudget b(kLimits);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 1, 100), 200);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 2, 300), 200);
  EXPECT_EQ(post(b, "carol", "m", "10.6.6.6", 10, 1, 200), 200);

  b.acknowledged(1, "bob", "m");  // bob's, not carol's
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 3, 300), 200);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 4, 300), 429);
  EXPECT_EQ(post(b, "carol", "m", "10.6.6.6", 10, 2, 300), 200);
  EXPECT_EQ(post(b, "carol", "m", "10.6.6.6", 10, 3, 300), 429);  // her number 1 is still held

  b.expire(250);  // carol's number 1, stored at 200, is the only one that old
  EXPECT_EQ(post(b, "carol", "m", "10.6.6.6", 10, 3, 300), 200);
  EXPECT_EQ(post(b, "bob", "m", "10.6.6.6", 10, 4, 300), 429);
}

}  // namespace
}  // namespace qn::relay
