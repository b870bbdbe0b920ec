// The pipeline shared by the five Resource Manager clients of one session:
// retry -> pacing -> bearer token -> logging -> transport, bound to one
// cloud, one subscription and one sign-in credential.
//
// Thread-safety: GetJSON may be called from any number of threads at once.
#pragma once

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

  // The Resource Manager endpoint, no trailing slash.
  const std::string& Endpoint() const { return endpoint_; }
  // ClientOptions::maxListPages.
  size_t MaxListPages() const { return maxListPages_; }

 private:
  Pipeline() = default;

  std::string endpoint_;
  Url endpointUrl_;
  size_t maxListPages_ = ClientOptions::kDefaultMaxListPages;
  std::shared_ptr<Transport> transport_;
  std::vector<std::unique_ptr<Policy>> policies_;
};

}  // namespace azd::arm
