// Retries and throttling waits: which answers are retried, how long each wait
// is, where the retries stop and what the error then says. The waits are
// recorded, not slept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/policies.h"
#include "azure-plugin/arm/resource_manager.h"
#include "tests/azure-plugin/arm/arm_test_support.h"

namespace azd::arm {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Answer;
using testing::FakeTransport;
using testing::LogCapture;
using testing::StaticCredential;

// Turns a time into the text form of an HTTP date, always in UTC, such as "Sun, 06 Nov 1994
// 08:49:37 GMT". The form has no fraction of a second, so a test that reads the date back must
// allow for up to a second lost.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
#ifdef _WIN32
  // The two calls take their arguments in opposite order. Both fill the caller's own struct, not a
  // static buffer shared between threads.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[64];
  // The literal GMT is right only because the fields were broken down in UTC above. The text is 29
  // characters long, so it fits the buffer with room for the final null.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

TEST(RequestedRetryWait, ReadsSecondsDatesAndMillisecondHeaders) {
  // One reading of the clock serves both to build the dated headers and as the "now" handed to the
  // function, so the results don't depend on how long the test takes.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<milliseconds> expected;
  };
  // Header names match in any case and spaces around the number are ignored. Zero is a real
  // answer, "retry at once", and differs from no value, which negative, unreadable, empty and
  // absent headers give. A date in the past becomes zero, not a negative wait. Either millisecond
  // header wins over Retry-After: 7 s beside 1500 ms gives 1500 ms. The 1200 s case shows that no
  // upper bound is applied at this stage.
  const std::vector<Case> cases = {
      {{{"Retry-After", "7"}}, milliseconds(7000)},
      {{{"retry-after", " 12 "}}, milliseconds(12000)},
      {{{"Retry-After", "0"}}, milliseconds(0)},
      {{{"Retry-After", "-3"}}, std::nullopt},
      {{{"Retry-After", "soon"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{}, std::nullopt},
      {{{"Retry-After", HttpDate(now - std::chrono::hours(1))}}, milliseconds(0)},
      {{{"Retry-After", "7"}, {"x-ms-retry-after-ms", "1500"}}, milliseconds(1500)},
      {{{"Retry-After", "7"}, {"retry-after-ms", "250"}}, milliseconds(250)},
      {{{"Retry-After", "1200"}}, milliseconds(1200000)},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    headers.entries = c.headers;
    // The value of the first header labels a failure. The case without headers needs the guard, as
    // there is no element 0 to read.
    EXPECT_EQ(RequestedRetryWait(headers, now), c.expected) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // An HTTP date: whole seconds, so the wait lies within a second of the target.
  HttpHeaders dated;
  // With now at 12:00:00.400, the target 12:00:30.400 is written as 12:00:30, which leaves 29600
  // ms. Hence a range and not an exact value.
  dated.Set("Retry-After", HttpDate(now + std::chrono::seconds(30)));
  const auto wait = RequestedRetryWait(dated, now);
  ASSERT_TRUE(wait.has_value());
  EXPECT_GE(*wait, milliseconds(29000));
  EXPECT_LE(*wait, milliseconds(30000));
}

// The second argument is the number of the try that failed, from 1, and the third a random number
// from 0 up to but not including 1. A random number of 0.5 leaves the delay unchanged, so the
// first checks show the doubling alone: 1000, 2000, 4000, then 8000 cut to 5000.
TEST(BackoffDelay, DoublesFromTheBaseWithinJitterAndStopsAtTheCap) {
  RetryOptions options;
  options.baseDelay = milliseconds(1000);
  options.maxDelay = milliseconds(5000);
  EXPECT_EQ(BackoffDelay(options, 1, 0.5), milliseconds(1000));
  EXPECT_EQ(BackoffDelay(options, 2, 0.5), milliseconds(2000));
  EXPECT_EQ(BackoffDelay(options, 3, 0.5), milliseconds(4000));
  EXPECT_EQ(BackoffDelay(options, 4, 0.5), milliseconds(5000));
  // A high try number must still give the cap: 29 doublings of 1000 ms go far beyond what a 32-bit
  // count of milliseconds holds.
  EXPECT_EQ(BackoffDelay(options, 30, 0.5), milliseconds(5000));
  // The ends of the jitter: 0.0 gives 80% of the base, and a number just under 1 gives just under
  // 120%, where 1199.9996 ms is cut down to 1199.
  EXPECT_EQ(BackoffDelay(options, 1, 0.0), milliseconds(800));
  EXPECT_EQ(BackoffDelay(options, 1, 0.999999), milliseconds(1199));
}

// A pipeline whose transport plays the scripted answers in order (the last one
// repeats), with the waits recorded.
struct Harness {
  // The transport and sleep callbacks keep a pointer to this harness, so it must stay in place,
  // neither copied nor moved, for as long as its pipeline is used. The script needs at least one
  // answer, because size() - 1 would wrap round on an empty one.
  explicit Harness(std::vector<TransportResult> script, int maxTries = 6) {
    transport = std::make_shared<FakeTransport>([this, script](const HttpRequest&) -> TransportResult {
      // The count goes on rising past the end of the script while the index stops at the last
      // answer. With two answers, the third request has calls at 2, picks min(2, 1) = 1 and leaves
      // calls at 3.
      const size_t i = std::min(calls++, script.size() - 1);
      return script[i];
    });
    ClientOptions options;
    options.cloud = AzurePublicCloud();
    options.cloud.resourceManagerEndpoint = "https://management.example.com";
    options.transport = transport;
    options.retry.maxTries = maxTries;
    options.retry.baseDelay = milliseconds(1000);
    options.retry.maxDelay = milliseconds(60000);
    options.retry.maxWait = std::chrono::seconds(300);
    options.retry.sleep = [this](milliseconds wait) { waits.push_back(wait); };
    // The lowest jitter, fixed, makes each back-off exactly 80% of its nominal delay: 800, 1600
    // and 3200 ms from the base of 1000.
    options.retry.random = [] { return 0.0; };
    options.pacing.refillPerSecond = 0;  // pacing is tested on its own
    // Counted over the whole process, so each harness creates its pipeline under a name that no
    // other harness uses.
    static std::atomic<int> unique{0};
    pipeline = *Pipeline::Create("sub-retry-" + std::to_string(unique++), std::make_shared<StaticCredential>(), options);
  }
  // Sends one read through the whole pipeline. The names given here reappear in the error and log
  // texts that the tests compare.
  Result<nlohmann::json> Get() { return VirtualMachinesClient(pipeline, "sub").Get("rg1", "vm1"); }

  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<Pipeline> pipeline;
  // Requests that reached the transport, first tries and retries alike.
  size_t calls = 0;
  // One entry for each call of the sleep callback, in order. Nothing really sleeps.
  std::vector<milliseconds> waits;
};

// The message speaks of 7 seconds whatever the header says. The test that pairs it with a header
// of 1200 shows that the wait is taken from the header, not from this text.
const std::string kThrottledBody =
    R"({"error":{"code":"SubscriptionRequestsThrottled","message":"Number of read requests exceeded. Please try again after '7' seconds."}})";

TEST(Retry, RetriableStatusesAreRetriedAndOthersAreNot) {
  for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) {
    SCOPED_TRACE(status);
    Harness h({Answer(status, "{}"), Answer(200, R"({"name":"vm1"})")});
    auto result = h.Get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(h.calls, 2u);
  }
  // The 200 that follows is there to expose a wrong retry: it would turn the result into a
  // success. 501 is in this list, so not every 5xx status is retried.
  for (long status : {400L, 401L, 403L, 404L, 409L, 501L}) {
    SCOPED_TRACE(status);
    Harness h({Answer(status, "{}"), Answer(200, "{}")});
    EXPECT_FALSE(h.Get().has_value());
    EXPECT_EQ(h.calls, 1u);
    EXPECT_TRUE(h.waits.empty());
  }
}

TEST(Retry, HonoursRetryAfterInSecondsAndAsADate) {
  Harness seconds({Answer(429, kThrottledBody, {{"Retry-After", "7"}}), Answer(200, "{}")});
  ASSERT_TRUE(seconds.Get().has_value());
  // Exactly 7000 ms: a requested wait replaces the back-off, which would have been 800 ms here,
  // and gets no jitter.
  EXPECT_THAT(seconds.waits, ElementsAre(milliseconds(7000)));

  const auto at = std::chrono::system_clock::now() + std::chrono::seconds(20);
  Harness dated({Answer(503, "{}", {{"Retry-After", HttpDate(at)}}), Answer(200, "{}")});
  ASSERT_TRUE(dated.Get().has_value());
  ASSERT_EQ(dated.waits.size(), 1u);
  // The policy takes the time later than this test does, and the date has lost its fraction of a
  // second, so the wait may fall somewhat short of 20 s but never exceed it.
  EXPECT_GE(dated.waits[0], milliseconds(18000));
  EXPECT_LE(dated.waits[0], milliseconds(20000));
}

TEST(Retry, BacksOffExponentiallyWithoutRetryAfter) {
  Harness h({Answer(500, "{}"), Answer(502, "{}"), Answer(504, "{}"), Answer(200, "{}")});
  ASSERT_TRUE(h.Get().has_value());
  EXPECT_THAT(h.waits, ElementsAre(milliseconds(800), milliseconds(1600), milliseconds(3200)));
}

TEST(Retry, GivesUpAfterTheBoundNamingOperationStatusCodeAndMessage) {
  // The single answer repeats for each try, so only the bound on tries ends the request.
  Harness h({Answer(429, kThrottledBody, {{"Retry-After", "7"}})}, /*maxTries=*/4);
  auto result = h.Get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(h.calls, 4u);
  // Waits fall between tries: four tries have three, and none follows the last.
  EXPECT_EQ(h.waits.size(), 3u);
  EXPECT_EQ(result.error().message,
            "get virtual machine 'vm1' of resource group 'rg1': status 429 (SubscriptionRequestsThrottled): Number of "
            "read requests exceeded. Please try again after '7' seconds. (gave up after 4 tries)");
}

TEST(Retry, RequestedWaitBeyondTheBoundIsNotWaited) {
  Harness h({Answer(429, kThrottledBody, {{"Retry-After", "1200"}}), Answer(200, "{}")});
  auto result = h.Get();
  ASSERT_FALSE(result.has_value());
  // 1200 s is over the harness's bound of 300 s, so the request ends after its first try, with the
  // 200 never asked for. The error keeps the service's own status and code and adds why no retry
  // was made.
  EXPECT_EQ(h.calls, 1u);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_THAT(result.error().message, HasSubstr("status 429 (SubscriptionRequestsThrottled)"));
  EXPECT_THAT(result.error().message, HasSubstr("asks to wait 1200s, longer than the 300s allowed"));
}

TEST(Retry, BackoffIsCappedByTheSingleWaitBound) {
  Harness h({Answer(500, "{}"), Answer(200, "{}")});
  // Not through the harness options: a back-off longer than the bound is cut
  // to the bound rather than refused.
  RetryOptions options;
  options.baseDelay = milliseconds(10000);
  options.maxDelay = milliseconds(60000);
  options.maxWait = milliseconds(2000);
  std::vector<milliseconds> waits;
  options.sleep = [&](milliseconds w) { waits.push_back(w); };
  options.random = [] { return 0.5; };
  std::vector<std::unique_ptr<Policy>> policies;
  // The retry policy is the only one in the chain, and the harness lends just its scripted
  // transport. The waits therefore land in the local vector, not in the harness's.
  policies.push_back(std::make_unique<RetryPolicy>(options));
  HttpRequest request;
  request.operation = "op";
  auto result = SendThrough(policies, *h.transport, request);
  ASSERT_TRUE(result.has_value());
  // The random number 0.5 leaves the first back-off at 10000 ms, which the bound cuts to 2000. A
  // requested wait over the bound ends the request instead.
  EXPECT_THAT(waits, ElementsAre(milliseconds(2000)));
}

TEST(Retry, TransportFailuresAreRetriedUnlessTheyCannotMend) {
  // The flag in the transport error decides: true means that another try may help, false that it
  // can't.
  Harness retried({std::unexpected(TransportError{"Connection reset by peer", true}), Answer(200, "{}")});
  ASSERT_TRUE(retried.Get().has_value());
  EXPECT_EQ(retried.calls, 2u);

  Harness permanent({std::unexpected(TransportError{"SSL certificate problem: self-signed certificate", false}),
                     Answer(200, "{}")});
  auto result = permanent.Get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(permanent.calls, 1u);
  // No "gave up after" ending here, as a failure that is not retried ends on its first try.
  EXPECT_EQ(result.error().message,
            "get virtual machine 'vm1' of resource group 'rg1': SSL certificate problem: self-signed certificate");

  Harness exhausted({std::unexpected(TransportError{"Operation timed out", true})}, /*maxTries=*/3);
  result = exhausted.Get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(exhausted.calls, 3u);
  EXPECT_THAT(result.error().message, HasSubstr("Operation timed out (gave up after 3 tries)"));
}

TEST(Retry, EachRetryIsLoggedAtDebugAndLongThrottlingWaitsAtInfo) {
  {
    // The inner blocks end each log capture before the next one starts, so the texts of the two
    // levels don't mix.
    LogCapture log(LogLevel::Info);
    Harness h({Answer(429, kThrottledBody, {{"Retry-After", "7"}}), Answer(503, "{}"), Answer(200, "{}")});
    ASSERT_TRUE(h.Get().has_value());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("level=info"));
    EXPECT_THAT(text, HasSubstr("get virtual machine 'vm1' of resource group 'rg1': Azure is throttling requests"));
    EXPECT_THAT(text, HasSubstr("waiting 7s before try 2 of 6"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("before try 3")));  // 800 ms: debug only
  }
  {
    LogCapture log(LogLevel::Debug);
    Harness h({Answer(503, "{}"), Answer(200, "{}")});
    ASSERT_TRUE(h.Get().has_value());
    EXPECT_THAT(log.Text(), HasSubstr("level=debug msg=\"get virtual machine 'vm1' of resource group 'rg1': status 503; "
                                      "waiting 800ms before try 2 of 6\""));
  }
}

// The token is asked for before anything is sent, so a refused sign-in ends the request with no
// try to repeat. The error still names the operation in front of the credential's own text.
TEST(Retry, SignInFailureIsNotRetriedByTheResourceManagerPipeline) {
  class FailingCredential : public TokenCredential {
   public:
    Result<AccessToken> GetToken(const std::string&) override { return Fail("sign-in refused"); }
    std::string Kind() const override { return "failing"; }
    std::string ClientID() const override { return "c"; }
  };
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) -> TransportResult { return Answer(200, "{}"); });
  ClientOptions options;
  options.cloud = AzurePublicCloud();
  options.transport = transport;
  // Any call of this callback fails the test, which proves the absence of waits without recording
  // them.
  options.retry.sleep = [](milliseconds) { ADD_FAILURE() << "no wait expected"; };
  auto pipeline = *Pipeline::Create("sub-signin", std::make_shared<FailingCredential>(), options);
  auto result = ResourceGroupsClient(pipeline, "sub-signin").NewListPager().NextPage();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "list resource groups: sign-in refused");
  // The transport would have answered 200, so an empty list shows that the failure came before
  // sending.
  EXPECT_TRUE(transport->Requests().empty());
}

