// The libcurl transport against real local servers: one connection pool for
// every thread, decompression, TLS verification, no redirects, failures, and
// the proxy: forwarding and CONNECT tunnels, with and without credentials.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT  // Windows' build defines it for every user of httplib.h
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "azure-plugin/arm/curl_transport.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/arm/test_proxy.h"
#include "tests/support/free_port.h"

namespace azd::arm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ClearAzureEnvironment;
using testing::EnvironmentGuard;
using testing::TestProxy;

// An httplib server on 127.0.0.1 with a few routes, on a thread of its own.
template <class Server>
class Served {
 public:
  // The arguments go to the server's own constructor: none for a plain httplib::Server, the
  // certificate and key paths for an SSLServer. Returns once the listener thread is running, so a
  // test can use Port() and send at once.
  template <class... Args>
  explicit Served(Args&&... args) : server_(std::forward<Args>(args)...) {
    // request.path comes without the query, so "/echo?t=3&i=7" is reported as "/echo". A header
    // the client did not send is reported as an empty string.
    server_.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
      nlohmann::json seen = {{"path", request.path}, {"accept-encoding", request.get_header_value("Accept-Encoding")},
                             {"authorization", request.get_header_value("Authorization")}};
      response.set_content(seen.dump(), "application/json");
    });
    server_.Get("/deflated", [](const httplib::Request&, httplib::Response& response) {
      const std::string plain(20000, 'z');
      // compressBound gives the worst-case size for the buffer; compress2 then overwrites size
      // with the bytes it really used, and the resize below drops the unused tail. zlib's format
      // is the one HTTP calls deflate.
      uLongf size = compressBound(plain.size());
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                plain.size(), 9);
      packed.resize(size);
      response.set_header("Content-Encoding", "deflate");
      response.set_content(packed, "application/json");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/echo");
    });
    // Answers only when the server stops, or after half a minute: a request
    // ended before that was ended by the client.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      // 3000 waits of 10 ms make the half minute. stopping_ is checked at each turn, so a server
      // being destroyed waits for about one sleep at most.
      for (int i = 0; i < 3000 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      response.set_content("late", "text/plain");
    });
    server_.Post("/form", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
    });
    // Each kept-alive connection holds a server thread.
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    // httplib closes a kept-alive connection after a set number of requests. A high count keeps
    // the server from doing so in mid-test, which would make the client open more connections than
    // the pool tests expect.
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    // The system picks a free port. It is bound, and port_ set, before the listener thread starts,
    // so no other thread sees port_ change.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread and the /stall handler hold this, so the object has to stay where it was built
    // until the destructor has joined the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stopping_ lets a waiting /stall handler return, stop() ends the listening
  // loop, and join() waits for the thread, which finishes its workers first. A std::thread
  // destroyed while still joinable would end the program.
  ~Served() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  // Atomic because the destructor sets it on the test's thread while a server thread reads it.
  std::atomic<bool> stopping_ = false;
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The method and the answer limits keep their defaults, and some tests depend on that: the stalled
// 1 GiB answer is refused under the default limit for a single resource.
HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers.Set("Accept", "application/json");
  return request;
}

// Each call creates a transport of its own instead of asking SharedCurlTransport, so a test counts
// its own connections and its options stay apart from those of other tests.
std::shared_ptr<CurlTransport> NewTransport(TransportOptions options = {}) {
  auto transport = CurlTransport::Create(std::move(options));
  EXPECT_TRUE(transport.has_value());
  return *transport;
}

class CurlTransportTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides SetUp has to call this one, as TlsTransportTest does;
  // otherwise its tests would run with whatever variables the machine has set.
  void SetUp() override { ClearAzureEnvironment(env_); }
  EnvironmentGuard env_;
};

