#include "azure-plugin/arm/curl_transport.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/trust_directory.h"
#include "base/text_format.h"
#include "certificates/certificates.h"
#include "os/socket_events.h"

namespace azd::arm {

namespace {

// libcurl's smallest upload buffer.
constexpr long kUploadBufferBytes = 16 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// "HTTP/1.1 200 OK", "HTTP/2 404": the status, or 0.
long StatusOfLine(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  long status = 0;
  std::from_chars(line.data() + blank + 1, line.data() + line.size(), status);
  return status;
}

// "64 MiB" for whole mebibytes, "1000 bytes" otherwise.
std::string FormatByteCount(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return Sprintf("%v MiB", bytes / kMiB);
  return Sprintf("%v bytes", bytes);
}

bool IsRetriable(CURLcode code, long connectCode) {
  if (connectCode == 407) return false;  // the proxy refused our credentials
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_LOGIN_DENIED:
    case CURLE_WRITE_ERROR:  // only our own size limits stop a write: the same answer would come again
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return false;
    default:
      return true;
  }
}

bool IsHttps(std::string_view url) {
  return url.size() >= 8 && EqualsIgnoreCase(url.substr(0, 8), "https://");
}

// The trusted roots libcurl's build loads when told nothing: its bundle file
// and its directory, each empty when it has none.
struct CurlDefaultRoots {
  std::string bundle;
  std::string directory;
};
CurlDefaultRoots DefaultRootsOfCurl() {
  CurlDefaultRoots roots;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return roots;
  char* value = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value) roots.bundle = value;
  value = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value) roots.directory = value;
  return roots;
}

// The store of trusted roots that every connection to a server shares,
// holding what libcurl would otherwise load into a store of each connection's
// own: the bundle (the variables' one, else libcurl's default file) and the
// directories of hashed names (the variables' ones, else libcurl's default),
// and the roots of the system's certificate store where it has one.
// A system bundle is some 140 certificates, about a megabyte of memory and a
// few milliseconds for each connection that parses it; a bundle passed as a
// blob is moreover copied into every request and compared at every reuse of
// a connection. Null when the default bundle cannot be loaded, so that
// libcurl itself reports that as it always did.
X509StorePtr NewServerTrustStore(const TrustOptions& trust) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  const CurlDefaultRoots defaults = DefaultRootsOfCurl();
  if (!trust.bundlePem.empty()) {
    std::string kept;
    if (AddCertificates(store.get(), kept, trust.bundlePem) == 0) return nullptr;
  } else if (!defaults.bundle.empty() && X509_STORE_load_file(store.get(), defaults.bundle.c_str()) != 1) {
    return nullptr;
  }
  // Where the system keeps its roots in a store of its own (Windows), they
  // are trusted besides the bundle, as a Windows user expects of a company's
  // roots deployed by policy.
  std::string ignored;
  AddSystemStoreCertificates(store.get(), ignored);
  // A ':'-separated list of directories, as OpenSSL takes it; each file is
  // read as a regular file of bounded size.
  const std::string& directories = trust.directory.empty() ? defaults.directory : trust.directory;
  if (!directories.empty() && !AddHashedDirectoryLookup(store.get(), directories)) return nullptr;
  // The checks libcurl sets on a store of its own: trusted certificates
  // first, and a chain may end at any certificate of the bundle.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// CURLOPT_SSL_CTX_FUNCTION: the connection verifies against the shared store.
CURLcode UseTrustStore(CURL*, void* context, void* store) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  SSL_CTX_set1_cert_store(ssl, static_cast<X509_STORE*>(store));
  // libcurl asks OpenSSL to free a connection's 16 KB record buffers
  // whenever they run empty, that is after every answer: each request then
  // allocated three of them again on the I/O thread. The connections are
  // few (one per request in flight) and kept, so their buffers are too.
  SSL_CTX_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

