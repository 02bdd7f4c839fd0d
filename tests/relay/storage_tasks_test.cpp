// The threads that run requests' storage calls: every accepted task runs, a
// full queue refuses at once instead of growing, and stopping runs what waits.
#include "store/storage_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace qn::relay {
namespace {

TEST(StorageTasksTest, AFullQueueRefusesAndEveryAcceptedTaskRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    StorageTasks tasks(1, 3);
    // The only thread is held inside this task; the queue then fills.
    ASSERT_TRUE(tasks.try_post([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks.try_post([&] { ++ran; })) << i;
    bool dropped_ran = false;
    EXPECT_FALSE(tasks.try_post([&] { dropped_ran = true; }));
    release.set_value();
    EXPECT_FALSE(dropped_ran);
  }  // stopping runs the three queued ones
  EXPECT_EQ(ran.load(), 4);
}

TEST(StorageTasksTest, AThrowingTaskDoesNotStopTheOthers) {
  std::atomic<int> ran{0};
  {
    StorageTasks tasks(1, 8);
    ASSERT_TRUE(tasks.try_post([] { throw std::runtime_error("database gone"); }));
    ASSERT_TRUE(tasks.try_post([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace qn::relay