TEST_F(CurlTransportTest, ManyThreadsShareOneKeptAliveConnectionPool) {
  Served<httplib::Server> server;
  TransportOptions options;
  options.maxRequestsInFlight = 4;
  auto transport = NewTransport(options);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // Sent one after the other, each request finds the connection of the previous one idle, so five
  // requests need a single connection.
  for (int i = 0; i < 5; ++i) {
    auto answer = transport->Send(Get(base + "/echo"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(transport->ConnectionsOpened(), 1u) << "sequential requests reuse one connection";

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 24 threads with 10 requests each make the 240 good answers expected below, while at most 4 are
  // in flight. Failures are counted rather than asserted, since an ASSERT in a lambda leaves just
  // that lambda.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto answer = transport->Send(Get(base + path));
        if (answer && answer->status == 200 && nlohmann::json::parse(answer->body)["path"] == "/echo") ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 240);
  // The total includes the connection opened by the sequential requests, so the threads may add at
  // most three to it.
  EXPECT_LE(transport->ConnectionsOpened(), 4u) << "never more connections than requests in flight";
}

// With every slot taken, a page of a listing (marked ahead) is sent before
// the single reads that were already waiting.
TEST_F(CurlTransportTest, PagesGoAheadOfWaitingReads) {
  httplib::Server server;
  // Guards holding, open and served, which the server's threads share with the test's thread.
  std::mutex mutex;
  std::condition_variable released;
  bool holding = false;  // the server is answering /hold
  bool open = false;     // it may finish the answer
  std::vector<std::string> served;
  server.Get("/hold", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    holding = true;
    // One condition variable serves both directions: here it tells the test that the request has
    // arrived, later it tells the handler to finish. Both waits have a predicate, so a wake-up
    // meant for the other side does no harm.
    released.notify_all();
    // The wait gives up the mutex while it sleeps; otherwise the test could neither see holding
    // nor set open.
    released.wait(lock, [&] { return open; });
    response.set_content("{}", "application/json");
  });
  server.Get("/read", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    // Records the value of n without its name: "/read?n=page" is stored as "/read?page", the form
    // compared at the end.
    served.push_back(request.path + "?" + request.get_param_value("n"));
    response.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  TransportOptions options;
  // With a single slot the requests reach the server one by one, so the order in served is the
  // order in which the transport let them go.
  options.maxRequestsInFlight = 1;
  auto transport = NewTransport(options);
  std::vector<std::thread> senders;
  senders.emplace_back([&] { EXPECT_TRUE(transport->Send(Get(base + "/hold")).has_value()); });
  // The held request takes the only slot; three reads, then a page, queue
  // behind it in that order.
  auto waitForQueue = [&](size_t waiting) {
    while (transport->Waiting() < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  {
    // The reads may start only after the server has the held request. Started earlier, one of them
    // could take the slot itself and never queue.
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return holding; });
  }
  for (int n = 0; n < 3; ++n) {
    senders.emplace_back([&, n] { EXPECT_TRUE(transport->Send(Get(base + "/read?n=" + std::to_string(n))).has_value()); });
    // Each read must be in the queue before the next thread starts, or the scheduler would decide
    // their order: after n = 0 the count must reach 1, after n = 2 it must reach 3.
    waitForQueue(static_cast<size_t>(n) + 1);
  }
  senders.emplace_back([&] {
    HttpRequest page = Get(base + "/read?n=page");
    page.ahead = true;
    EXPECT_TRUE(transport->Send(page).has_value());
  });
  // Three reads and the page make four. Releasing the slot before the page has queued would let a
  // read go first.
  waitForQueue(4);
  {
    // Set under the mutex, so the change cannot fall between the handler's check of open and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  for (auto& sender : senders) sender.join();
  // The handlers use the locals above by reference, so the server is stopped and its thread joined
  // before the test returns. By then the senders have their answers.
  server.stop();
  listener.join();
  // The page came last and is served first; the reads keep the order in which they queued.
  EXPECT_EQ(served, (std::vector<std::string>{"/read?page", "/read?0", "/read?1", "/read?2"}));
}

TEST_F(CurlTransportTest, OffersCompressionAndDecodesIt) {
  Served<httplib::Server> server;
  auto transport = NewTransport();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  auto echo = transport->Send(Get(base + "/echo"));
  ASSERT_TRUE(echo.has_value());
  // Get() sets no Accept-Encoding, so what the server saw was added by the transport.
  EXPECT_THAT(nlohmann::json::parse(echo->body)["accept-encoding"].get<std::string>(), HasSubstr("deflate"));
  auto deflated = transport->Send(Get(base + "/deflated"));
  ASSERT_TRUE(deflated.has_value()) << deflated.error().message;
  EXPECT_EQ(deflated->body, std::string(20000, 'z'));
}

// Answers of a chosen status and size, sent with Content-Length, in chunks
// or deflated; and one that announces a huge body and then stalls.
class SizedAnswers {
 public:
  // The query picks the answer: status, bytes, and mode. A mode other than "deflate" or "chunked"
  // is sent with a Content-Length. All three parameters are needed, since an empty number makes
  // std::stoul or std::stoi throw.
  SizedAnswers() {
    server_.Get("/sized", [](const httplib::Request& request, httplib::Response& response) {
      const std::string body(std::stoul(request.get_param_value("bytes")), 'a');
      const std::string mode = request.get_param_value("mode");
      response.status = std::stoi(request.get_param_value("status"));
      if (mode == "deflate") {
        uLongf size = compressBound(body.size());
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                  body.size(), 9);
        packed.resize(size);
        response.set_header("Content-Encoding", "deflate");
        response.set_content(packed, "text/plain");
      } else if (mode == "chunked") {
        // httplib calls the provider again and again with the number of bytes written so far,
        // after the route handler has returned, so the body is captured by value.
        response.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
          // At most 100 bytes go out per call. A body of 1001 bytes leaves as ten pieces of 100
          // and one of 1; the next call finds offset 1001 and ends the answer.
          if (offset < body.size()) return sink.write(body.data() + offset, std::min<size_t>(100, body.size() - offset));
          sink.done();
          return true;
        });
      } else {
        response.set_content(body, "text/plain");
      }
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      // The header announces 1 GiB, but ten bytes are sent. The next call blocks until the
      // destructor sets released_, then returns false to break off the answer.
      response.set_content_provider(size_t{1} << 30, "text/plain",
                                    [this](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0) return sink.write("0123456789", 10);
                                      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      return false;
                                    });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // released_ is set before the server stops: a provider still waiting would keep its worker
  // thread busy, and the join would not return.
  ~SizedAnswers() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

 private:
  httplib::Server server_;
  std::atomic<bool> released_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CurlTransportTest, AnswersBeyondTheLimitOfTheirKindAreRefused) {
  SizedAnswers server;
  auto transport = NewTransport();
  struct Case {
    int status;
    size_t bytes;
    const char* mode;  // "length", "chunked" or "deflate"
    std::string refusal;  // empty: accepted
  };
  // The message is built from the status, the limit in bytes and the label given with the limit,
  // so the labels set on the request below show which of the two limits was applied.
  const std::string tooLarge = "the answer (status 200) is larger than 1000 bytes, the most accepted for a test page";
  // The cases sit on both sides of each limit: exactly 1000 or 500 bytes pass, one more is
  // refused. Chunked answers announce no length, so they can be refused only by counting what
  // arrives. The 50000 equal letters pack to far less than 1000 bytes, so the coded length alone
  // would have passed.
  const std::vector<Case> cases = {
      {200, 1000, "length", ""},
      {200, 1001, "length", tooLarge},
      {200, 1000, "chunked", ""},
      {200, 1001, "chunked", tooLarge},
      {200, 900, "deflate", ""},
      {200, 50000, "deflate", tooLarge},  // a small coded body counts by its decoded size
      {503, 500, "length", ""},
      {503, 501, "length", "the answer (status 503) is larger than 500 bytes, the most accepted for a test error"},
      {404, 2000, "chunked", "the answer (status 404) is larger than 500 bytes, the most accepted for a test error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.bytes) + " " + c.mode);
    HttpRequest request = Get(server.Url("/sized?status=" + std::to_string(c.status) + "&bytes=" +
                                         std::to_string(c.bytes) + "&mode=" + c.mode));
    // Both limits are set for every case, and the status chooses: 200 is measured against 1000
    // bytes, 503 and 404 against 500.
    request.answerLimit = {1000, "a test page"};
    request.errorAnswerLimit = {500, "a test error"};
    auto answer = transport->Send(request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, std::string(c.bytes, 'a'));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, c.refusal);
      EXPECT_FALSE(answer.error().retriable) << "the same answer would come again";
    }
  }
}

TEST_F(CurlTransportTest, AnnouncedLengthBeyondTheLimitIsRefusedBeforeTheBodyArrives) {
  SizedAnswers server;
  TransportOptions options;
  options.timeout = std::chrono::seconds(20);  // what a transfer that waited for the body would run into
  auto transport = NewTransport(options);
  auto answer = transport->Send(Get(server.Url("/stall")));  // a single resource by default
  // The exact message below matters as much as the failure: a time-out would fail too, but with
  // other words.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "the answer (status 200) is larger than 4 MiB, the most accepted for a single resource");
}

TEST_F(CurlTransportTest, SendsPostBodiesAndHeadersAndReturnsAnswerHeaders) {
  Served<httplib::Server> server;
  auto transport = NewTransport();
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/form";
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "a=1&b=%20";
  auto answer = transport->Send(request);
  ASSERT_TRUE(answer.has_value());
  // /form answers with the content type, a bar and the raw body, so this checks both at once. The
  // "%20" has to arrive undecoded.
  EXPECT_EQ(answer->body, "application/x-www-form-urlencoded|a=1&b=%20");
  // The server writes the name as "Content-Type"; asking in lower case shows that the lookup
  // ignores case.
  EXPECT_EQ(answer->headers.Get("content-type"), "text/plain");
}

TEST_F(CurlTransportTest, RedirectsAreNotFollowed) {
  Served<httplib::Server> server;
  auto transport = NewTransport();
  auto answer = transport->Send(Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/redirect"));
  ASSERT_TRUE(answer.has_value());
  // Had the redirect been followed, the answer would be the 200 of /echo.
  EXPECT_EQ(answer->status, 302);
}

// The time-out runs on libcurl's timer alone: nothing happens on the socket
// that would wake the transport's loop. The time-out leaves the other
// request room on a slow machine (under Wine the first answers of a server
// can take a few hundred milliseconds).
TEST_F(CurlTransportTest, AnAnswerThatNeverComesEndsAtTheTimeOutAndOthersGoOn) {
  Served<httplib::Server> served;
  TransportOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto transport = NewTransport(options);
  const std::string base = "http://127.0.0.1:" + std::to_string(served.Port());
  // The stalled request is sent from the test's own thread below; this thread sends a second one
  // about 50 ms into its wait.
  std::thread other([&] {
    // Sent while the stalled one waits: the loop serves it meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto answer = transport->Send(Get(base + "/echo"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  });
  const auto start = std::chrono::steady_clock::now();
  auto stalled = transport->Send(Get(base + "/stall"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test when it fails and would destroy a
  // thread that is still joinable.
  other.join();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().retriable);
  EXPECT_THAT(stalled.error().message, HasSubstr("timed out"));
  // Not before its time, and long before the stalled answer would come.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // The lower bound leaves 100 ms of slack under the time-out of 2000 ms; this one stays below the
  // 30 seconds after which /stall would answer by itself.
  EXPECT_LT(took, std::chrono::seconds(20));
  // The transport must remain usable after one of its requests has timed out.
  auto after = transport->Send(Get(base + "/echo"));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

TEST_F(CurlTransportTest, ConnectionFailureIsARetriableTransportError) {
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  const int port = azd::testing::UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  auto transport = NewTransport();
  auto answer = transport->Send(Get("http://127.0.0.1:" + std::to_string(port) + "/echo"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().retriable);
  EXPECT_FALSE(answer.error().message.empty());
}

// A certificate for localhost and 127.0.0.1, self-signed, written as files for
// the TLS server; its PEM is the trust anchor of the client.
struct ServerCertificate {
  // The paths are for servers, which load their certificate and key from files. The PEM text goes
  // into the client's options, as trust bundle or as the proxy's certificate pool.
  std::string certificatePath, keyPath, certificatePem;
};

ServerCertificate MakeServerCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
  // Valid from a minute ago, so small clock differences do not matter, until one hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject of the extensions. There is no
  // configuration database, which the call before this one declares.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is still freed here; -1 appends it at the end.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signed last, because the signature covers all the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  ServerCertificate result{(dir / "server.pem").string(), (dir / "server.key").string(), ""};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the memory of the BIO, so the text is copied into the result before the BIO
  // is freed.
  const long length = BIO_get_mem_data(bio, &data);
  result.certificatePem.assign(data, static_cast<size_t>(length));
  BIO_free(bio);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // server opens it.
  std::ofstream(result.certificatePath) << result.certificatePem;
  FILE* keyFile = std::fopen(result.keyPath.c_str(), "w");
  // Written without a cipher, so the server can load the key without a password.
  PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(keyFile);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

class TlsTransportTest : public CurlTransportTest {
 protected:
  void SetUp() override {
    CurlTransportTest::SetUp();
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("azd-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The files must exist before the next statement, since the SSL server reads them while it is
    // built.
    certificate_ = MakeServerCertificate(dir_);
    server_ = std::make_unique<Served<httplib::SSLServer>>(certificate_.certificatePath.c_str(),
                                                           certificate_.keyPath.c_str());
  }
  // The server is stopped and its thread joined before the directory with its files goes.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The default host matches the DNS name in the certificate, so verification can succeed once the
  // certificate is in the trust bundle.
  std::string Url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_->Port()) + "/echo";
  }

  std::filesystem::path dir_;
  ServerCertificate certificate_;
  // Held by pointer because it can be built only after SetUp has written the certificate.
  std::unique_ptr<Served<httplib::SSLServer>> server_;
};

TEST_F(TlsTransportTest, VerifiesTheServerAlways) {
  TransportOptions trusted;
  trusted.trust.bundlePem = certificate_.certificatePem;
  // The transport is a temporary that lives until the end of this statement; the answer is kept
  // after it is gone.
  auto good = NewTransport(trusted)->Send(Get(Url()));
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(good->status, 200);

  // Not among the system's trusted roots: refused, and not worth a retry.
  auto untrusted = NewTransport()->Send(Get(Url()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_FALSE(untrusted.error().retriable);
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate"));
}

// Over TLS libcurl copies a request into its upload buffer, which the
// transport keeps small: a larger body goes out in parts, all of it.
TEST_F(TlsTransportTest, PostBodiesLargerThanTheUploadBufferArriveWhole) {
  TransportOptions trusted;
  trusted.trust.bundlePem = certificate_.certificatePem;
  HttpRequest request;
  request.method = "POST";
  request.url = "https://localhost:" + std::to_string(server_->Port()) + "/form";
  request.headers.Set("Content-Type", "text/plain");  // the server takes forms of 8 KB at most
  // Several buffers' worth and not a multiple of one, every part different.
  for (size_t i = 0; request.body.size() < 100'000; ++i) request.body += std::to_string(i) + '&';
  auto answer = NewTransport(trusted)->Send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // The body is a run of counted numbers, "0&1&2&" and so on, so a part that is missing, repeated
  // or out of place breaks the comparison.
  EXPECT_EQ(answer->body, "text/plain|" + request.body);
}

TEST_F(TlsTransportTest, HttpsGoesThroughTheProxysTunnelWithItsCredentials) {
  TestProxy proxy("tunnel-user", "tunnel-pass");
  TransportOptions options;
  options.trust.bundlePem = certificate_.certificatePem;
  // The fields are the proxy's URL, user, password and certificate pool. The pool is empty because
  // this proxy speaks plain HTTP; the bundle above is for the server at the end of the tunnel.
  options.proxy = {proxy.Url(), "tunnel-user", "tunnel-pass", ""};
  auto answer = NewTransport(options)->Send(Get(Url()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  const auto lines = proxy.RequestLines();
  ASSERT_FALSE(lines.empty());
  // The proxy sees the host and port but not the path /echo, which travels encrypted inside the
  // tunnel.
  EXPECT_EQ(lines.back(), "CONNECT localhost:" + std::to_string(server_->Port()) + " HTTP/1.1");
  EXPECT_THAT(proxy.Authorizations(), ::testing::Contains("Basic dHVubmVsLXVzZXI6dHVubmVsLXBhc3M="));
}

TEST_F(TlsTransportTest, HttpsProxyIsVerifiedAgainstItsCertificatePool) {
  Served<httplib::Server> target;
  const std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/echo";
  // The proxy presents the fixture's certificate, while the target speaks plain HTTP, so a
  // certificate failure here can come from the proxy alone.
  TestProxy proxy("tls-user", "tls-pass", certificate_.certificatePath, certificate_.keyPath);
  ASSERT_THAT(proxy.Url(), StartsWith("https://"));

  TransportOptions trusted;
  // The certificate is given as the proxy's pool and trust.bundlePem stays unset: the pool by
  // itself has to be enough for the proxy.
  trusted.proxy = {proxy.Url(), "tls-user", "tls-pass", certificate_.certificatePem};
  auto answer = NewTransport(trusted)->Send(Get(url));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // An http URL is forwarded, not tunnelled, so the request line holds the full URL instead of a
  // path.
  EXPECT_THAT(proxy.RequestLines(), ::testing::Contains("GET " + url + " HTTP/1.1"));

  // Without the pool the proxy's certificate is not trusted: nothing reaches it.
  const size_t seen = proxy.RequestLines().size();
  TransportOptions untrusted;
  untrusted.proxy = {proxy.Url(), "tls-user", "tls-pass", ""};
  answer = NewTransport(untrusted)->Send(Get(url));
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().retriable);
  EXPECT_EQ(proxy.RequestLines().size(), seen);
}

TEST_F(CurlTransportTest, HttpIsForwardedByTheProxyWithAndWithoutCredentials) {
  Served<httplib::Server> server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/echo";

  TestProxy open;
  TransportOptions plain;
  plain.proxy.url = open.Url();
  auto answer = NewTransport(plain)->Send(Get(url));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // Compared as a whole list: exactly one request, with no CONNECT and no second attempt.
  EXPECT_EQ(open.RequestLines(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
  EXPECT_TRUE(open.Authorizations().empty());

  // The password holds ":" and "@", characters that separate the parts of a URL, so credentials
  // pasted into one unescaped would be split in the wrong place.
  TestProxy guarded("user-1", "pa:ss@word");
  TransportOptions withCredentials;
  withCredentials.proxy = {guarded.Url(), "user-1", "pa:ss@word", ""};
  answer = NewTransport(withCredentials)->Send(Get(url));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(guarded.Authorizations(), ::testing::Contains("Basic dXNlci0xOnBhOnNzQHdvcmQ="));
  // The proxy's credentials never reach the server.
  EXPECT_EQ(nlohmann::json::parse(answer->body)["authorization"], "");

  TransportOptions wrong;
  wrong.proxy = {guarded.Url(), "user-1", "not-it", ""};
  answer = NewTransport(wrong)->Send(Get(url));
  ASSERT_TRUE(answer.has_value());
  // The proxy's refusal of a forwarded request comes back as an ordinary answer with its status,
  // not as a transport error.
  EXPECT_EQ(answer->status, 407);
}

// Without -p the proxy variables still decide, as read when the options were
// made: changing the environment afterwards changes nothing. no_proxy also
// exempts hosts from the -p proxy, as libcurl did when it read it itself.
TEST_F(CurlTransportTest, ProxyVariablesApplyAsReadWhenTheOptionsWereMade) {
  Served<httplib::Server> server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/echo";
  TestProxy proxy;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;
    // Set when the case also gives a proxy directly in the options, in place of -p; proxied says
    // whether the request should pass through the proxy.
    bool proxyOption;
    bool proxied;
    // Tells HTTP_PROXY from http_proxy: one variable on Windows, whose
    // names have no case, so there the case cannot be made.
    bool twoNames = false;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy.Url()}}, false, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.Url()}}, false, true},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", proxy.Url()}}, false, false, true},
      {"no_proxy names the server", {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}, false, false},
      {"NO_PROXY names the server", {{"http_proxy", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}}, false, false},
      {"no_proxy names another host", {{"http_proxy", proxy.Url()}, {"no_proxy", "example.com"}}, false, true},
      {"no_proxy and the -p proxy", {{"no_proxy", "127.0.0.1"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.twoNames) continue;
#endif
    for (const auto& [name, value] : c.variables) env_.Set(name, value);
    TransportOptions options = TransportOptions::FromEnvironment();
    // Set after FromEnvironment, so the exemptions read from no_proxy stay in the options beside
    // this URL.
    if (c.proxyOption) options.proxy.url = proxy.Url();
    // Cleared before the transport exists: a transport or libcurl reading the variables itself
    // would now find none, and the proxied cases would fail. It also keeps one case's variables
    // out of the next.
    ClearAzureEnvironment(env_);

    const size_t before = proxy.RequestLines().size();
    auto answer = NewTransport(options)->Send(Get(url));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    // All cases share one proxy, so the growth of its log is checked: one line when proxied, none
    // when the request went direct.
    EXPECT_EQ(proxy.RequestLines().size(), before + (c.proxied ? 1 : 0));
  }
}

// When the proxy URL holds part of the proxy password (a proxy text without
// "://", or a password with an unencoded "@" whose tail became the host),
// libcurl's own message would repeat it: the error shows the masked URL.
TEST_F(CurlTransportTest, ProxyErrorsNeverRepeatAPasswordTheURLHolds) {
  // secret is the text that must show up without shownURL and vanish with it.
  struct Case {
    const char* name;
    std::string url, shownURL, secret;
  };
  // In the second case the secret is also the address of the target, so the masked message may not
  // name the target either.
  const Case cases[] = {
      {"scheme made of user and password", "usr:pw1://127.0.0.1:1", "usr:***://127.0.0.1:1", "pw1"},
      {"password tail as the host", "http://127.0.0.1:1", "http://***", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.proxy = {c.url, "usr", "p", ""};
    const auto leaked = NewTransport(options)->Send(Get("http://127.0.0.1:9/echo"));
    ASSERT_FALSE(leaked.has_value());
    // libcurl's text does repeat it, which is why it is replaced.
    EXPECT_THAT(leaked.error().message, HasSubstr(c.secret));

    // Nothing else in the options changes, so a difference between the two messages comes from
    // shownURL. Whether the error is worth a retry must stay the same.
    options.proxy.shownURL = c.shownURL;
    const auto answer = NewTransport(options)->Send(Get("http://127.0.0.1:9/echo"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error().message, Not(HasSubstr(c.secret)));
    EXPECT_THAT(answer.error().message, HasSubstr("(proxy " + c.shownURL + ")"));
    EXPECT_EQ(answer.error().retriable, leaked.error().retriable);
  }
}

TEST_F(CurlTransportTest, SharedTransportIsOnePerOptions) {
  TransportOptions a;
  TransportOptions b;
  // No request is sent in this test, so the proxy need not exist; it just makes the two sets of
  // options differ.
  b.proxy.url = "http://127.0.0.1:9";
  auto first = SharedCurlTransport(a);
  ASSERT_TRUE(first.has_value());
  // Equal options must give the very same transport, and so the same connection pool, while the
  // other proxy below must give another one.
  EXPECT_EQ(*first, *SharedCurlTransport(a));
  EXPECT_NE(*first, *SharedCurlTransport(b));
}

}  // namespace
}  // namespace azd::arm
