// The pipeline shared by the five Resource Manager clients of one session:
// retry -> pacing -> bearer token -> logging -> transport, bound to one
// cloud, one subscription and one sign-in credential.
//
// Thread-safety: GetJSON and StartGetJSON may be called from any number of
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/clouds.h"
#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/pacing.h"
#include "azure-plugin/arm/policies.h"
#include "azure-plugin/arm/token_credential.h"
#include "azure-plugin/arm/transport_options.h"
#include "azure-plugin/arm/url.h"
#include "base/error.h"
#include "base/json_shape.h"

namespace azd::arm {

// The options of a session's clients and of its sign-in credential.
struct ClientOptions {
  CloudConfiguration cloud;
  // Null: the default transport for transportOptions (DefaultTransport).
  std::shared_ptr<Transport> transport;
  TransportOptions transportOptions;
  RetryOptions retry;
  PacingOptions pacing;
  // The most pages one listing may have (AZD_MAX_LIST_PAGES): a server that
  // links every page to a new one would otherwise keep a listing, and the
  // set of links its cycle check keeps, growing for ever. The largest
  // subscriptions list some hundred thousand records, a thousand a page.
  size_t maxListPages = kDefaultMaxListPages;
  static constexpr size_t kDefaultMaxListPages = 100'000;

  // The cloud with every tuning value read from the environment.
  static ClientOptions ForCloud(CloudConfiguration cloud);
  // transport, or the default transport for transportOptions.
  Result<std::shared_ptr<Transport>> ResolveTransport() const;
};

// The error of an answer that is not JSON; names the operation only, never
// what was received.
Error NotJSONAnswer(std::string_view operation);

class Pipeline {
 public:
  static Result<std::shared_ptr<Pipeline>> Create(const std::string& subscriptionID,
                                                  std::shared_ptr<TokenCredential> credential,
                                                  const ClientOptions& options);

  // GETs url with Accept: application/json; gives the decoded body of a 200
  // answer. A URL that leaves the Resource Manager endpoint (scheme, host or
  // port) is refused before anything is sent: the token must not go there.
  // ahead: see HttpRequest::ahead. Given a shape, the document holds only
  // what the shape keeps (base/json_shape.h).
  Result<nlohmann::json> GetJSON(const std::string& operation, const std::string& url, bool ahead = false,
                                 const JSONShape* shape = nullptr) const;
  // As GetJSON, but gives the received bytes, repaired as RepairJSONText
  // does, for a reader that parses them itself.
  Result<std::string> GetBody(const std::string& operation, const std::string& url, bool ahead = false) const;

  // Runs a step that may wait (a retry's wait, then the next try's pacing
  // and sign-in) on a thread that may; called with false instead when the
  // step is dropped, the step then only ends its request with what it has.
  using Step = std::function<void(bool run)>;
  using Poster = std::function<void(Step step)>;
  using JSONCompletion = std::function<void(Result<nlohmann::json>)>;
  // As GetJSON, without a thread waiting for the answer: the first try's
  // pacing and sign-in run here, and done receives what GetJSON would have
  // returned, once, where the answer arrives (a thread of the transport's;
  // done must not wait there) or here. It throws only before the first try
  // has begun, and done is then never called. Retries go through post. The
  // pipeline and post must outlive the call to done.
  void StartGetJSON(const std::string& operation, const std::string& url, const JSONShape* shape,
                    const Poster& post, JSONCompletion done) const;

  // The Resource Manager endpoint, no trailing slash.
  const std::string& Endpoint() const { return endpoint_; }
  // ClientOptions::maxListPages.
  size_t MaxListPages() const { return maxListPages_; }

 private:
  class AsyncGet;
  Pipeline() = default;
  // The GET of url, or why it must not be sent.
  Result<HttpRequest> NewGetRequest(const std::string& operation, const std::string& url, bool ahead) const;

  std::string endpoint_;
  Url endpointUrl_;
  std::string originPrefix_;  // OriginPrefix(endpoint_)
  size_t maxListPages_ = ClientOptions::kDefaultMaxListPages;
  std::shared_ptr<Transport> transport_;
  std::vector<std::unique_ptr<Policy>> policies_;
  // The same policies, for requests sent without a waiting thread: the
  // first, and the split ones after it.
  const RetryPolicy* retry_ = nullptr;
  std::vector<SplitPolicy*> split_;
};

}  // namespace azd::arm