// libcurl locks for the share handle: a share is touched by every easy handle
// that uses it, on whatever thread sets it up or cleans it up.
struct CurlTransport::ShareLocks {
  std::mutex mutexes[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ShareLocks*>(self)->mutexes[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<ShareLocks*>(self)->mutexes[data].unlock(); }
};

// One request in flight, shared by the sending thread (which waits for
// `finished`) and the I/O thread; between the hand-over and Complete only the
// I/O thread touches its fields.
struct CurlTransport::Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string requestBody;
  HttpResponse response;
  bool ahead = false;
  AnswerLimit answerLimit = kResourceAnswerLimit;
  AnswerLimit errorAnswerLimit = kErrorAnswerLimit;
  long headerStatus = 0;   // status of the header block being read
  std::string refusal;     // why the answer was refused; set when a callback aborts the transfer
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The answer, handed back under a lock of its own: a std::promise would
  // allocate its shared state and wake through call_once, one system call
  // more per request than a condition variable.
  Mutex doneMutex;
  CondVar doneChanged;
  bool finished GUARDED_BY(doneMutex) = false;
  std::optional<TransportResult> result GUARDED_BY(doneMutex);

  // Started without a waiting sender: the answer goes here instead.
  Completion done;

  // Called once, on the I/O thread, which still holds the transfer while it
  // notifies.
  void Complete(TransportResult answer) EXCLUDES(doneMutex) {
    if (done) {
      std::exchange(done, nullptr)(std::move(answer));
      return;
    }
    {
      MutexLock guard(doneMutex);
      result.emplace(std::move(answer));
      finished = true;
    }
    doneChanged.NotifyOne();
  }

  TransportResult AwaitResult() EXCLUDES(doneMutex) {
    MutexLock guard(doneMutex);
    while (!finished) doneChanged.Wait(doneMutex);
    return std::move(*result);
  }

  const AnswerLimit& LimitForStatus() const {
    return headerStatus >= 200 && headerStatus < 300 ? answerLimit : errorAnswerLimit;
  }

  // False (with refusal set) when an answer of `bytes` is beyond its limit.
  bool Accepts(uint64_t bytes) {
    const AnswerLimit& limit = LimitForStatus();
    if (bytes <= limit.bytes) return true;
    refusal = Sprintf("the answer (status %v) is larger than %v, the most accepted for %v", headerStatus,
                      FormatByteCount(limit.bytes), limit.what);
    return false;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    if (!transfer->Accepts(uint64_t{transfer->response.body.size()} + bytes)) return 0;
    transfer->response.body.append(data, bytes);
    return bytes;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after a 100 Continue; a proxy's CONNECT answer is
      // not passed here).
      transfer->response.headers.entries.clear();
      transfer->headerStatus = StatusOfLine(line);
      return bytes;
    }
    if (line.empty()) {
      // The end of a final answer's headers: refuse a body announced too
      // large before any of it arrives. A coded body's length is not its
      // decoded size; its received bytes are counted instead.
      if (transfer->headerStatus < 200) return bytes;
      const auto coding = transfer->response.headers.Get("Content-Encoding");
      if (coding && !EqualsIgnoreCase(*coding, "identity")) return bytes;
      if (const auto length = transfer->response.headers.Get("Content-Length")) {
        uint64_t announced = 0;
        const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (error == std::errc() && end == length->data() + length->size()) {
          if (!transfer->Accepts(announced)) return 0;
          // A page of many megabytes grown by doubling would hold its old and
          // new buffers at once, twice its size at the peak.
          transfer->response.body.reserve(static_cast<size_t>(announced));
        }
      }
      return bytes;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    return bytes;
  }
};

