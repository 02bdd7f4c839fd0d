// The shared commit in front of the real SQLite storage: results and order of
// completions, a failing batch failing whole, back-pressure, and the drain at stop.
#include "store/group_commit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite_storage.h"

namespace qn::relay {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh SQLite file with bob as its one registered user, so a store to another
// name is answered UnknownRecipient unless the test registers that name first. The tests drive
// GroupCommit against storage_ and then read the same storage directly to see what was really
// kept.
class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel from sharing one database file.
    dir_ = std::filesystem::temp_directory_path() /
           ("qn-group-commit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "relay.db").string();
    open();
    storage_->register_user("bob", "bob-key");
  }
  // The storage goes first, so its connection is closed before the files under it are removed.
  void TearDown() override {
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The assignment builds the new storage before it destroys the old one, so a caller that needs
  // the old connection gone resets storage_ first, as poison() does.
  void open() { storage_ = std::make_unique<SqliteStorage>(path_); }

  // An engine failure of the real kind: SQLite aborts any insert of this id.
  void poison(const std::string& message_id) {
    // The trigger is added over a separate connection while the storage is closed. It lives in the
    // database file, so it still acts after the storage is opened again.
    storage_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // For poison("bad") the condition reads NEW.message_id='bad'. The id is pasted in as it is, so
    // it must hold no quote. RAISE(ABORT) makes that one insert return an error; inserts of other
    // ids pass the trigger untouched.
    const std::string sql = "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.message_id='" +
                            message_id + "' BEGIN SELECT RAISE(ABORT, 'poisoned'); END;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    open();
  }

  // The sender is fixed to alice, which ack() relies on to name the same message.
  // SeveralWritersCommitEveryChangeOnceAndCompleteEach gives bob 4 * 25 = 100 messages, exactly
  // max_held here and the last argument in held_ids(), so a test with more has to revisit both.
  static QueuedChange store(const std::string& to, const std::string& id) {
    QueuedChange c;
    c.kind = QueuedChange::Kind::Store;
    c.message = {0, to, id, "alice", 1000, {}};
    c.body = std::make_shared<const std::string>("{\"id\":\"" + id + "\"}");
    c.max_held = 100;
    c.not_before_ms = 0;
    return c;
  }
  // Carries just the id and the sender; the recipient keeps its default value.
  static QueuedChange ack(const std::string& id) {
    QueuedChange c;
    c.kind = QueuedChange::Kind::Acknowledge;
    c.message.message_id = id;
    c.message.sender_id = "alice";
    return c;
  }

  // Reads the storage directly, past the shared commit, so the tests call it after the
  // GroupCommit's scope has closed and nothing is queued any more.
  std::vector<std::string> held_ids() {
    std::vector<std::string> ids;
    for (const auto& m : storage_->held_after("bob", 0, 0, 100)) ids.push_back(m.message_id);
    return ids;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<SqliteStorage> storage_;
};

// A copy of one change's outcome, made inside the completion, so that the checks need no reference
// to the QueuedChange afterwards.
struct Seen {
  std::string id;
  CommitStatus status;
  StoreResult result;
  std::int64_t seq;
  std::size_t removed;
};

// Three stores fill the first batch; m3 and the acknowledgement of m1 come after it. The
// acknowledgement therefore meets a message that an earlier commit stored.
TEST_F(GroupCommitTest, CompletionsFollowTheQueueWithEachChangesResult) {
  // Declared outside the inner scope because completions still run while the GroupCommit is being
  // destroyed, and they write to both.
  std::mutex mu;
  std::vector<Seen> seen;
  {
    // A long wait and a batch of 3: the first three changes share one commit.
    GroupCommit commits(*storage_, {3, 64, std::chrono::microseconds(500'000)});
    auto record = [&](QueuedChange& c, CommitStatus s) {
      std::lock_guard lock(mu);
      seen.push_back({c.message.message_id, s, c.stored.result, c.stored.seq, c.removed.size()});
    };
    commits.submit(store("bob", "m1"), record);
    commits.submit(store("bob", "m1"), record);      // same id, same batch
    commits.submit(store("nobody", "m2"), record);   // not a registered user
    commits.submit(store("bob", "m3"), record);
    commits.submit(ack("m1"), record);
  }  // the destructor commits what is still queued
  // With the GroupCommit gone no completion can run any more, so seen is read without the lock.
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::pair<std::string, StoreResult>> expected = {
      {"m1", StoreResult::Stored}, {"m1", StoreResult::Duplicate},
      {"m2", StoreResult::UnknownRecipient}, {"m3", StoreResult::Stored}};
  // Covers the four stores. The fifth entry is the acknowledgement, which has no store result and
  // is checked by its removed count below.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].id, expected[i].first) << i;
    EXPECT_EQ(seen[i].status, CommitStatus::Committed) << i;
    EXPECT_EQ(seen[i].result, expected[i].second) << i;
  }
  EXPECT_LT(seen[0].seq, seen[3].seq);
  // One row goes although m1 was submitted twice: the duplicate was answered but added no second
  // row. That leaves m3 alone.
  EXPECT_EQ(seen[4].removed, 1u);
  EXPECT_EQ(held_ids(), std::vector<std::string>{"m3"});

  // Durable: a new connection to the file sees the same.
  storage_.reset();
  open();
  EXPECT_EQ(held_ids(), std::vector<std::string>{"m3"});
}

// The batch size of 3 puts a, bad and b in one commit and c in the next. The long wait gives the
// three time to gather, and the expected statuses depend on that grouping.
TEST_F(GroupCommitTest, AFailingChangeFailsItsWholeBatchAndNothingElse) {
  poison("bad");
  std::mutex mu;
  std::vector<Seen> seen;
  auto record = [&](QueuedChange& c, CommitStatus s) {
    std::lock_guard lock(mu);
    seen.push_back({c.message.message_id, s, c.stored.result, c.stored.seq, c.removed.size()});
  };
  {
    GroupCommit commits(*storage_, {3, 64, std::chrono::microseconds(500'000)});
    commits.submit(store("bob", "a"), record);
    commits.submit(store("bob", "bad"), record);
    commits.submit(store("bob", "b"), record);
    commits.submit(store("bob", "c"), record);  // the next batch
  }
  ASSERT_EQ(seen.size(), 4u);
  // The inserts of a and b hit no trigger, yet they report StorageFailed too, because they share
  // the commit with bad.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].status, CommitStatus::StorageFailed) << i;
  EXPECT_EQ(seen[3].status, CommitStatus::Committed);
  EXPECT_EQ(seen[3].result, StoreResult::Stored);
  // Nothing of the failed batch was kept, and its numbers were not burnt in a
  // way that lets a later message be numbered below an earlier one.
  EXPECT_EQ(held_ids(), std::vector<std::string>{"c"});
  // Goes straight to the storage, since the GroupCommit has ended. The call takes a pointer and
  // writes the result into next, so next has to outlive it.
  QueuedChange next = store("bob", "d");
  storage_->commit_changes({&next});
  EXPECT_EQ(next.stored.result, StoreResult::Stored);
  EXPECT_GT(next.stored.seq, seen[3].seq);
}

// Batch and queue both hold one change. x1 is with the writer, x2 takes the single place in the
// queue, and x3 has to wait inside submit() until x1's completion returns.
TEST_F(GroupCommitTest, SubmittersWaitWhileTheQueueIsFull) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // Declared after the promise and the counter, so it is destroyed before them: completions that
  // run during the drain still find both alive.
  GroupCommit commits(*storage_, {1, 1, std::chrono::microseconds(0)});
  // The first completion holds the writer; the second change fills the queue.
  commits.submit(store("bob", "x1"), [&](QueuedChange&, CommitStatus) {
    released.wait();
    ++done;
  });
  auto count = [&](QueuedChange&, CommitStatus) { ++done; };
  // Queued behind it (waits, if at all, only until the writer has taken x1).
  commits.submit(store("bob", "x2"), count);
  std::atomic<bool> third_returned{false};
  std::thread third([&] {
    commits.submit(store("bob", "x3"), count);
    third_returned = true;
  });
  // Gives the third thread time to reach submit(). A slow start can only make the check below
  // pass, not fail.
  std::this_thread::sleep_for(150ms);
  // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that was not joined
  // and keep the writer waiting on the promise.
  EXPECT_FALSE(third_returned.load());
  // Has to come before the join, as the third thread cannot return while the writer is held.
  release.set_value();
  third.join();
  EXPECT_TRUE(third_returned.load());
}

// Ten changes do not fill a batch of 64, and the wait is ten seconds, so the commits are expected
// from the destructor and not from a full batch or a timer.
TEST_F(GroupCommitTest, StoppingCommitsWhatIsQueued) {
  std::atomic<int> committed{0};
  {
    GroupCommit commits(*storage_, {64, 4096, std::chrono::microseconds(10'000'000)});
    for (int i = 0; i < 10; ++i) {
      commits.submit(store("bob", "q" + std::to_string(i)), [&](QueuedChange&, CommitStatus s) {
        if (s == CommitStatus::Committed) ++committed;
      });
    }
  }
  EXPECT_EQ(committed.load(), 10);
  EXPECT_EQ(held_ids().size(), 10u);
}

// Four threads submit 25 ids each, w0-0 to w3-24, all different. A change completed twice shows up
// as equal neighbours after sorting, a lost one as a count below 100.
TEST_F(GroupCommitTest, SeveralWritersCommitEveryChangeOnceAndCompleteEach) {
  std::mutex mu;
  std::vector<std::string> done;
  {
    GroupCommit::Limits limits{4, 64, std::chrono::microseconds(0), 4};
    GroupCommit commits(*storage_, limits);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; the rest is shared
      // by reference.
      submitters.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          commits.submit(store("bob", "w" + std::to_string(t) + "-" + std::to_string(i)),
                         [&](QueuedChange& c, CommitStatus s) {
                           std::lock_guard lock(mu);
                           if (s == CommitStatus::Committed &&
                               c.stored.result == StoreResult::Stored) {
                             done.push_back(c.message.message_id);
                           }
                         });
        }
      });
    }
    // The submitters end before the GroupCommit does, as they call submit() on it until their last
    // round.
    for (auto& t : submitters) t.join();
  }
  // The order in which several writers complete is not fixed, so the ids are sorted before they
  // are compared.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end());
  EXPECT_EQ(done.size(), 100u);
  EXPECT_EQ(held_ids().size(), 100u);
}

TEST_F(GroupCommitTest, SeveralWritersKeepEachRecipientsQueueOrder) {
  // Each recipient's stores go to one writer: their numbers and completions
  // follow the order of submission, whatever the other writers commit.
  const std::vector<std::string> recipients = {"bob", "carol", "dave", "erin", "frank"};
  for (const auto& r : recipients) storage_->register_user(r, r + "-key");
  std::mutex mu;
  // completed is filled by completions and needs the lock; submitted is touched by the test's
  // thread alone.
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> completed;
  std::map<std::string, std::vector<std::string>> submitted;
  {
    GroupCommit::Limits limits{3, 64, std::chrono::microseconds(0), 4};
    GroupCommit commits(*storage_, limits);
    for (int i = 0; i < 60; ++i) {
      for (const auto& r : recipients) {
        const std::string id = r + "-" + std::to_string(i);
        submitted[r].push_back(id);
        commits.submit(store(r, id), [&](QueuedChange& c, CommitStatus s) {
          // A failed ASSERT leaves just this completion. The entry is then missing, and the size
          // check below reports it.
          ASSERT_EQ(s, CommitStatus::Committed);
          ASSERT_EQ(c.stored.result, StoreResult::Stored);
          std::lock_guard lock(mu);
          completed[c.message.recipient].emplace_back(c.message.message_id, c.stored.seq);
        });
      }
    }
  }
  for (const auto& r : recipients) {
    const auto& seen = completed[r];
    // Stops before the loop if the sizes differ, since the loop indexes both lists with the same
    // i.
    ASSERT_EQ(seen.size(), submitted[r].size()) << r;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, submitted[r][i]) << r << " #" << i;
      if (i > 0) {
        EXPECT_GT(seen[i].second, seen[i - 1].second) << r << " #" << i;
      }
    }
  }
}

}  // namespace
}  // namespace qn::relay
