// Content codings for the session tests: each coding's encoder, a stack of
// them as a Content-Encoding list names it, the two kinds of text a coder
// meets (words it can squeeze, noise it cannot) and a decoder fed in reads
// of a chosen size.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "session/net/content_coding.h"

namespace testing_support {

// zlib's gzip (wbits 31), zlib (wbits 15) or bare deflate (wbits -15)
// stream of `text`.
inline std::string zlib_compress(std::string_view text, int wbits, int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string brotli_compress(std::string_view text, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli could not encode");
  out.resize(size);
  return out;
}

inline std::string zstd_compress(std::string_view text, int level) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

// `text` under the codings a Content-Encoding value lists, applied in the
// order listed; "deflate" is zlib's wrapper, "bare deflate" the stream alone.
// Each coder's fastest level: a megabyte takes milliseconds, and the
// streams hold the same kinds of blocks as at any other.
inline std::string encode(std::string_view codings, std::string text) {
  while (!codings.empty()) {
    const std::size_t comma = codings.find(',');
    std::string_view name = codings.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (name == "gzip") text = zlib_compress(text, 31, 1);
    else if (name == "deflate") text = zlib_compress(text, 15, 1);
    else if (name == "bare deflate") text = zlib_compress(text, -15, 1);
    else if (name == "br") text = brotli_compress(text, 1);
    else if (name == "zstd") text = zstd_compress(text, 1);
    else throw std::invalid_argument("no encoder for " + std::string(name));
    codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
  }
  return text;
}

// `n` bytes of words of one to eight letters, the same each time.
inline std::string words(std::size_t n) {
  std::string text;
  text.reserve(n + 9);
  for (std::uint32_t x = 7; text.size() < n; x = x * 1103515245u + 12345u) {
    text.append(1 + (x >> 28) % 8, char('a' + (x >> 16) % 26));
    text += ' ';
  }
  text.resize(n);
  return text;
}

// `n` bytes no coder can squeeze, so its stream runs close to the text
// byte for byte.
inline std::string noise(std::size_t n) {
  std::string text(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x >> 56);
  }
  return text;
}

struct Decoded {
  bool whole = false;   // every stream reached its end, with nothing after
  std::string out;      // what came out
  std::string failure;  // why not whole
};

// `body` under `codings` (a Content-Encoding value), fed in reads of the
// sizes `reads` lists in turn, the last repeating (none, or 0: all at
// once), then ended.
inline Decoded decode(std::string_view codings, std::string_view body, std::initializer_list<std::size_t> reads = {}) {
  Decoded d;
  auto decoder = tarnwick::net::ContentDecoder::for_codings({codings});
  if (!decoder) throw std::invalid_argument("no coding in " + std::string(codings));
  auto sink = [](void* to, const char* bytes, std::size_t n) { static_cast<std::string*>(to)->append(bytes, n); };
  auto next = reads.begin();
  bool fed = true;
  for (std::size_t at = 0; fed && at < body.size();) {
    std::size_t read = next == reads.end() || *next == 0 ? body.size() : *next;
    if (next != reads.end() && next + 1 != reads.end()) ++next;
    read = std::min(read, body.size() - at);
    fed = decoder->feed(body.data() + at, read, sink, &d.out);
    at += read;
  }
  d.whole = fed && decoder->finish();
  if (decoder->failure()) d.failure = decoder->failure()->coding + ": " + decoder->failure()->detail;
  return d;
}

}  // namespace testing_support