Result<std::shared_ptr<CurlTransport>> CurlTransport::Create(TransportOptions options) {
  GlobalInit();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("cannot start the HTTP client (curl_multi_init failed)");
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Our own queue limits the transfers in the multi handle (libcurl's
  // pending-connection queue wakes its waiters late); the pool keeps one idle
  // connection per transfer slot.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.maxRequestsInFlight);
  CURLSH* share = curl_share_init();
  if (share == nullptr) {
    curl_multi_cleanup(multi);
    return Fail("cannot start the HTTP client (curl_share_init failed)");
  }
  auto locks = std::make_unique<ShareLocks>();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::Unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  std::unique_ptr<SocketEvents> events = SocketEvents::Create();
  if (!events) {
    curl_share_cleanup(share);
    curl_multi_cleanup(multi);
    return Fail("cannot start the HTTP client (no socket event queue)");
  }
  return std::shared_ptr<CurlTransport>(
      new CurlTransport(std::move(options), multi, share, std::move(locks), std::move(events)));
}

CurlTransport::CurlTransport(TransportOptions options, CURLM* multi, CURLSH* share, std::unique_ptr<ShareLocks> locks,
                             std::unique_ptr<SocketEvents> events)
    : options_(std::move(options)),
      multi_(multi),
      share_(share),
      locks_(std::move(locks)),
      serverTrust_(NewServerTrustStore(options_.trust)),
      events_(std::move(events)) {
  // Driven by socket events: each round touches only the transfers whose
  // sockets are ready or whose timers ran out, where curl_multi_perform
  // would visit (and poll) every transfer in flight.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  thread_ = std::thread([this] { Run(); });
}

CurlTransport::~CurlTransport() {
  {
    MutexLock guard(mutex_);
    stopping_ = true;
  }
  events_->Wake();
  thread_.join();
  for (CURL* easy : idleHandles_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

TransportResult CurlTransport::Send(const HttpRequest& request) {
  auto transfer = std::make_shared<Transfer>();
  if (std::optional<TransportError> refused = Submit(request, transfer)) return std::unexpected(std::move(*refused));
  return transfer->AwaitResult();
}

void CurlTransport::Start(const HttpRequest& request, Completion done) {
  auto transfer = std::make_shared<Transfer>();
  transfer->done = std::move(done);
  if (std::optional<TransportError> refused = Submit(request, transfer)) {
    std::exchange(transfer->done, nullptr)(std::unexpected(std::move(*refused)));
  }
}

std::optional<TransportError> CurlTransport::Submit(const HttpRequest& request,
                                                    const std::shared_ptr<Transfer>& shared) {
  Transfer& transfer = *shared;
  transfer.easy.reset(TakeHandle());
  if (!transfer.easy) return TransportError{"cannot start an HTTP request (curl_easy_init failed)", false};
  CURL* easy = transfer.easy.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.entries) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  list = curl_slist_append(list, "Expect:");
  transfer.headers.reset(list);

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Sent as given: a nextLink is followed verbatim, and the paths we build
  // escape the dots of names that are "." or "..".
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect must not carry the token elsewhere
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex pays only where HTTP/2 can be
  // offered (TLS); over plain http it would hold requests back for nothing.
  if (IsHttps(request.url)) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl can decode
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // only the server's own headers
  // Over TLS libcurl copies each request into an upload buffer that it makes
  // and frees with every request. Freeing the default 64 KB makes glibc's
  // allocator sweep all its small free chunks each time, on the I/O thread.
  // A request is a few hundred bytes; a larger body is sent in parts.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  // Both set on every handle, even when empty: libcurl reads the proxy
  // variables itself, on the I/O thread, for any of the two left unset.
  const std::string proxy =
      options_.proxy.url.empty() ? options_.environmentProxy.ProxyFor(request.url) : options_.proxy.url;
  // Set on every handle: libcurl itself reads none of the trust variables.
  // libcurl hands the context callback the proxy's TLS context as well, so a
  // request through an https proxy keeps libcurl's own loading.
  const TrustOptions& trust = options_.trust;
  if (serverTrust_ && !IsHttps(proxy)) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, serverTrust_.get());
  } else {
    // The options outlive every handle, so libcurl need not copy the bundle.
    if (!trust.bundlePem.empty()) {
      curl_blob blob{const_cast<char*>(trust.bundlePem.data()), trust.bundlePem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!trust.directory.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, trust.directory.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, options_.environmentProxy.NoProxyList().c_str());
  if (!options_.proxy.url.empty()) {
    if (!options_.proxy.user.empty() || !options_.proxy.password.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxy.password.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // The -proxyCA pool already starts from the bundle the environment names.
    const std::string& proxyPem = options_.proxy.caPem.empty() ? trust.bundlePem : options_.proxy.caPem;
    if (!proxyPem.empty()) {
      curl_blob blob{const_cast<char*>(proxyPem.data()), proxyPem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
    if (!trust.directory.empty()) curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, trust.directory.c_str());
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    transfer.requestBody = request.body;
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.requestBody.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.requestBody.size()));
  }

  transfer.ahead = request.ahead;
  transfer.answerLimit = request.answerLimit;
  transfer.errorAnswerLimit = request.errorAnswerLimit;
  bool wake = false;
  {
    MutexLock guard(mutex_);
    if (stopping_) return TransportError{"the HTTP client is shutting down", false};
    queue_.push_back(shared);  // both keep it: the sender reads its answer after the I/O thread lets go
    ++waiting_;
    // A busy I/O thread takes the queue before it next polls; waking it
    // would cost a write here and a read and an extra round of the loop
    // there.
    wake = std::exchange(ioPolling_, false);
  }
  if (wake) events_->Wake();
  return std::nullopt;
}

CURL* CurlTransport::TakeHandle() {
  {
    MutexLock guard(mutex_);
    if (!idleHandles_.empty()) {
      CURL* easy = idleHandles_.back();
      idleHandles_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void CurlTransport::ReturnHandle(CURL* easy) {
  // Every option goes back to its default, so nothing of one request (its
  // headers, body, proxy or callbacks' data) reaches the next.
  curl_easy_reset(easy);
  MutexLock guard(mutex_);
  // As many as can be in flight at once, the rest freed.
  if (static_cast<long>(idleHandles_.size()) < options_.maxRequestsInFlight) {
    idleHandles_.push_back(easy);
    return;
  }
  curl_easy_cleanup(easy);
}

void CurlTransport::Finish(Transfer& done, CURLcode code) {
  Transfer* transfer = &done;
  CURL* easy = transfer->easy.get();
  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connectionsOpened_ += static_cast<uint64_t>(connects);
  }
  long status = 0;
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  ReturnHandle(transfer->easy.release());
  if (code == CURLE_OK) {
    transfer->response.status = status;
    transfer->Complete(std::move(transfer->response));
    return;
  }
  std::string message;
  if (!transfer->refusal.empty()) {
    message = transfer->refusal;
  } else if (connectCode == 407) {
    message = "the proxy refused the request for lack of valid proxy credentials (407)";
  } else if (!options_.proxy.shownURL.empty()) {
    message = Sprintf("%v (proxy %v)", curl_easy_strerror(code), options_.proxy.shownURL);
  } else {
    message = transfer->errorBuffer[0] != '\0' ? std::string(transfer->errorBuffer) : curl_easy_strerror(code);
    // With -p every connection goes to the proxy: libcurl's text names only
    // a host and port, which a user takes for Azure's.
    if (!options_.proxy.url.empty()) message += Sprintf(" (proxy %v)", options_.proxy.url);
  }
  // Which roots were trusted is otherwise shown only with -v, and a variable
  // set for every program (CURL_CA_BUNDLE) silently hides another.
  if ((code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) && !options_.trust.sources.empty()) {
    message += Sprintf(" (trusted roots: %v)", options_.trust.sources);
  }
  transfer->Complete(std::unexpected(TransportError{message, IsRetriable(code, connectCode)}));
}

// CURLMOPT_SOCKETFUNCTION: libcurl says which of its sockets to watch for
// what; the loop hears only of those with something to do.
int CurlTransport::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  SocketEvents& events = *static_cast<CurlTransport*>(self)->events_;
  switch (what) {
    case CURL_POLL_IN:
      events.Watch(socket, SocketEvents::kRead);
      break;
    case CURL_POLL_OUT:
      events.Watch(socket, SocketEvents::kWrite);
      break;
    case CURL_POLL_INOUT:
      events.Watch(socket, SocketEvents::kRead | SocketEvents::kWrite);
      break;
    case CURL_POLL_REMOVE:
      events.Forget(socket);
      break;
    default:
      break;
  }
  return 0;
}

// CURLMOPT_TIMERFUNCTION: when libcurl next wants to run its timers (-1:
// no timer).
int CurlTransport::OnTimer(CURLM*, long timeoutMs, void* self) {
  auto* transport = static_cast<CurlTransport*>(self);
  transport->timerDue_ = timeoutMs < 0 ? std::nullopt
                                       : std::optional(std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(timeoutMs));
  return 0;
}

void CurlTransport::Run() {
  // The transfers in the multi handle; holding them here keeps each alive
  // until its sender has its answer, whichever side lets go last.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  // Beyond maxRequestsInFlight, in arrival order; requests marked ahead
  // (pages of listings) before the others.
  std::deque<std::shared_ptr<Transfer>> waitingAhead;
  std::deque<std::shared_ptr<Transfer>> waiting;
  const auto anyWaiting = [&] { return !waitingAhead.empty() || !waiting.empty(); };
  std::vector<SocketEvents::Ready> ready(static_cast<size_t>(std::max(options_.maxRequestsInFlight, 1L)) + 1);
  int running = 0;
  while (true) {
    bool stopping = false;
    {
      MutexLock guard(mutex_);
      for (auto& transfer : queue_) (transfer->ahead ? waitingAhead : waiting).push_back(std::move(transfer));
      queue_.clear();
      stopping = stopping_;
      ioPolling_ = false;
    }
    if (stopping) {
      // Nobody sends once the owner destroys the transport; fail what is left.
      for (auto* queue : {&waitingAhead, &waiting}) {
        for (auto& transfer : *queue) {
          transfer->Complete(std::unexpected(TransportError{"the HTTP client is shutting down", false}));
        }
        waiting_ -= queue->size();
        queue->clear();
      }
      if (active.empty()) return;
    }
    while (anyWaiting() && static_cast<long>(active.size()) < options_.maxRequestsInFlight) {
      auto& queue = waitingAhead.empty() ? waiting : waitingAhead;
      std::shared_ptr<Transfer> transfer = std::move(queue.front());
      queue.pop_front();
      --waiting_;
      CURL* easy = transfer->easy.get();
      // Adding sets a timer of 0 ms, which starts the transfer below.
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->Complete(std::unexpected(TransportError{"cannot start an HTTP request", false}));
      } else {
        active.emplace(easy, std::move(transfer));
      }
    }
    if (timerDue_ && *timerDue_ <= std::chrono::steady_clock::now()) {
      timerDue_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto found = active.find(easy);
      if (found == active.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(found->second);
      active.erase(found);
      Finish(*transfer, code);
    }
    // Slots freed just now go to the waiting requests without a wait.
    if (anyWaiting() && static_cast<long>(active.size()) < options_.maxRequestsInFlight) continue;
    {
      // Requests handed over while this round ran are taken without a wait;
      // from here on a sender wakes it.
      MutexLock guard(mutex_);
      if (!queue_.empty()) continue;
      ioPolling_ = true;
    }
    long waitMs = 1000;
    if (timerDue_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - std::chrono::steady_clock::now());
      waitMs = std::clamp<long>(left.count(), 0, waitMs);
    }
    const size_t count = events_->Wait(ready, static_cast<int>(waitMs));
    for (size_t i = 0; i < count; ++i) {
      int bits = 0;
      if (ready[i].events & SocketEvents::kRead) bits |= CURL_CSELECT_IN;
      if (ready[i].events & SocketEvents::kWrite) bits |= CURL_CSELECT_OUT;
      if (ready[i].events & SocketEvents::kError) bits |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, static_cast<curl_socket_t>(ready[i].socket), bits, &running);
    }
  }
}

Result<std::shared_ptr<Transport>> SharedCurlTransport(const TransportOptions& options) {
  // Kept for the life of the process on purpose: destroying a transport at
  // exit would have to wait for requests that other threads still run.
  static Mutex mutex;
  static auto* const transports PT_GUARDED_BY(mutex) = new std::map<std::string, std::shared_ptr<Transport>>();
  // An unset variable and an empty one differ (the empty one stops the
  // fallback), hence the marker before each.
  const auto variable = [](const std::optional<std::string>& value) { return value ? "=" + *value : "-"; };
  const EnvironmentProxy& environment = options.environmentProxy;
  const std::string key = Sprintf("%v|%v|%v|%v|%v|%v|%v|%v|%v|%v|%v|%v|%v", options.connectTimeout.count(),
                                  options.timeout.count(), options.maxRequestsInFlight, options.proxy.url,
                                  options.proxy.user, options.proxy.password, options.proxy.caPem,
                                  options.trust.bundlePem, options.trust.directory, variable(environment.http),
                                  variable(environment.https), variable(environment.all),
                                  variable(environment.noProxy));
  MutexLock guard(mutex);
  if (auto it = transports->find(key); it != transports->end()) return it->second;
  auto created = CurlTransport::Create(options);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<Transport> transport = *created;
  transports->emplace(key, transport);
  return transport;
}

}  // namespace azd::arm
