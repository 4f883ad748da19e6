// A tiny HTTP server on 127.0.0.1 that serves fixed bodies by path (the
// query is ignored), one request per connection. For live tests and benches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_pages {

class PageServer {
 public:
  struct Body {
    std::string type;
    std::string text;
  };
  // sin_port is left zero by the {} initialiser, so bind takes a free port, which getsockname then
  // reads back into port_.
  explicit PageServer(std::map<std::string, Body> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The serving thread starts last, once port_ and fd_ are set.
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the blocked accept fail, so serve returns and can be joined; workers_ is joined
  // only after that, because the accepting thread was the one that filled it.
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& w : workers_) w.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // One thread per connection: the browser opens several at once.
      workers_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    std::string in;
    char buf[4096];
    // Only the headers are read: it stops at the blank line or at end of input. Request bodies are
    // ignored.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = in.find(' ');
    const auto sp2 = in.find(' ', sp1 + 1);
    // For "GET /data.json?x HTTP/1.1", sp1 is 3 and the path is "/data.json?x", which the next
    // line cuts to "/data.json". Input with no space gives an empty path and a 404.
    std::string path = sp1 == std::string::npos ? "" : in.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    auto it = bodies_.find(path);
    // Each reply sets Content-Length and Connection: close, since the socket is closed right after
    // one write.
    std::string out = it == bodies_.end()
                          ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.type +
                                "\r\nContent-Length: " + std::to_string(it->second.text.size()) +
                                "\r\nConnection: close\r\n\r\n" + it->second.text;
    (void)::write(c, out.data(), out.size());
    ::close(c);
  }

  std::map<std::string, Body> bodies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Touched by the accepting thread only, and joined after it.
  std::vector<std::thread> workers_;
};

}  // namespace testing_pages
