// Changes queued by one burst of requests: held back until the burst ends,
// then committed and answered once each, in order; outside a burst a change
// goes straight to the writer.
#include "api/commit_burst.h"

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite_storage.h"
#include "temp_dir.h"

namespace qn::relay {
namespace {

QueuedChange store(const std::string& id) {
  QueuedChange c;
  c.kind = QueuedChange::Kind::Store;
  c.message = {0, "bob", id, "alice", 1000, {}};
  c.body = std::make_shared<const std::string>("{\"id\":\"" + id + "\"}");
  c.max_held = 100;
  return c;
}

QueuedChange ack(const std::string& id) {
  QueuedChange c;
  c.kind = QueuedChange::Kind::Acknowledge;
  c.message.message_id = id;
  c.message.sender_id = "alice";
  return c;
}

class CommitBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<SqliteStorage>(dir_.file("relay.db"));
    storage_->register_user("bob", "bob-key");
    commits_ = std::make_unique<GroupCommit>(*storage_);
  }

  // A completion that records "<id> <committed?>" and fulfils `all` at the `expected`th.
  GroupCommit::Completion record(std::size_t expected) {
    return [this, expected](QueuedChange& c, CommitStatus status) {
      std::lock_guard lock(mu_);
      done_.push_back(c.message.message_id + (status == CommitStatus::Committed ? " ok" : " failed"));
      if (done_.size() == expected) all_.set_value();
    };
  }
  std::vector<std::string> held() {
    std::vector<std::string> ids;
    for (const auto& m : storage_->held_after("bob", 0, 0, 100)) ids.push_back(m.message_id);
    return ids;
  }

  qn::test::TempDir dir_;  // first: outlives the storage and the writer
  std::unique_ptr<SqliteStorage> storage_;
  std::unique_ptr<GroupCommit> commits_;
  std::mutex mu_;
  std::vector<std::string> done_;
  std::promise<void> all_;
};

TEST_F(CommitBurstTest, ChangesWaitForTheBurstsEndThenCommitInOrder) {
  std::vector<std::function<void()>> ends;
  const AfterReady after_ready = [&](std::function<void()> end) { ends.push_back(std::move(end)); };
  open_commit_burst(*commits_, after_ready);
  submit_change(*commits_, store("m1"), record(3));
  submit_change(*commits_, store("m2"), record(3));
  open_commit_burst(*commits_, after_ready);  // still open: no second end
  submit_change(*commits_, ack("m1"), record(3));
  ASSERT_EQ(ends.size(), 1u);
  // Held in the burst: the writer has not seen any of them.
  EXPECT_TRUE(held().empty());
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(done_.empty());
  }
  ends.front()();
  ASSERT_EQ(all_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done_, (std::vector<std::string>{"m1 ok", "m2 ok", "m1 ok"}));
  EXPECT_EQ(held(), std::vector<std::string>{"m2"});

  // Once ended, a change goes straight to the writer; a new burst opens anew.
  std::promise<void> straight;
  submit_change(*commits_, store("m3"), [&](QueuedChange&, CommitStatus) { straight.set_value(); });
  ASSERT_EQ(straight.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  open_commit_burst(*commits_, after_ready);
  EXPECT_EQ(ends.size(), 2u);
  ends.back()();  // an empty burst ends quietly
  EXPECT_EQ(held(), (std::vector<std::string>{"m2", "m3"}));
}

TEST_F(CommitBurstTest, AConnectionsLaterChangeJoinsItsEarlierBurstOnAnotherThread) {
  // One connection's frames handled on two io threads, each with its own
  // burst; the later burst ends first.
  CommitTrail connection;
  std::function<void()> end_first;
  std::function<void()> end_second;
  std::thread([&] {
    open_commit_burst(*commits_, [&](std::function<void()> end) { end_first = std::move(end); });
    FollowCommitTrail follow(connection);
    submit_change(*commits_, store("m1"), record(3));
  }).join();
  std::thread([&] {
    open_commit_burst(*commits_, [&](std::function<void()> end) { end_second = std::move(end); });
    {
      FollowCommitTrail follow(connection);
      submit_change(*commits_, store("m2"), record(3));
    }
    submit_change(*commits_, store("other"), record(3));  // another connection's
  }).join();
  ASSERT_TRUE(end_first && end_second);
  end_second();
  end_first();
  ASSERT_EQ(all_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The other connection's change went with the second burst; m2 waited for m1.
  EXPECT_EQ(held(), (std::vector<std::string>{"other", "m1", "m2"}));
}

}  // namespace
}  // namespace qn::relay
