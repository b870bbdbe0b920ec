#include "azure-plugin/arm/pipeline.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "azure-plugin/arm/default_transport.h"
#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/service_error.h"
#include "base/json_parse.h"
#include "base/lenient_json.h"
#include "base/text_format.h"

namespace azd::arm {

ClientOptions ClientOptions::ForCloud(CloudConfiguration cloud) {
  ClientOptions options;
  options.cloud = std::move(cloud);
  options.transportOptions = TransportOptions::FromEnvironment();
  options.retry = RetryOptions::FromEnvironment();
  options.pacing = PacingOptions::FromEnvironment();
  options.maxListPages = static_cast<size_t>(GetEnvironmentInteger(
      "AZD_MAX_LIST_PAGES", static_cast<int64_t>(kDefaultMaxListPages), 1, 1'000'000'000));
  return options;
}

Result<std::shared_ptr<Transport>> ClientOptions::ResolveTransport() const {
  if (transport) return transport;
  return DefaultTransport(transportOptions);
}

Result<std::shared_ptr<Pipeline>> Pipeline::Create(const std::string& subscriptionID,
                                                   std::shared_ptr<TokenCredential> credential,
                                                   const ClientOptions& options) {
  auto endpointUrl = ParseUrl(options.cloud.resourceManagerEndpoint);
  if (!endpointUrl) return Fail(Sprintf("Resource Manager endpoint: %v", endpointUrl.error().message));
  auto transport = options.ResolveTransport();
  if (!transport) return std::unexpected(transport.error());

  std::shared_ptr<Pipeline> pipeline(new Pipeline());
  pipeline->endpoint_ = options.cloud.resourceManagerEndpoint;
  while (!pipeline->endpoint_.empty() && pipeline->endpoint_.back() == '/') pipeline->endpoint_.pop_back();
  pipeline->endpointUrl_ = *endpointUrl;
  pipeline->originPrefix_ = OriginPrefix(pipeline->endpoint_);
  pipeline->maxListPages_ = std::max<size_t>(1, options.maxListPages);
  pipeline->transport_ = *transport;
  auto pacer = SharedReadPacer(pipeline->endpoint_, subscriptionID, credential->ClientID(), options.pacing);
  auto retry = std::make_unique<RetryPolicy>(options.retry);
  pipeline->retry_ = retry.get();
  pipeline->policies_.push_back(std::move(retry));
  std::unique_ptr<SplitPolicy> split[] = {
      std::make_unique<PacingPolicy>(std::move(pacer), options.retry.maxWait),
      std::make_unique<BearerTokenPolicy>(std::move(credential), options.cloud.Scope()),
      std::make_unique<LoggingPolicy>(),
  };
  for (auto& policy : split) {
    pipeline->split_.push_back(policy.get());
    pipeline->policies_.push_back(std::move(policy));
  }
  return pipeline;
}

Error NotJSONAnswer(std::string_view operation) {
  return Error(Sprintf("%v: the answer is not valid JSON", operation), ErrorCode::Remote);
}

Result<HttpRequest> Pipeline::NewGetRequest(const std::string& operation, const std::string& url, bool ahead) const {
  // A URL joined to the endpoint is known to be the endpoint's without
  // libcurl's parser, which costs a dozen allocations per request.
  if (!IsPlainlyUnder(url, originPrefix_)) {
    auto target = ParseUrl(url);
    // Past the first page the URL is the answer's nextLink: a bad one is Azure's.
    if (!target) return Fail(Sprintf("%v: %v", operation, target.error().message), ErrorCode::Remote);
    if (!SameOrigin(*target, endpointUrl_)) {
      return Fail(
          Sprintf("%v: refusing to send the request to %v://%v:%v, which is not the Resource Manager endpoint %v",
                  operation, target->scheme, target->host, target->port, endpoint_),
          ErrorCode::Remote);
    }
  }
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.operation = operation;
  request.paced = true;
  request.ahead = ahead;
  // Only pages of listings go ahead, and only they may be large.
  request.answerLimit = ahead ? kListPageAnswerLimit : kResourceAnswerLimit;
  request.headers.Set("Accept", "application/json");
  return request;
}

namespace {

// The body of a 200 answer, repaired as RepairJSONText does.
Result<std::string> BodyOf(const std::string& operation, TransportResult& result) {
  if (!result || result->status != 200) return Fail(DescribeFailure(operation, result), FailureCode(result));
  std::string body = std::move(result->body);
  RepairJSONText(body);
  return body;
}

Result<nlohmann::json> DocumentOf(const std::string& operation, Result<std::string> body, const JSONShape* shape) {
  if (!body) return std::unexpected(body.error());
  auto document = ParseJSON(*body, shape);
  if (!document && IsTooDeep(document.error())) {
    return Fail(Sprintf("%v: the answer is %v", operation, document.error().message), ErrorCode::Remote);
  }
  if (!document) {
    return Fail(Sprintf("%v: %v", NotJSONAnswer(operation).message, document.error().message), ErrorCode::Remote);
  }
  return std::move(*document);
}

}  // namespace

Result<std::string> Pipeline::GetBody(const std::string& operation, const std::string& url, bool ahead) const {
  Result<HttpRequest> request = NewGetRequest(operation, url, ahead);
  if (!request) return std::unexpected(request.error());
  TransportResult result = SendThrough(policies_, *transport_, *request);
  return BodyOf(operation, result);
}

Result<nlohmann::json> Pipeline::GetJSON(const std::string& operation, const std::string& url, bool ahead,
                                         const JSONShape* shape) const {
  return DocumentOf(operation, GetBody(operation, url, ahead), shape);
}

// One GET on its way through the policies with no thread waiting for it:
// what RetryPolicy::Send and SplitPolicy::Send do around a Send, cut where
// the answer is awaited. Holds itself (through the transport's completion
// or a posted step) until done has been called.
class Pipeline::AsyncGet : public std::enable_shared_from_this<AsyncGet> {
 public:
  AsyncGet(const Pipeline& pipeline, HttpRequest request, const JSONShape* shape, const Poster& post,
           JSONCompletion done)
      : pipeline_(pipeline),
        request_(std::move(request)),
        shape_(shape),
        post_(post),
        done_(std::move(done)),
        states_(pipeline.split_.size()) {}

  // The next try, on a thread that may wait. Nothing escapes it: once a
  // try has begun, done is called exactly once.
  void Try() {
    try {
      ++attempt_;
      sent_ = request_;
      std::fill(states_.begin(), states_.end(), SendState{});
      for (size_t i = 0; i < pipeline_.split_.size(); ++i) {
        if (std::optional<TransportResult> early = pipeline_.split_[i]->Before(sent_, states_[i])) {
          Answered(std::move(*early), i);
          return;
        }
      }
      pipeline_.transport_->Start(sent_, [self = shared_from_this()](TransportResult result) {
        self->Answered(std::move(result), self->pipeline_.split_.size());
      });
    } catch (const std::exception& e) {
      // Thrown before the transport took the request: nothing after that can.
      Abandon(e);
    }
  }

 private:
  // The answer of the policy before `below` or of the transport; where it
  // arrives, which must not wait, and which nothing may escape.
  void Answered(TransportResult result, size_t below) {
    try {
      for (size_t i = below; i-- > 0;) pipeline_.split_[i]->After(sent_, states_[i], result);
      const std::optional<std::chrono::milliseconds> wait = pipeline_.retry_->Decide(request_, attempt_, result);
      if (!wait) {
        Finish(std::move(result));
        return;
      }
      // Kept for a dropped step: the answer the retry would have given up on.
      last_ = std::move(result);
      post_([self = shared_from_this(), wait = *wait](bool run) { self->Retry(run, wait); });
    } catch (const std::exception& e) {
      Abandon(e);
    }
  }

  void Retry(bool run, std::chrono::milliseconds wait) {
    if (!run) {
      Finish(std::move(*last_));
      return;
    }
    last_.reset();
    pipeline_.retry_->Wait(wait);
    Try();
  }

  void Finish(TransportResult result) {
    Result<nlohmann::json> document = DocumentOf(request_.operation, BodyOf(request_.operation, result), shape_);
    std::exchange(done_, nullptr)(std::move(document));
  }

  // As the waiting GetJSON would have thrown, the request ends with the
  // error; done is called once all the same.
  void Abandon(const std::exception& e) {
    if (done_) std::exchange(done_, nullptr)(Fail(Sprintf("%v: %v", request_.operation, e.what())));
  }

  const Pipeline& pipeline_;
  const HttpRequest request_;
  const JSONShape* const shape_;
  const Poster& post_;
  JSONCompletion done_;
  int attempt_ = 0;
  HttpRequest sent_;  // this try's copy, as the policies changed it
  std::vector<SendState> states_;  // one per split policy
  std::optional<TransportResult> last_;
};

void Pipeline::StartGetJSON(const std::string& operation, const std::string& url, const JSONShape* shape,
                            const Poster& post, JSONCompletion done) const {
  Result<HttpRequest> request = NewGetRequest(operation, url, /*ahead=*/false);
  if (!request) {
    done(std::unexpected(request.error()));
    return;
  }
  std::make_shared<AsyncGet>(*this, std::move(*request), shape, post, std::move(done))->Try();
}

}  // namespace azd::arm
