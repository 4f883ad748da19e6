/*
 * Checks the WebSocket frame encoder and FrameDecoder against each other and against hand-built
 * server frames. server_frame builds unmasked frames. decode feeds a byte stream to a decoder in
 * chunks of a chosen size, and describe turns each reported step into a line. Each case can then
 * be compared as a list of strings, once whole and once byte by byte. The encoding test checks the
 * header byte, the three length forms, the key and the XOR masking. The decoding test covers
 * fragments, interleaved control frames, partial input and every refusal.
 */
#include "cdp/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::cdp {
namespace {

// Each value is narrowed to char, so only its low byte counts.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned c : b) s.push_back(static_cast<char>(c));
  return s;
}

// An unmasked server frame.
std::string server_frame(unsigned first_byte, const std::string& payload) {
  // The first byte is passed as given (FIN bit plus opcode), and the mask bit is never set.
  std::string f(1, static_cast<char>(first_byte));
  std::size_t n = payload.size();
  if (n < 126) {
    // Payloads of 0 to 125 bytes store their length in the second byte itself.
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    // 126 means a two-byte big-endian length follows: 300 bytes give 126, 0x01, 0x2C.
    f += bytes({126, static_cast<unsigned>(n >> 8), static_cast<unsigned>(n & 0xFF)});
  } else {
    f.push_back(static_cast<char>(127));
    // 127 means an eight-byte big-endian length follows, most significant byte first: 70000 gives
    // five zero bytes, then 0x01, 0x11, 0x70.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return f + payload;
}

// need_more shows how many more bytes the decoder asks for. Messages and control frames show their
// payload, and invalid shows the decoder's error text.
std::string describe(const FrameDecoder::Step& s) {
  switch (s.kind) {
    case FrameDecoder::Kind::need_more: return "need " + std::to_string(s.need);
    case FrameDecoder::Kind::message: return "message " + std::string(s.payload);
    case FrameDecoder::Kind::fragment: return "fragment";
    case FrameDecoder::Kind::close: return "close " + std::string(s.payload);
    case FrameDecoder::Kind::ping: return "ping " + std::string(s.payload);
    case FrameDecoder::Kind::pong: return "pong " + std::string(s.payload);
    case FrameDecoder::Kind::invalid: return "invalid: " + std::string(s.error);
  }
  // Reached only for a kind outside the enumerators listed above.
  return "?";
}

// Feeds `wire` to a decoder `chunk` bytes at a time, as a socket would hand
// it over, and lists what the decoder reports (need_more only at the end).
std::vector<std::string> decode(const std::string& wire, std::size_t chunk, std::size_t max = kMaxMessageBytes) {
  // The limit is passed through so that cases can lower it.
  FrameDecoder d(max);
  std::string buf;
  std::vector<std::string> out;
  std::size_t fed = 0;
  for (;;) {
    // The whole unconsumed buffer is offered on every call. After a non-need_more step, only the
    // consumed bytes are erased, so the start of a following frame stays for the next call.
    FrameDecoder::Step s = d.next(buf.data(), buf.size());
    // Decoding stops at the first invalid step: nothing after it is read.
    if (s.kind == FrameDecoder::Kind::invalid) {
      out.push_back(describe(s));
      return out;
    }
    if (s.kind != FrameDecoder::Kind::need_more) {
      out.push_back(describe(s));
      buf.erase(0, s.consumed);
      continue;
    }
    // Once the whole stream has been fed, a need_more with bytes still buffered is recorded as a
    // truncated frame. An empty buffer means the stream ended on a frame boundary, and nothing is
    // added.
    if (fed == wire.size()) {
      if (!buf.empty()) out.push_back(describe(s));
      return out;
    }
    // The last chunk may be shorter; a chunk of 1 hands over the stream byte by byte.
    std::size_t n = std::min(chunk, wire.size() - fed);
    buf.append(wire, fed, n);
    fed += n;
  }
}

TEST(WsFrame, EncodingMasksThePayloadUnderItsKeyWithTheShortestLength) {
  // The masked "Hello" of RFC 6455 section 5.7.
  EXPECT_EQ(encode_frame(kText, "Hello", {0x37, 0xfa, 0x21, 0x3d}),
            bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  struct Case {
    std::size_t size;
    std::string length_bytes;  // the second byte on, before the key
  };
  // The mask bit 0x80 is part of the second byte. 126 is the first size that needs the two-byte
  // form, and 65536 is the first that needs the eight-byte form: 0, 0, 0, 0, 0, 1, 0, 0.
  const Case cases[] = {
      {0, bytes({0x80})},
      {13, bytes({0x80 | 13})},  // the word-wise loop's tail
      {125, bytes({0x80 | 125})},
      {126, bytes({0x80 | 126, 0x00, 126})},
      {65535, bytes({0x80 | 126, 0xFF, 0xFF})},
      {65536, bytes({0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload;
    // The payload cycles through the letters, so neighbouring bytes differ and a masking slip
    // shows.
    for (std::size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    std::string f = encode_frame(kBinary, payload, {1, 2, 3, 4});
    // The frame is one header byte, the length bytes, four key bytes and the payload.
    ASSERT_EQ(f.size(), 1 + c.length_bytes.size() + 4 + c.size);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x82);
    EXPECT_EQ(f.substr(1, c.length_bytes.size()), c.length_bytes);
    EXPECT_EQ(f.substr(1 + c.length_bytes.size(), 4), bytes({1, 2, 3, 4}));
    const char* masked = f.data() + 1 + c.length_bytes.size() + 4;
    for (std::size_t i = 0; i < c.size; ++i) {
      // With the key {1, 2, 3, 4}, byte i is XORed with i % 4 + 1; undoing that must give back the
      // payload.
      ASSERT_EQ(static_cast<char>(masked[i] ^ (i % 4 + 1)), payload[i]) << "byte " << i;
    }
    // Our own decoder reads masked frames too.
    EXPECT_EQ(decode(f, f.size()), std::vector<std::string>{"message " + payload});
  }

  // Each frame gets a fresh key.
  std::string a = encode_frame(kText, "same"), b = encode_frame(kText, "same");
  // "same" needs a single length byte, so the key sits at offsets 2 to 5.
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
  // Despite different keys, both frames decode to the same message.
  EXPECT_EQ(decode(a, a.size()), decode(b, b.size()));
}

TEST(WsFrame, DecodingFramesFragmentsAndControlFrames) {
  using V = std::vector<std::string>;
  // 70000 bytes is past 65535, so server_frame gives it the eight-byte length.
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string wire;
    V steps;
    std::size_t max = kMaxMessageBytes;
  };
  // 0x81 is a final text frame, and 0x01 starts a fragmented one. 0x00 and 0x80 are non-final and
  // final continuations. 0x89, 0x8A and 0x88 are ping, pong and close, and 0xC1 sets a reserved
  // bit. Four of the seven bytes of "Hello" leave "need 3". An unfinished header reports need 0.
  // The eleven-byte message is refused from its header against a limit of 10, while the 6 + 6
  // fragments are refused at the second. An all-ones 64-bit length is refused by the limit.
  const Case cases[] = {
      {"one text frame", server_frame(0x81, "Hello"), V{"message Hello"}},
      {"binary with a 16-bit length", server_frame(0x82, std::string(300, 'b')), V{"message " + std::string(300, 'b')}},
      {"binary with a 64-bit length", server_frame(0x82, big), V{"message " + big}},
      {"empty message", server_frame(0x81, ""), V{"message "}},
      {"fragments joined", server_frame(0x01, "He") + server_frame(0x00, "l") + server_frame(0x80, "lo"),
       V{"fragment", "fragment", "message Hello"}},
      {"control frames between fragments",
       server_frame(0x01, "Hel") + server_frame(0x89, "are you there") + server_frame(0x8A, "") +
           server_frame(0x80, "lo") + server_frame(0x81, "next"),
       V{"fragment", "ping are you there", "pong ", "message Hello", "message next"}},
      {"close with its status", server_frame(0x88, bytes({0x03, 0xE8}) + "bye"), V{"close " + bytes({0x03, 0xE8}) + "bye"}},
      {"a frame still arriving", server_frame(0x81, "Hello").substr(0, 4), V{"need 3"}},
      {"a header still arriving", bytes({0x81, 126, 0x01}), V{"need 0"}},
      {"reserved bits", server_frame(0xC1, "x"), V{"invalid: reserved bits set"}},
      {"continuation first", server_frame(0x80, "lo"), V{"invalid: a continuation without a message"}},
      {"message inside a fragmented one", server_frame(0x01, "Hel") + server_frame(0x81, "lo"),
       V{"fragment", "invalid: a new message inside a fragmented one"}},
      {"unknown opcode", server_frame(0x83, ""), V{"invalid: unknown opcode"}},
      {"over the limit, known from the header", server_frame(0x81, "eleven byte"), V{"invalid: message larger than the limit"}, 10},
      {"fragments over the limit", server_frame(0x01, "sixsix") + server_frame(0x80, "sixsix"),
       V{"fragment", "invalid: message larger than the limit"}, 10},
      {"a 64-bit length near its top",
       bytes({0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), V{"invalid: message larger than the limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // First the whole stream in one chunk.
    EXPECT_EQ(decode(c.wire, c.wire.size(), c.max), c.steps);
    // Byte by byte: the same steps, however the socket splits the stream.
    EXPECT_EQ(decode(c.wire, 1, c.max), c.steps);
  }
}

}  // namespace
}  // namespace tarnwick::cdp
