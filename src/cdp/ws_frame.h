// The WebSocket frame codec of the ws:// transport (RFC 6455 section 5):
// masked client frames out, server frames in. Bytes only: no socket here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::cdp {

// Screenshots, PDFs and response bodies arrive as one message each.
constexpr std::size_t kMaxMessageBytes = std::size_t{512} << 20;

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// One complete, masked client frame (RFC 6455 section 5.2) under a fresh
// masking key.
std::string encode_frame(std::uint8_t opcode, std::string_view payload);
// The same under the given key, its bytes in wire order.
std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::array<unsigned char, 4> key);

// Reads the frames at the front of a buffer one at a time and joins
// fragmented messages. Masked frames are accepted too (a server sends none).
class FrameDecoder {
 public:
  enum class Kind {
    need_more,  // the frame at the front is incomplete
    message,    // a whole text or binary message
    fragment,   // the first or a middle part of a fragmented message, kept here
    close,
    ping,
    pong,
    invalid,  // the connection cannot go on: `error` says why
  };
  struct Step {
    Kind kind = Kind::need_more;
    // message: the message; close, ping, pong: the frame's payload.
    std::string_view payload;
    std::string_view error;
    // Bytes of the buffer the frame took (0 for need_more and invalid).
    std::size_t consumed = 0;
    // need_more: bytes still missing of a frame whose header has arrived
    // (0 while the header itself is incomplete).
    std::size_t need = 0;
  };

  explicit FrameDecoder(std::size_t max_message_bytes = kMaxMessageBytes) : max_(max_message_bytes) {}

  // Decodes the frame at the front of data[0, size), unmasking its payload in
  // place. The views of the step stay valid until the next call, or until the
  // buffer changes.
  Step next(char* data, std::size_t size);

 private:
  std::size_t max_;
  std::string frag_;
  std::string whole_;
  bool in_fragment_ = false;
};

}  // namespace tarnwick::cdp
