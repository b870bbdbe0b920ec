/*
 * Tests a bounded queue between threads: order is kept, and closing refuses new posts while queued
 * items can still be taken.
 */
#include "plugin/blocking_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace azd {
namespace {

TEST(BlockingQueue, KeepsOrderAndWaitsForRoom) {
  // Room for one item means the 100 posts can finish only as the main thread takes.
  BlockingQueue<int> queue(1);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.Post(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(queue.Take(), i);
  producer.join();
}

TEST(BlockingQueue, CloseDrainsThenEnds) {
  BlockingQueue<std::string> queue(4);
  ASSERT_TRUE(queue.Post("a"));
  ASSERT_TRUE(queue.Post("b"));
  queue.Close();
  EXPECT_FALSE(queue.Post("c"));
  EXPECT_EQ(queue.Take(), "a");
  EXPECT_EQ(queue.Take(), "b");
  EXPECT_EQ(queue.Take(), std::nullopt);
  EXPECT_EQ(queue.TakeFor(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(BlockingQueue, CloseReleasesWaitingPosterAndTaker) {
  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.Post(1));
  std::thread poster([&] { EXPECT_FALSE(full.Post(2)); });
  BlockingQueue<int> empty(1);
  std::thread taker([&] { EXPECT_EQ(empty.Take(), std::nullopt); });
  // Either thread may reach its call before or after this; both orders must give the same result,
  // and a missed release hangs the join.
  full.Close();
  empty.Close();
  poster.join();
  taker.join();
}

}  // namespace
}  // namespace azd
