// A small HTTP proxy for tests: absolute-form requests are forwarded (one per
// connection), CONNECT opens a tunnel. With a user and password it answers
// 407 until a request carries the matching Basic Proxy-Authorization. Given a
// certificate and key (PEM files) it is an https proxy: clients speak TLS to
// it. It keeps what it saw so that a test can prove the proxy was used.
#pragma once

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "tests/support/sockets.h"

namespace azd::arm::testing {

namespace net = azd::testing::net;

// Listens on a loopback port with one accepting thread and gives each accepted connection a worker
// thread of its own. AcceptLoop hands the socket to Serve, which loops over ReadHead, records the
// request, checks its credentials and then either tunnels through Pump or forwards one request and
// relays the answer. Conn hides from these steps whether the client speaks TLS. Workers and the
// test share the recorded lists under mutex_, and stop_ is polled between timed waits.
class TestProxy {
 public:
  TestProxy(std::string user = "", std::string password = "", std::string certificateFile = "",
            std::string keyFile = "") {
    if (!certificateFile.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, certificateFile.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    if (!user.empty() || !password.empty()) {
      const std::string pair = user + ":" + password;
      // EVP_EncodeBlock writes four characters for each started group of three bytes, and then a
      // NUL. For "user:pass", 9 bytes, the buffer is 4 * ((9 + 2) / 3) + 1 = 13 long; the call
      // returns 12, and the resize drops the NUL.
      std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
      encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                         reinterpret_cast<const unsigned char*>(pair.data()),
                                                         static_cast<int>(pair.size()))));
      expectedAuthorization_ = "Basic " + encoded;
    }
    // The port and all settings above are in place before the thread starts, so the threads read
    // them without a lock.
    listener_ = net::ListenOnLoopback(64, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestProxy() {
    // The accepting thread is joined first, so that no worker can be added once the list is taken
    // below.
    stop_ = true;
    acceptor_.join();
    net::Close(listener_);
    std::vector<std::thread> workers;
    {
      // Workers are moved out under the lock but joined without it: Serve takes mutex_ to record a
      // request, so joining while holding it could deadlock.
      std::lock_guard guard(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    // Freed after the joins, because a running worker may still create its SSL object from this
    // context.
    if (tls_) SSL_CTX_free(tls_);
  }

  int Port() const { return port_; }
  std::string Url() const { return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_); }

  // Request lines the proxy served or refused, in order ("CONNECT host:port
  // HTTP/1.1", "GET http://host/path HTTP/1.1").
  std::vector<std::string> RequestLines() const {
    std::lock_guard guard(mutex_);
    return requestLines_;
  }
  // How many requests were refused with 407.
  int Refused() const { return refused_.load(); }
  // Every Proxy-Authorization header value received.
  std::vector<std::string> Authorizations() const {
    std::lock_guard guard(mutex_);
    return authorizations_;
  }

 private:
  // The client side: a socket, possibly under TLS.
  struct Conn {
    net::Socket fd = net::kNoSocket;
    SSL* ssl = nullptr;
    // A positive result is a byte count. Under TLS any other outcome becomes -1, so callers test n
    // <= 0 for end and failure alike.
    long Recv(char* buffer, size_t size) const {
      if (!ssl) return net::Receive(fd, buffer, size);
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    void Send(const std::string& bytes) const {
      if (!ssl) return SendAll(fd, bytes);
      if (!bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Bytes that OpenSSL has already read and decrypted no longer make the socket readable.
    // Without this test a wait on the socket could stall although data is at hand.
    bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
  };

  void AcceptLoop() {
    while (!stop_) {
      if (net::WaitReadable(listener_, net::kNoSocket, 50, nullptr, nullptr) <= 0) continue;
      const net::Socket client = net::Accept(listener_);
      if (client == net::kNoSocket) continue;
      net::SetNoDelay(client);
      std::lock_guard guard(mutex_);
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }

  // Reads until the end of a request head; false when the peer went away.
  bool ReadHead(const Conn& conn, std::string& buffer, std::string& head) {
    while (true) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        return true;
      }
      if (!conn.Pending()) {
        const int ready = net::WaitReadable(conn.fd, net::kNoSocket, 50, nullptr, nullptr);
        if (stop_) return false;
        if (ready <= 0) continue;
      }
      char chunk[4096];
      const long n = conn.Recv(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Gives the value of the first header with this name, less its leading spaces. The search starts
  // after the first line break, which skips the request line. An absent header and an empty one
  // both give "".
  static std::string Header(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const size_t colon = head.find(':', at);
      const size_t eol = head.find("\r\n", at);
      if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
      // The length test keeps a longer name with the same beginning from matching: the colon must
      // stand exactly 14 characters in for "Content-Length".
      if (colon - at == name.size() && StartsWithIgnoringCase(head.substr(at), name)) {
        size_t start = colon + 1;
        while (start < eol && head[start] == ' ') ++start;
        return head.substr(start, eol - start);
      }
    }
    return {};
  }

  static bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
        return false;
      }
    }
    return true;
  }

  static net::Socket Connect(const std::string& host, const std::string& port) {
    const net::Socket fd = net::Connect(host == "localhost" ? "127.0.0.1" : host, port);
    if (fd != net::kNoSocket) net::SetNoDelay(fd);
    return fd;
  }

  // A send may take just part of the bytes, so it repeats from where the last one stopped. On
  // failure the rest is dropped without a report.
  static void SendAll(net::Socket fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const long n = net::Send(fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Copies bytes both ways until one side closes or the proxy stops.
  void Pump(const Conn& client, net::Socket upstream) {
    char chunk[16384];
    while (!stop_) {
      bool clientReady = false;
      bool upstreamReady = false;
      // With decrypted bytes pending the wait is skipped and upstreamReady stays false; the
      // upstream gets its turn in a later round. A timeout leads back to the check of stop_.
      if (!client.Pending() && net::WaitReadable(client.fd, upstream, 50, &clientReady, &upstreamReady) <= 0) continue;
      if (client.Pending() || clientReady) {
        const long n = client.Recv(chunk, sizeof chunk);
        if (n <= 0) return;
        SendAll(upstream, std::string(chunk, static_cast<size_t>(n)));
      }
      if (upstreamReady) {
        const long n = net::Receive(upstream, chunk, sizeof chunk);
        if (n <= 0) return;
        client.Send(std::string(chunk, static_cast<size_t>(n)));
      }
    }
  }

  // Owns the socket and closes it on each way out. The loop goes round again after a 407 or a
  // failed CONNECT; a tunnel or a forwarded request ends the connection.
  void Serve(net::Socket fd) {
    Conn client{fd, nullptr};
    if (tls_) {
      client.ssl = SSL_new(tls_);
      SSL_set_fd(client.ssl, net::SslDescriptor(fd));
      if (SSL_accept(client.ssl) != 1) {
        SSL_free(client.ssl);
        net::Close(fd);
        return;
      }
    }
    std::string buffer;
    std::string head;
    while (ReadHead(client, buffer, head)) {
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string authorization = Header(head, "Proxy-Authorization");
      {
        std::lock_guard guard(mutex_);
        requestLines_.push_back(line);
        if (!authorization.empty()) authorizations_.push_back(authorization);
      }
      // An empty expectation switches the check off. Otherwise the whole value must match exactly,
      // so a request without the header is refused too.
      if (!expectedAuthorization_.empty() && authorization != expectedAuthorization_) {
        ++refused_;
        // Skip the refused request's body before reading the next request.
        const size_t skip = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
        while (buffer.size() < skip) {
          char chunk[4096];
          const long n = client.Recv(chunk, sizeof chunk);
          if (n <= 0) break;
          buffer.append(chunk, static_cast<size_t>(n));
        }
        // The peer may have gone before sending the whole body, so no more is erased than arrived.
        buffer.erase(0, std::min(skip, buffer.size()));
        client.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                        "Content-Length: 0\r\n\r\n");
        continue;
      }
      const size_t firstBlank = line.find(' ');
      const size_t secondBlank = line.find(' ', firstBlank + 1);
      const std::string method = line.substr(0, firstBlank);
      const std::string target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
      if (method == "CONNECT") {
        const size_t colon = target.rfind(':');
        const net::Socket upstream = Connect(target.substr(0, colon), target.substr(colon + 1));
        if (upstream == net::kNoSocket) {
          client.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          continue;
        }
        client.Send("HTTP/1.1 200 Connection established\r\n\r\n");
        // The client may have sent tunnel data right behind its CONNECT head. ReadHead left it in
        // the buffer, and Pump reads just new bytes, so it has to go out first.
        if (!buffer.empty()) SendAll(upstream, buffer);
        Pump(client, upstream);
        net::Close(upstream);
        break;
      }
      // Absolute form: http://host:port/path
      const size_t hostStart = target.find("://") + 3;
      const size_t pathStart = target.find('/', hostStart);
      const std::string authority = target.substr(hostStart, pathStart - hostStart);
      const size_t colon = authority.rfind(':');
      const net::Socket upstream =
          Connect(authority.substr(0, colon), colon == std::string::npos ? "80" : authority.substr(colon + 1));
      if (upstream == net::kNoSocket) {
        client.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      // The upstream gets the path alone instead of the full URL. The text from the second blank
      // on, such as " HTTP/1.1", is taken over with its blank.
      std::string forwarded = method + " " + target.substr(pathStart) + line.substr(secondBlank) + "\r\n";
      size_t at = head.find("\r\n") + 2;
      while (at < head.size() - 2) {
        const size_t eol = head.find("\r\n", at);
        const std::string header = head.substr(at, eol - at);
        at = eol + 2;
        // These headers concern the hop between client and proxy. Connection is replaced below by
        // "close", which makes the upstream end the answer by closing; the relay loop relies on
        // that end.
        if (StartsWithIgnoringCase(header, "Proxy-") || StartsWithIgnoringCase(header, "Connection:")) {
          continue;
        }
        forwarded += header + "\r\n";
      }
      forwarded += "Connection: close\r\n\r\n";
      SendAll(upstream, forwarded);
      const size_t bodyLength = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
      while (buffer.size() < bodyLength) {
        char chunk[4096];
        const long n = client.Recv(chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      SendAll(upstream, buffer.substr(0, bodyLength));
      // The answer goes back as it comes; the upstream closes after it.
      char chunk[16384];
      while (true) {
        const long n = net::Receive(upstream, chunk, sizeof chunk);
        if (n <= 0) break;
        client.Send(std::string(chunk, static_cast<size_t>(n)));
      }
      net::Close(upstream);
      break;
    }
    // The TLS shutdown writes to the socket, so it comes before the close.
    if (client.ssl) {
      SSL_shutdown(client.ssl);
      SSL_free(client.ssl);
    }
    net::Close(fd);
  }

  std::string expectedAuthorization_;
  SSL_CTX* tls_ = nullptr;  // set for an https proxy
  net::Socket listener_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards workers_, requestLines_, authorizations_
  std::vector<std::thread> workers_;
  std::vector<std::string> requestLines_;
  std::vector<std::string> authorizations_;
};

}  // namespace azd::arm::testing
