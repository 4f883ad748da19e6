// A small HTTP/1.1 server (plain or TLS) on 127.0.0.1 for the session tests.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line
  Pairs headers;       // as received
  std::string body;
  int connection = 0;  // which connection carried it (1-based)
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Pairs headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the reply is written
  bool close = false;                  // close the connection afterwards
  std::optional<std::string> raw;      // bytes written instead of a built reply
  std::function<void()> before_body;   // run between the head and the body (built replies)
};

struct Pem {
  std::string cert;
  std::string key;
};
// A self-signed certificate for 127.0.0.1 and localhost.
Pem make_certificate(const std::string& common_name);
// The key of `pem` encrypted with a pass phrase.
std::string encrypt_key(const std::string& key_pem, const std::string& pass);

struct TlsConfig {
  Pem server;
  std::optional<Pem> required_client;  // clients must present this certificate
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestServer(Handler handler, std::optional<TlsConfig> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for TLS servers).
  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Handler handler_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens.
int unused_port();

}  // namespace testing_support
