#include "azure-plugin/arm/pipeline.h"

#include <algorithm>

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
  pipeline->maxListPages_ = std::max<size_t>(1, options.maxListPages);
  pipeline->transport_ = *transport;
  auto pacer = SharedReadPacer(pipeline->endpoint_, subscriptionID, credential->ClientID(), options.pacing);
  pipeline->policies_.push_back(std::make_unique<RetryPolicy>(options.retry));
  pipeline->policies_.push_back(std::make_unique<PacingPolicy>(std::move(pacer), options.retry.maxWait));
  pipeline->policies_.push_back(std::make_unique<BearerTokenPolicy>(std::move(credential), options.cloud.Scope()));
  pipeline->policies_.push_back(std::make_unique<LoggingPolicy>());
  return pipeline;
}

Error NotJSONAnswer(std::string_view operation) {
  return Error(Sprintf("%v: the answer is not valid JSON", operation), ErrorCode::Remote);
}

Result<std::string> Pipeline::GetBody(const std::string& operation, const std::string& url, bool ahead) const {
  auto target = ParseUrl(url);
  // Past the first page the URL is the answer's nextLink: a bad one is Azure's.
  if (!target) return Fail(Sprintf("%v: %v", operation, target.error().message), ErrorCode::Remote);
  if (!SameOrigin(*target, endpointUrl_)) {
    return Fail(Sprintf("%v: refusing to send the request to %v://%v:%v, which is not the Resource Manager endpoint %v",
                        operation, target->scheme, target->host, target->port, endpoint_),
                ErrorCode::Remote);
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
  TransportResult result = SendThrough(policies_, *transport_, request);
  if (!result || result->status != 200) return Fail(DescribeFailure(operation, result), FailureCode(result));
  std::string body = std::move(result->body);
  RepairJSONText(body);
  return body;
}

Result<nlohmann::json> Pipeline::GetJSON(const std::string& operation, const std::string& url, bool ahead,
                                         const JSONShape* shape) const {
  auto body = GetBody(operation, url, ahead);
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

}  // namespace azd::arm