// Steps posted by a request sent without waiting, run on the test's thread.
struct StepQueue {
  std::vector<Pipeline::Step> steps;
  // The function returned holds a pointer to this queue, so the queue must outlive each request
  // that may still post to it.
  Pipeline::Poster Poster() {
    return [this](Pipeline::Step step) { steps.push_back(std::move(step)); };
  }
  // Runs (or drops) the steps as they come, until none is left.
  void Drain(bool run) {
    while (!steps.empty()) {
      // The step is moved out and erased before it runs, because running it may post the next one
      // to the same vector, which could then move its elements.
      Pipeline::Step step = std::move(steps.front());
      steps.erase(steps.begin());
      step(run);
    }
  }
};

// The same request sent with and without a waiting thread: the same tries,
// the same waits and the same result, whatever the answers.
TEST(Retry, ARequestSentWithoutWaitingEndsAsAWaitingOneDoes) {
  // With three tries allowed, these cover a plain success, a success on the second and on the
  // third and last try, tries used up, a requested wait over the bound, a status that isn't
  // retried, both kinds of transport failure, and a 200 whose body can't be parsed.
  const std::vector<std::vector<TransportResult>> scripts = {
      {Answer(200, R"({"statuses":[{"code":"PowerState/running"}], "disks": [1]})")},
      {Answer(503, "{}"), Answer(200, R"({"osName":"x"})")},
      {Answer(429, kThrottledBody, {{"Retry-After", "7"}}), Answer(500, "{}"), Answer(200, "{}")},
      {Answer(429, kThrottledBody, {{"Retry-After", "7"}})},
      {Answer(429, kThrottledBody, {{"Retry-After", "1200"}}), Answer(200, "{}")},
      {Answer(404, R"({"error":{"code":"NotFound","message":"gone"}})")},
      {std::unexpected(TransportError{"Connection reset by peer", true}), Answer(200, "{}")},
      {std::unexpected(TransportError{"SSL certificate problem", false})},
      {Answer(200, "{not json")},
  };
  JSONShape shape{{"osName"}, {"statuses"}};
  for (const auto& script : scripts) {
    Harness waiting(script, /*maxTries=*/3);
    const Result<nlohmann::json> expected = VirtualMachinesClient(waiting.pipeline, "sub").InstanceView("rg1", "vm1", &shape);

    // A second harness with the same script, since the first has already used up its answers and
    // counted its calls.
    Harness sent(script, /*maxTries=*/3);
    StepQueue queue;
    const Pipeline::Poster post = queue.Poster();
    std::optional<Result<nlohmann::json>> got;
    VirtualMachinesClient(sent.pipeline, "sub").StartInstanceView("rg1", "vm1", &shape, post,
                                                                  [&](Result<nlohmann::json> view) {
                                                                    // The callback must run exactly once. A second call
                                                                    // would otherwise overwrite the first result unseen.
                                                                    ASSERT_FALSE(got.has_value()) << "done twice";
                                                                    got = std::move(view);
                                                                  });
    queue.Drain(/*run=*/true);
    // The queue is empty by now, so a request without a result would never get one.
    ASSERT_TRUE(got.has_value());
    SCOPED_TRACE(expected ? expected->dump() : expected.error().message);
    ASSERT_EQ(got->has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ((*got)->dump(), expected->dump());
    } else {
      EXPECT_EQ(got->error().message, expected.error().message);
      EXPECT_EQ(got->error().code, expected.error().code);
    }
    EXPECT_EQ(sent.calls, waiting.calls);
    // Equal waits show that the posted retries go through the same sleep callback, with the same
    // lengths and order.
    EXPECT_EQ(sent.waits, waiting.waits);
  }
}

