// The client-side mirror of Resource Manager's read budget: its arithmetic at
// given instants, its corrections from the answers, and the blocking pacer.
#include "azure-plugin/arm/pacing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/resource_manager.h"
#include "tests/azure-plugin/arm/arm_test_support.h"

namespace azd::arm {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;
using testing::Answer;
using testing::FakeTransport;
using testing::StaticCredential;

TEST(TokenBucket, HandsOutTheCapacityThenRefillsAtTheRate) {
  const Clock::time_point t0{};
  TokenBucket bucket({.capacity = 3, .refillPerSecond = 2}, t0);
  for (uint64_t ticket = 1; ticket <= 3; ++ticket) {
    auto take = bucket.TryTake(t0);
    ASSERT_TRUE(take.taken);
    EXPECT_EQ(take.ticket, ticket);
  }
  auto refused = bucket.TryTake(t0);
  EXPECT_FALSE(refused.taken);
  EXPECT_EQ(refused.wait, std::chrono::duration_cast<Clock::duration>(500ms));
  EXPECT_FALSE(bucket.TryTake(t0 + 499ms).taken);
  EXPECT_TRUE(bucket.TryTake(t0 + 500ms).taken);
  // Never more than the capacity, however long it rests.
  EXPECT_DOUBLE_EQ(bucket.Level(t0 + 1h), 3.0);
}

TEST(TokenBucket, AnswerCorrectsTheMirrorLessEveryRequestTheServerMayNotHaveCountedYet) {
  const Clock::time_point t0{};
  TokenBucket bucket({.capacity = 250, .refillPerSecond = 25}, t0);
  std::vector<TokenBucket::Take> takes;
  for (int i = 1; i <= 10; ++i) takes.push_back(bucket.TryTake(t0));
  EXPECT_DOUBLE_EQ(bucket.Level(t0), 240.0);
  // The server had 100 left after the fifth request. Nothing had been answered
  // when the fifth was sent, so the nine others may all still be uncounted.
  bucket.Observe(takes[4], 100, t0);
  EXPECT_DOUBLE_EQ(bucket.Level(t0), 91.0);
  // Four answers come back; a request sent after them can only have been
  // served after those four: 11 sent, itself and those four excluded.
  for (int i = 0; i < 4; ++i) bucket.Done();
  const auto eleventh = bucket.TryTake(t0);
  bucket.Observe(eleventh, 50, t0);
  EXPECT_DOUBLE_EQ(bucket.Level(t0), 44.0);
  // It may also raise the mirror, but never above the capacity.
  bucket.Observe(eleventh, 1000, t0);
  EXPECT_DOUBLE_EQ(bucket.Level(t0), 250.0);
  // Another principal emptied the budget: the mirror goes below zero and the
  // next token is that much further away.
  bucket.Observe(eleventh, 0, t0);
  EXPECT_DOUBLE_EQ(bucket.Level(t0), -6.0);
  auto take = bucket.TryTake(t0);
  EXPECT_FALSE(take.taken);
  EXPECT_EQ(take.wait, std::chrono::duration_cast<Clock::duration>(280ms));
}

TEST(TokenBucket, PauseHoldsEveryTokenUntilItsEndAndEmptiesTheMirror) {
  const Clock::time_point t0{};
  TokenBucket bucket({.capacity = 250, .refillPerSecond = 25}, t0);
  bucket.PauseUntil(t0 + 6s, t0);
  auto during = bucket.TryTake(t0 + 1s);
  EXPECT_FALSE(during.taken);
  EXPECT_EQ(during.wait, std::chrono::duration_cast<Clock::duration>(5s));
  // The refill starts at the end of the pause: one token 40 ms after it.
  EXPECT_FALSE(bucket.TryTake(t0 + 6s).taken);
  EXPECT_TRUE(bucket.TryTake(t0 + 6s + 40ms).taken);
  // A shorter pause does not cut a longer one short.
  bucket.PauseUntil(t0 + 20s, t0 + 7s);
  bucket.PauseUntil(t0 + 10s, t0 + 7s);
  EXPECT_FALSE(bucket.TryTake(t0 + 15s).taken);
}

TEST(ReadPacer, ManyThreadsEachGetOneDistinctTicket) {
  ReadPacer pacer({.capacity = 5, .refillPerSecond = 2000});
  constexpr int kThreads = 40;
  constexpr int kEach = 5;
  std::mutex mutex;
  std::multiset<uint64_t> tickets;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const uint64_t ticket = pacer.Acquire().ticket;
        pacer.Done();
        std::lock_guard guard(mutex);
        tickets.insert(ticket);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(tickets.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*tickets.begin(), 1u);
  EXPECT_EQ(*tickets.rbegin(), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(std::set<uint64_t>(tickets.begin(), tickets.end()).size(), tickets.size());
}

TEST(ReadPacer, ZeroRateTurnsPacingOff) {
  ReadPacer pacer({.capacity = 1, .refillPerSecond = 0});
  EXPECT_FALSE(pacer.Enabled());
  for (int i = 0; i < 100; ++i) pacer.Acquire();  // would block for ever if it paced
}

TEST(ReadPacer, IsSharedPerEndpointSubscriptionAndClient) {
  const PacingOptions options;
  auto a = SharedReadPacer("https://management.example.com", "SUB-A", "client", options);
  EXPECT_EQ(a, SharedReadPacer("https://MANAGEMENT.example.com", "sub-a", "client", options));
  EXPECT_NE(a, SharedReadPacer("https://management.example.com", "sub-a", "other-client", options));
  EXPECT_NE(a, SharedReadPacer("https://management.example.com", "sub-b", "client", options));
  EXPECT_NE(a, SharedReadPacer("https://management.usgovcloudapi.net", "sub-a", "client", options));
}

// The pipeline feeds the remaining-reads header and 429s into the session's
// shared pacer. A slow refill keeps the levels readable.
TEST(PacingPolicy, FeedsRemainingReadsAndThrottlingIntoTheSharedPacer) {
  std::vector<HttpResponse> answers = {
      Answer(200, "{}", {{"x-ms-ratelimit-remaining-subscription-reads", "40"}}),
      Answer(429, R"({"error":{"code":"SubscriptionRequestsThrottled","message":"m"}})",
             {{"Retry-After", "2"}, {"x-ms-ratelimit-remaining-subscription-reads", "0"}}),
  };
  size_t next = 0;
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) -> TransportResult { return answers[next]; });
  ClientOptions options;
  options.cloud = AzurePublicCloud();
  options.transport = transport;
  options.pacing = {.capacity = 250, .refillPerSecond = 0.001};
  options.retry.maxTries = 1;
  auto pipeline = *Pipeline::Create("sub-pacing-policy", std::make_shared<StaticCredential>(), options);
  auto pacer = SharedReadPacer(AzurePublicCloud().resourceManagerEndpoint, "sub-pacing-policy", "test-client", {});
  EXPECT_NEAR(pacer->Level(), 250, 0.01);

  VirtualMachinesClient client(pipeline, "sub-pacing-policy");
  ASSERT_TRUE(client.Get("rg", "vm").has_value());
  EXPECT_NEAR(pacer->Level(), 40, 0.01);

  next = 1;
  ASSERT_FALSE(client.Get("rg", "vm").has_value());
  EXPECT_LE(pacer->Level(), 0.0);
}

}  // namespace
}  // namespace azd::arm
