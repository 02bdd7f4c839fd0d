// The push window's accounting, without sockets: what goes out at once, what
// waits in storage, and when stuck messages stop holding their places.
#include "hub/push_window.h"

#include <gtest/gtest.h>

namespace qn::relay {
namespace {

using namespace std::chrono_literals;
using Clock = PushWindow::Clock;

TEST(PushWindow, NewConnectionReadsStorageFirstThenTakesLiveMessagesInOrder) {
  PushWindow w(3, 1000, 60s);
  // Behind at first: a live message waits in storage with the older ones.
  EXPECT_FALSE(w.offer_live(5, 10));
  EXPECT_TRUE(w.behind());
  EXPECT_TRUE(w.offer_held(2, 10));
  EXPECT_TRUE(w.offer_held(5, 10));
  w.caught_up();
  // Already read from storage: not pushed twice.
  EXPECT_FALSE(w.offer_live(5, 10));
  EXPECT_TRUE(w.offer_live(7, 10));
  EXPECT_EQ(w.cursor(), 7);
  // Full: the next one waits in storage, and so does every later one, even after
  // room opens, until storage has been read again (order is kept).
  EXPECT_FALSE(w.offer_live(8, 10));
  w.acknowledged(2);
  EXPECT_FALSE(w.offer_live(9, 10));
  EXPECT_TRUE(w.behind());
  EXPECT_TRUE(w.offer_held(8, 10));
  EXPECT_EQ(w.in_flight(), 3u);
}

TEST(PushWindow, BytesLimitLetsOneLargeMessageIntoAnEmptyWindow) {
  PushWindow w(64, 100, 60s);
  EXPECT_TRUE(w.offer_held(1, 250));  // larger than the whole window
  EXPECT_FALSE(w.has_room());
  EXPECT_FALSE(w.offer_held(2, 1));
  w.acknowledged(1);
  EXPECT_TRUE(w.offer_held(2, 60));
  EXPECT_TRUE(w.offer_held(3, 60));  // 60 < 100 before it: allowed to pass the limit once
  EXPECT_FALSE(w.offer_held(4, 1));
}

TEST(PushWindow, UnacknowledgedMessagesLeaveAfterTheTimeoutCountedFromTheirWrite) {
  PushWindow w(2, 1000, 60s);
  const auto t0 = Clock::now();
  ASSERT_TRUE(w.offer_held(1, 10));
  ASSERT_TRUE(w.offer_held(2, 10));
  w.written(1, t0);
  // Message 2 is still queued, not written: its place is kept whatever the time.
  EXPECT_EQ(w.expire(t0 + 59s), std::optional<Clock::time_point>(t0 + 60s));
  EXPECT_EQ(w.in_flight(), 2u);
  EXPECT_EQ(w.expire(t0 + 60s), std::nullopt);
  EXPECT_EQ(w.in_flight(), 1u);
  // Gone from the window, not re-offered on this connection.
  EXPECT_FALSE(w.offer_held(1, 10));
  EXPECT_TRUE(w.offer_held(3, 10));
  // A late acknowledgement of the forgotten one changes nothing.
  w.acknowledged(1);
  EXPECT_EQ(w.in_flight(), 2u);
}

}  // namespace
}  // namespace qn::relay
