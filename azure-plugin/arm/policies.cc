/*
 * Carries one request down a chain of policies to the transport and its answer back up, sending
 * again where that may help. Each step calls the rest of the chain through NextPolicy; a split
 * policy leaves its notes in a SendState between Before and After, so the policy objects stay free
 * of per-request data. Decide holds the whole retry decision apart from the sending and the
 * waiting, so a caller without a waiting thread can use it too. Budget taken in
 * PacingPolicy::Before must be handed back in its After, whatever became of the send.
 */
#include "azure-plugin/arm/policies.h"

#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/http_date.h"
#include "azure-plugin/arm/service_error.h"
#include "base/progress.h"
#include "log/log.h"

namespace azd::arm {

using std::chrono::milliseconds;

namespace {

// A retry wait at least this long is also reported at info level.
constexpr milliseconds kNotableWait{5000};

// Rounds to the nearest tenth: 1250 ms gives 13 tenths, "1.3s", while 2000 ms gives "2s" and 999
// ms stays "999ms".
std::string FormatWait(milliseconds wait) {
  const auto ms = wait.count();
  if (ms < 1000) return Sprintf("%vms", ms);
  if (ms % 1000 == 0) return Sprintf("%vs", ms / 1000);
  const long long tenths = (ms + 50) / 100;
  return Sprintf("%v.%vs", tenths / 10, tenths % 10);
}

std::optional<int64_t> ParseWhole(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12.5" stops at the point and is refused, as are a value
  // beyond 64 bits and a blank text. A minus sign is accepted, so callers check the sign.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Each level passes on a span one policy shorter, and the empty span reaches the transport.
// Nothing is used up on the way, so a policy may call its next several times.
TransportResult NextPolicy::operator()(HttpRequest& request) const {
  if (rest_.empty()) return transport_.Send(request);
  return rest_.front()->Send(request, NextPolicy(rest_.subspan(1), transport_));
}

TransportResult SplitPolicy::Send(HttpRequest& request, const NextPolicy& next) {
  SendState state;
  // An early answer skips this policy's After and everything below, but policies above receive it
  // like any other answer and still run theirs.
  if (std::optional<TransportResult> early = Before(request, state)) return std::move(*early);
  TransportResult result = next(request);
  After(request, state, result);
  return result;
}

TransportResult SendThrough(std::span<const std::unique_ptr<Policy>> policies, Transport& transport,
                            HttpRequest& request) {
  return NextPolicy(policies, transport)(request);
}

RetryOptions RetryOptions::FromEnvironment() {
  RetryOptions options;
  options.maxTries = static_cast<int>(GetEnvironmentInteger("AZD_HTTP_MAX_TRIES", 6, 1, 100));
  options.baseDelay = milliseconds(GetEnvironmentInteger("AZD_HTTP_RETRY_DELAY_MS", 1000, 1, 3600000));
  options.maxDelay = std::chrono::seconds(GetEnvironmentInteger("AZD_HTTP_MAX_RETRY_DELAY_S", 60, 1, 86400));
  options.maxWait = std::chrono::seconds(GetEnvironmentInteger("AZD_HTTP_MAX_RETRY_WAIT_S", 300, 1, 86400));
  return options;
}

// Any other status, 404 or 501 for example, is final however many tries are left.
bool IsRetriableStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::optional<milliseconds> RequestedRetryWait(const HttpHeaders& headers, std::chrono::system_clock::time_point now) {
  for (const char* name : {"retry-after-ms", "x-ms-retry-after-ms"}) {
    if (auto value = headers.Get(name)) {
      // An unreadable or negative value doesn't end the search: the next header is tried, and
      // Retry-After last.
      if (auto ms = ParseWhole(*value); ms && *ms >= 0) return milliseconds(*ms);
    }
  }
  const auto value = headers.Get("Retry-After");
  if (!value) return std::nullopt;
  if (auto seconds = ParseWhole(*value)) {
    if (*seconds < 0) return std::nullopt;
    // Anything beyond a day is as good as "too long"; keep the arithmetic safe.
    return milliseconds(std::min<int64_t>(*seconds, 86400 * 365) * 1000);
  }
  const auto at = ParseHttpDate(*value, now);
  if (!at) return std::nullopt;
  if (*at <= now) return milliseconds(0);
  // Rounded up, so that the retry never starts a fraction of a millisecond before the date.
  return std::chrono::ceil<milliseconds>(*at - now);
}

milliseconds BackoffDelay(const RetryOptions& options, int retry, double random01) {
  // With a base of 1000 ms, retry 3 gives 4000 ms, and the jitter spreads that over 3200 to 4800
  // ms. The jitter follows the cap, so a 60 s cap yields 48 to 72 s.
  double delay = static_cast<double>(options.baseDelay.count()) * std::pow(2.0, std::max(0, retry - 1));
  delay = std::min(delay, static_cast<double>(options.maxDelay.count()));
  delay *= 0.8 + 0.4 * random01;
  return milliseconds(static_cast<int64_t>(delay));
}

RetryPolicy::RetryPolicy(RetryOptions options) : options_(std::move(options)) {}

void RetryPolicy::Wait(milliseconds wait) const {
  if (options_.sleep) {
    options_.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

double RetryPolicy::Random() const {
  if (options_.random) return options_.random();
  // One engine per thread, so concurrent retries draw numbers without a lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

TransportResult RetryPolicy::Send(HttpRequest& request, const NextPolicy& next) {
  for (int attempt = 1;; ++attempt) {
    // The policies below change the request, adding the Authorization header for one, so every try
    // starts from an untouched copy.
    HttpRequest copy = request;
    TransportResult result = next(copy);
    const std::optional<milliseconds> wait = Decide(request, attempt, result);
    if (!wait) return result;
    Wait(*wait);
  }
}

std::optional<milliseconds> RetryPolicy::Decide(const HttpRequest& request, int attempt, TransportResult& result) const {
  std::optional<milliseconds> requested;
  std::string failure;
  bool throttled = false;
  if (result) {
    // Set before any return, so a final answer also tells how many tries it took.
    result->tries = attempt;
    if (!IsRetriableStatus(result->status)) return std::nullopt;
    failure = DescribeFailedStatus(result->status, result->body);
    requested = RequestedRetryWait(result->headers, std::chrono::system_clock::now());
    throttled = result->status == 429;
  } else {
    result.error().tries = attempt;
    if (!result.error().retriable) return std::nullopt;
    failure = result.error().message;
  }
  // Puts the note on the answer or on the error, whichever the result holds, and returns the empty
  // wait that ends the loop.
  auto giveUp = [&](std::string note) -> std::optional<milliseconds> {
    if (result) {
      result->retryNote = std::move(note);
    } else {
      result.error().retryNote = std::move(note);
    }
    return std::nullopt;
  };
  // With 6 tries allowed, tries 1 to 5 may be followed by a wait and the sixth is final.
  if (attempt >= options_.maxTries) {
    return giveUp(Sprintf("gave up after %v tries", attempt));
  }
  milliseconds wait{};
  if (requested) {
    // A longer wait is not cut down to the limit, since a retry before the requested time would
    // probably be refused again. Below, jitter only adds to the request: up to 500 ms on 5 s, at
    // most 1 s on anything from 10 s up.
    if (*requested > options_.maxWait) {
      return giveUp(Sprintf("not retried: the answer asks to wait %v, longer than the %v allowed "
                            "(AZD_HTTP_MAX_RETRY_WAIT_S)",
                            FormatWait(*requested), FormatWait(options_.maxWait)));
    }
    // A little jitter spreads the requests that were refused together.
    wait = *requested + milliseconds(static_cast<int64_t>(Random() * std::min<double>(1000, requested->count() / 10.0)));
  } else {
    // The try just made is also the number of the coming retry. The second cap matters when
    // maxDelay, or the jitter on top of it, exceeds maxWait.
    wait = std::min(BackoffDelay(options_, attempt, Random()), options_.maxWait);
  }
  const std::string line =
      throttled ? Sprintf("%v: Azure is throttling requests (%v); waiting %v before try %v of %v", request.operation,
                          failure, FormatWait(wait), attempt + 1, options_.maxTries)
                : Sprintf("%v: %v; waiting %v before try %v of %v", request.operation, failure, FormatWait(wait),
                          attempt + 1, options_.maxTries);
  if (wait >= kNotableWait) {
    LogInfo(line);
  } else {
    LogDebug(line);
  }
  return wait;
}

PacingPolicy::PacingPolicy(std::shared_ptr<ReadPacer> pacer, milliseconds maxPause)
    : pacer_(std::move(pacer)), maxPause_(maxPause) {}

std::optional<TransportResult> PacingPolicy::Before(HttpRequest& request, SendState& state) {
  // Leaves state.take empty, which tells After that there is nothing to give back.
  if (!request.paced || !pacer_ || !pacer_->Enabled()) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  state.take = pacer_->Acquire();
  const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (waited >= std::chrono::seconds(1)) {
    LogDebugf("%v: waited %v for Resource Manager's read budget", request.operation, FormatWait(waited));
  }
  return std::nullopt;
}

void PacingPolicy::After(const HttpRequest&, SendState& state, TransportResult& result) {
  if (!state.take) return;
  if (result) {
    if (auto remaining = result->headers.Get("x-ms-ratelimit-remaining-subscription-reads")) {
      if (auto value = ParseWhole(*remaining)) pacer_->Observe(*state.take, static_cast<double>(*value));
    }
  }
  // Runs for failures as well, including a failed sign-in further down, because each Acquire needs
  // its Done.
  pacer_->Done();
  if (result && result->status == 429) {
    // A 429 without a readable wait still reaches the pacer, as a pause of zero.
    const auto wait = RequestedRetryWait(result->headers, std::chrono::system_clock::now()).value_or(milliseconds(0));
    // The pause holds up every request sharing this pacer, so it is bounded: with a maxPause of
    // 300 s, a Retry-After of 600 pauses the others for 300 s.
    pacer_->PauseFor(std::min(wait, maxPause_));
  }
}

BearerTokenPolicy::BearerTokenPolicy(std::shared_ptr<TokenCredential> credential, std::string scope)
    : credential_(std::move(credential)), scope_(std::move(scope)) {}

std::optional<TransportResult> BearerTokenPolicy::Before(HttpRequest& request, SendState&) {
  auto token = credential_->GetToken(scope_);
  // Marked as not retriable, so RetryPolicy::Decide returns it after this one try.
  if (!token) return TransportResult(std::unexpected(TransportError{token.error().message, false}));
  request.headers.Set("Authorization", "Bearer " + token->token);
  return std::nullopt;
}

std::optional<TransportResult> LoggingPolicy::Before(HttpRequest&, SendState& state) {
  // Taken after the budget wait and the sign-in, so the logged time covers neither.
  state.started = std::chrono::steady_clock::now();
  return std::nullopt;
}

void LoggingPolicy::After(const HttpRequest& request, SendState& state, TransportResult& result) {
  // Counts sends, not requests: each retry and each transport failure adds one, whether or not
  // debug logging is on.
  ProcessDiscoveryProgress().requestsAnswered.fetch_add(1, std::memory_order_relaxed);
  if (LogEnabled(LogLevel::Debug)) {
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - state.started);
    if (result) {
      LogDebugf("HTTP %v %v: status %v in %v", request.method, request.url, result->status, FormatWait(took));
    } else {
      LogDebugf("HTTP %v %v failed after %v: %v", request.method, request.url, FormatWait(took),
                result.error().message);
    }
  }
}

}  // namespace azd::arm
