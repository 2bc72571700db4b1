#include "side_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace mirto::daemon {
namespace {

// Tasks run in the order given, whether the thread was told to expect them or not, and a task
// that was expected and never came leaves it waiting for the next one as before.
TEST(SideThreadTest, RunsTasksInOrderExpectedOrNot) {
  std::vector<int> ran;
  SideThread side;
  side.Expect();
  auto first = side.Run([&] { ran.push_back(1); });
  auto second = side.Run([&] { ran.push_back(2); });
  second.get();
  first.get();
  side.Expect();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the awake wait: asleep again
  side.Run([&] { ran.push_back(3); }).get();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// The service ends with its workers: a thread told to expect a task that never comes still ends,
// and what is queued when it is asked to end runs first.
TEST(SideThreadTest, EndsAfterItsQueuedTasksEvenWhileExpecting) {
  int ran = 0;
  {
    SideThread side;
    side.Expect();
  }
  {
    SideThread side;
    (void)side.Run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ran;
    });
    (void)side.Run([&] { ++ran; });
  }
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace mirto::daemon
