/*
 * Encodes masked client WebSocket frames and decodes incoming ones. encode_frame writes FIN with
 * the opcode, the shortest of three length forms, the key and the masked payload.
 * FrameDecoder::next reads only the frame at the front of the buffer, unmasks it in place, and
 * keeps the parts of a fragmented message in frag_ until a final continuation joins them into
 * whole_, which the next call releases.
 */
#include "cdp/ws_frame.h"

#include <cstring>
#include <random>

namespace tarnwick::cdp {

namespace {

// A fast per-thread source of masking keys. The mask only has to be
// unpredictable to intermediaries, and a DevTools socket has none; seeding
// from the system's entropy keeps it unpredictable anyway.
std::uint32_t mask_key() {
  // Seeded once per thread from random_device; each call then advances the state by a fixed step
  // and mixes it with shifts and multiplies, so no lock is needed.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

}  // namespace

std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  std::uint32_t key = mask_key();
  std::array<unsigned char, 4> k;
  std::memcpy(k.data(), &key, 4);
  return encode_frame(opcode, payload, k);
}

std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::array<unsigned char, 4> k) {
  std::string f;
  std::size_t n = payload.size();
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of key.
  f.reserve(n + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(k.data()), 4);
  std::size_t start = f.size();
  f.append(payload);
  char* p = f.data() + start;
  std::size_t i = 0;
  std::uint64_t k8;
  // Each 8-byte block starts at a multiple of 8, so the key repeated twice in memory order gives
  // byte i the key byte k[i % 4]; the tail loop finishes the last 0 to 7 bytes.
  for (int j = 0; j < 8; ++j) reinterpret_cast<unsigned char*>(&k8)[j] = k[j % 4];
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i % 4]);
  return f;
}

FrameDecoder::Step FrameDecoder::next(char* data, std::size_t avail) {
  // A joined message is kept only until the caller has handled it.
  if (!whole_.empty()) std::string().swap(whole_);
  Step step;
  auto invalid = [&step](std::string_view why) {
    step.kind = Kind::invalid;
    step.error = why;
    step.payload = {};
    step.consumed = 0;
    return step;
  };
  auto* p = reinterpret_cast<unsigned char*>(data);
  // With under two bytes, or a header cut short before its extended length, the step is need_more
  // with need 0.
  if (avail < 2) return step;
  bool fin = (p[0] & 0x80) != 0;
  std::uint8_t op = p[0] & 0x0F;
  bool masked = (p[1] & 0x80) != 0;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t hdr = 2;
  if (len == 126) {
    if (avail < 4) return step;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    hdr = 4;
  } else if (len == 127) {
    if (avail < 10) return step;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    hdr = 10;
  }
  if (p[0] & 0x70) return invalid("reserved bits set");
  // The limit is checked before waiting for the payload, so an oversized frame is refused as soon
  // as its header arrives; frag_.size() counts the parts already kept.
  if (len > max_ || frag_.size() + len > max_) return invalid("message larger than the limit");
  std::size_t key_at = hdr;
  if (masked) hdr += 4;
  if (avail < hdr + len) {
    // Example: 16-bit length 300, unmasked, 100 bytes available: need is 4 + 300 - 100 = 204.
    step.need = static_cast<std::size_t>(hdr + len - avail);
    return step;
  }
  char* payload = reinterpret_cast<char*>(p + hdr);
  std::size_t n = static_cast<std::size_t>(len);
  if (masked) {
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ p[key_at + i % 4]);
  }
  step.consumed = hdr + n;
  step.payload = std::string_view(payload, n);
  switch (op) {
    case kText:
    case kBinary:
      if (in_fragment_) return invalid("a new message inside a fragmented one");
      if (fin) {
        step.kind = Kind::message;
      } else {
        frag_.assign(payload, n);
        in_fragment_ = true;
        step.kind = Kind::fragment;
        step.payload = {};
      }
      return step;
    case kContinuation:
      if (!in_fragment_) return invalid("a continuation without a message");
      frag_.append(payload, n);
      if (fin) {
        whole_ = std::move(frag_);
        frag_.clear();
        in_fragment_ = false;
        step.kind = Kind::message;
        step.payload = whole_;
      } else {
        step.kind = Kind::fragment;
        step.payload = {};
      }
      return step;
    // Control frames are returned even inside a fragmented message and leave frag_ untouched.
    case kClose:
      step.kind = Kind::close;
      return step;
    case kPing:
      step.kind = Kind::ping;
      return step;
    case kPong:
      step.kind = Kind::pong;
      return step;
    default:
      return invalid("unknown opcode");
  }
}

}  // namespace tarnwick::cdp
