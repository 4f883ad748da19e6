// An in-process DevTools peer for tests: a WebSocket server on 127.0.0.1
// whose answers and events are scripted per incoming message, plus plain
// HTTP answers for json/version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::cdp::testing {

class FakePeer {
 public:
  // What the peer does in answer to one message, in order.
  class Out {
   public:
    void reply(const nlohmann::json& msg, nlohmann::json result = nlohmann::json::object());
    void error(const nlohmann::json& msg, std::string message, int code = -32000, std::string data = {});
    void event(std::string method, nlohmann::json params = nlohmann::json::object(), std::string session = {});
    void raw(std::string text);
    void sleep_ms(int ms);
    // Drops the TCP connection without a closing handshake.
    void drop();
    // Sends the text as one message split into `parts` frames.
    void fragments(std::string text, int parts);
    void ping(std::string payload);
    // Starts the closing handshake (and waits for the answer to it).
    void close();

    struct Action {
      enum Kind { Send, Sleep, Drop, Fragments, Ping, Close } kind;
      std::string text;
      int ms = 0;
    };
    std::vector<Action> actions;
  };
  // Return false to get the default: an empty result for the message.
  using Script = std::function<bool(const nlohmann::json& msg, Out& out)>;

  explicit FakePeer(Script script = nullptr);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_url() const;
  std::string http_url() const;
  // What plain HTTP GETs receive: status and body. Defaults to a json/version
  // object pointing at ws_url().
  void set_http_answer(int status, std::string body);
  // Every message received so far, parsed.
  std::vector<nlohmann::json> received() const;
  // Methods received so far, in order.
  std::vector<std::string> methods() const;
  // Payloads of the pongs received so far.
  std::vector<std::string> pongs() const;
  // Whether the last connection ended with a closing handshake answered.
  bool close_answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::cdp::testing
