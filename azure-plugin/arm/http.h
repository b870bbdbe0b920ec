// The HTTP request and answer records of the Resource Manager layer and the
// transport seam under the pipeline: libcurl in the program, a fake in tests.
//
// Thread-safety: a Transport is shared by every pipeline of the process and
// its Send may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace azd::arm {

// Header names compare without regard to letter case; the first match wins.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> entries;

  std::optional<std::string> Get(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every entry of that name
  void Add(std::string name, std::string value);
};

// The largest answer body accepted for one kind of request. Azure's own
// answers stay far below these: a token answer is a few KB, an error a few
// hundred bytes, a machine or its instance view tens of KB, and a listing page
// of 1,000 network interfaces a few MB. Anything much larger comes from a
// broken or hostile server and is refused as soon as it is announced or
// received, before it is held in memory.
struct AnswerLimit {
  size_t bytes;
  const char* what;  // names the kind in the error text: "a listing page"
};
inline constexpr AnswerLimit kSignInAnswerLimit{size_t{1} << 20, "a sign-in answer"};
inline constexpr AnswerLimit kErrorAnswerLimit{size_t{1} << 20, "an error answer"};
inline constexpr AnswerLimit kResourceAnswerLimit{size_t{4} << 20, "a single resource"};
// A subscription-wide listing may come in one page however large the
// subscription (paging is the server's choice).
inline constexpr AnswerLimit kListPageAnswerLimit{size_t{64} << 20, "a listing page"};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // What the caller is doing, in words ("list virtual machines in resource
  // group rg1"): errors and log lines name it.
  std::string operation;
  // Whether Resource Manager's read budget applies (token requests go to the
  // sign-in authority, which has its own limits).
  bool paced = false;
  // A page of a listing: the next page cannot be asked for before this one
  // is answered, so it goes ahead of the single reads waiting for a free
  // slot in the transport instead of queuing behind them.
  bool ahead = false;
  // The largest body accepted with a 2xx status, and with any other status.
  AnswerLimit answerLimit = kResourceAnswerLimit;
  AnswerLimit errorAnswerLimit = kErrorAnswerLimit;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  int tries = 1;          // set by the retry policy: how many times the request was sent
  std::string retryNote;  // set by the retry policy when it gave up on a retriable answer
};

// A failure below HTTP: name resolution, connection, TLS, timeout, a broken
// answer. retriable is false for failures that a new try cannot mend (a
// certificate that does not verify, a malformed URL).
struct TransportError {
  std::string message;
  bool retriable = true;
  int tries = 1;
  std::string retryNote;
};

// An answer or a failure below HTTP; like Result, it must not be dropped
// unseen.
class [[nodiscard]] TransportResult : public std::expected<HttpResponse, TransportError> {
 public:
  using std::expected<HttpResponse, TransportError>::expected;
  TransportResult(std::expected<HttpResponse, TransportError> other)
      : std::expected<HttpResponse, TransportError>(std::move(other)) {}
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and waits for the whole answer. Never follows redirects.
  virtual TransportResult Send(const HttpRequest& request) = 0;

  // Where an answer sent with Start is handed over.
  using Completion = std::function<void(TransportResult)>;
  // As Send, without waiting: done receives the answer once, on a thread of
  // the transport's or (as here, by default) on the caller's before Start
  // returns. done runs where other answers wait for it, so it must not wait
  // itself, and it must not Send.
  virtual void Start(const HttpRequest& request, Completion done) { done(Send(request)); }
};


}  // namespace azd::arm