// A retry dropped (its owner stops) sends nothing more and ends the request
// with the answer it would have retried.
TEST(Retry, ADroppedRetryEndsWithTheAnswerItWouldHaveRetried) {
  Harness h({Answer(503, R"({"error":{"code":"Busy","message":"later"}})"), Answer(200, "{}")});
  StepQueue queue;
  const Pipeline::Poster post = queue.Poster();
  std::optional<Result<nlohmann::json>> got;
  VirtualMachinesClient(h.pipeline, "sub").StartInstanceView("rg1", "vm1", nullptr, post,
                                                             [&](Result<nlohmann::json> view) { got = std::move(view); });
  EXPECT_FALSE(got.has_value());
  // The 503 has come back and left one step, the retry, in the queue. The callback hasn't run,
  // because the outcome is still open.
  ASSERT_EQ(queue.steps.size(), 1u);
  // Passing false tells the step that it is being dropped. It must still call back, or the caller
  // would wait for a result that never comes.
  queue.Drain(/*run=*/false);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_THAT(got->error().message, HasSubstr("status 503 (Busy): later"));
  EXPECT_EQ(h.calls, 1u);
  // The wait belongs to the posted step, so dropping the step skips the wait as well as the second
  // request.
  EXPECT_TRUE(h.waits.empty());
}

}  // namespace
}  // namespace azd::arm
