#include "session/net/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "settings/settings.h"
#include "settings/text.h"

namespace tarnwick::net {

namespace {

// Decoded bytes go on in pieces of this size.
constexpr std::size_t kPiece = std::size_t(64) << 10;
// A longer list of codings is refused: each one costs a decoder and its
// buffer, and no server has a reason to stack this many.
constexpr std::size_t kMostCodings = 5;

}  // namespace

std::string_view accepted_content_codings() { return "deflate, gzip, br, zstd"; }

// One coding's decoder. Bytes it decodes go on to the next stage (the
// coding applied before it) or, from the last, to the sink.
class ContentDecoder::Stage {
 public:
  explicit Stage(std::string coding) : coding_(std::move(coding)) {}
  virtual ~Stage() = default;

  // Decodes `n` bytes, passing what comes out on with emit(). Returns why
  // the bytes cannot be decoded, if they cannot; a failure further on is
  // the owner's to see.
  virtual std::optional<std::string> decode(const unsigned char* bytes, std::size_t n) = 0;
  // The stream reached its own end.
  virtual bool ended() const = 0;
  // Why the body cannot end here, if it cannot.
  virtual std::optional<std::string> unfinished() const {
    if (ended()) return std::nullopt;
    return settings::session_coded_body_cut_short_message();
  }

  void attach(ContentDecoder* owner, std::size_t next) {
    owner_ = owner;
    next_ = next;
  }
  const std::string& coding() const { return coding_; }
  // Some bytes came to this stage.
  bool began = false;

 protected:
  // False when the stages after this one failed: decoding stops there.
  bool emit(const char* bytes, std::size_t n) { return n == 0 || owner_->run(next_, bytes, n); }
  char* piece() {
    if (!piece_) piece_.reset(new char[kPiece]);
    return piece_.get();
  }

 private:
  std::string coding_;
  ContentDecoder* owner_ = nullptr;
  std::size_t next_ = 0;
  std::unique_ptr<char[]> piece_;
};

namespace {

using Stage = ContentDecoder::Stage;

// gzip, and deflate with or without its zlib wrapper.
class InflateStage final : public Stage {
 public:
  InflateStage(std::string coding, bool gzip) : Stage(std::move(coding)), gzip_(gzip) {}
  ~InflateStage() override {
    if (started_) inflateEnd(&z_);
  }

  std::optional<std::string> decode(const unsigned char* bytes, std::size_t n) override {
    if (!started_) {
      // deflate is meant to come in zlib's wrapper, yet some servers send
      // the bare stream: browsers take both, told apart by the wrapper's
      // two-byte header.
      bool raw = false;
      if (!gzip_) {
        if (held_ == 0 && n == 1) {
          head_[0] = bytes[0];
          held_ = 1;
          return std::nullopt;
        }
        const unsigned char b0 = held_ ? head_[0] : bytes[0];
        const unsigned char b1 = held_ ? bytes[0] : bytes[1];
        raw = !((b0 & 0x0F) == Z_DEFLATED && (b0 >> 4) <= 7 && ((unsigned(b0) << 8) | b1) % 31 == 0);
      }
      // gzip takes a zlib stream too (zlib's own detection, wbits + 32):
      // some servers label one so. Only gzip's wrapper begins with its
      // first ID byte (as a zlib header it names no method), and only
      // gzip's members may follow one another.
      const int wbits = gzip_ ? MAX_WBITS + 32 : raw ? -MAX_WBITS : MAX_WBITS;
      const int rc = inflateInit2(&z_, wbits);
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK) return std::string(zError(rc));
      started_ = true;
      raw_ = raw;
      members_ = gzip_ && bytes[0] == kMemberId[0];
      if (held_ == 1) {
        // One byte neither ends a stream nor gives out text.
        held_ = 0;
        const unsigned char* head = head_;
        std::size_t one = 1;
        if (auto failed = inflate_bytes(head, one)) return failed;
      }
    }
    while (n != 0) {
      auto failed = ended_ ? after_end(bytes, n) : inflate_bytes(bytes, n);
      if (failed) return failed;
    }
    return std::nullopt;
  }

  // A member's first ID byte without its second has not ended the body.
  bool ended() const override { return (ended_ && id_held_ == 0) || !began; }
  std::optional<std::string> unfinished() const override {
    // Part of the checksum that may follow a bare stream.
    if (trailing_ != 0 && trailing_ < 4) return settings::session_coded_body_trailing_bytes_message();
    return Stage::unfinished();
  }

 private:
  // The two bytes a gzip member begins with (RFC 1952 section 2.3.1).
  static constexpr unsigned char kMemberId[2] = {0x1f, 0x8b};

  // Inflates up to the end of the stream, taking the bytes it reads off
  // the front of `bytes`. All of them are taken, or the stream ended with
  // the rest left, or (a failure further on) `n` is set to 0.
  std::optional<std::string> inflate_bytes(const unsigned char*& bytes, std::size_t& n) {
    char* out = piece();
    z_.next_in = const_cast<Bytef*>(bytes);
    while (true) {
      // zlib counts its input in 32-bit units.
      const std::size_t chunk = std::min<std::size_t>(n, 1u << 30);
      z_.avail_in = uInt(chunk);
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = uInt(kPiece);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      n -= chunk - z_.avail_in;
      bytes = z_.next_in;
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR)
        return std::string(z_.msg ? z_.msg : zError(rc));
      const std::size_t produced = kPiece - z_.avail_out;
      if (raw_) adler_ = adler32_z(adler_, reinterpret_cast<const Bytef*>(out), produced);
      if (!emit(out, produced)) {
        n = 0;
        return std::nullopt;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return std::nullopt;
      }
      // Everything taken and everything given out: wait for more bytes.
      if (n == 0 && z_.avail_out != 0) return std::nullopt;
      // No progress, which with bytes in and room out zlib never makes:
      // refused rather than looped on.
      if (rc == Z_BUF_ERROR) return n == 0 ? std::nullopt : std::optional<std::string>(zError(rc));
    }
  }

  // Bytes after the end of the stream, taken off the front of `bytes`.
  // After a gzip member, another member may begin: the body is a series
  // of them, its text theirs in turn. A bare stream may be followed by the
  // checksum a zlib stream ends with, from servers that send zlib's stream
  // without its header: the Adler-32 of the text, most significant byte
  // first. Nothing else may: other bytes there may as well be the rest of
  // a damaged stream that ended early, its text cut short.
  std::optional<std::string> after_end(const unsigned char*& bytes, std::size_t& n) {
    if (members_) {
      for (; n != 0 && id_held_ < 2; ++bytes, --n, ++id_held_)
        if (*bytes != kMemberId[id_held_]) return settings::session_coded_body_trailing_bytes_message();
      if (id_held_ < 2) return std::nullopt;
      // The next member: its ID bytes, which may have come in two reads,
      // then the rest of it.
      id_held_ = 0;
      ended_ = false;
      if (inflateReset(&z_) != Z_OK) return std::string(zError(Z_STREAM_ERROR));
      const unsigned char* id = kMemberId;
      std::size_t two = 2;
      return inflate_bytes(id, two);
    }
    for (; n != 0; ++bytes, --n, ++trailing_) {
      if (!raw_ || trailing_ >= 4 || *bytes != std::uint8_t(adler_ >> (24 - 8 * trailing_)))
        return settings::session_coded_body_trailing_bytes_message();
    }
    return std::nullopt;
  }

  const bool gzip_;
  z_stream z_{};
  bool started_ = false;
  bool raw_ = false;
  bool ended_ = false;
  // gzip's wrapper: members may follow the first.
  bool members_ = false;
  // How many ID bytes of a next member came.
  std::size_t id_held_ = 0;
  // The Adler-32 of the text of a bare stream, and how many of its bytes
  // came after the stream.
  uLong adler_ = 1;
  std::size_t trailing_ = 0;
  // deflate: the first byte, while the second has not come.
  unsigned char head_[1] = {0};
  std::size_t held_ = 0;
};

class BrotliStage final : public Stage {
 public:
  using Stage::Stage;
  ~BrotliStage() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }

  std::optional<std::string> decode(const unsigned char* bytes, std::size_t n) override {
    if (ended_) return settings::session_coded_body_trailing_bytes_message();
    if (!state_) {
      state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (!state_) throw std::bad_alloc();
    }
    char* out = piece();
    const std::uint8_t* next_in = bytes;
    std::size_t avail_in = n;
    while (true) {
      std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out);
      std::size_t avail_out = kPiece;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
        if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
          throw std::bad_alloc();
        std::string_view name = BrotliDecoderErrorString(code);
        while (name.starts_with('_')) name.remove_prefix(1);
        return std::string(name);
      }
      if (!emit(out, kPiece - avail_out)) return std::nullopt;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        if (avail_in != 0) return settings::session_coded_body_trailing_bytes_message();
        return std::nullopt;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
    }
  }

  bool ended() const override { return ended_ || !began; }

 private:
  BrotliDecoderState* state_ = nullptr;
  bool ended_ = false;
};

// A zstd body may hold several frames, one after another; it has ended
// when the last one has.
class ZstdStage final : public Stage {
 public:
  using Stage::Stage;
  ~ZstdStage() override {
    if (stream_) ZSTD_freeDStream(stream_);
  }

  std::optional<std::string> decode(const unsigned char* bytes, std::size_t n) override {
    if (!stream_) {
      stream_ = ZSTD_createDStream();
      if (!stream_) throw std::bad_alloc();
    }
    char* out = piece();
    ZSTD_inBuffer in{bytes, n, 0};
    while (true) {
      ZSTD_outBuffer o{out, kPiece, 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &o, &in);
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw std::bad_alloc();
        return std::string(ZSTD_getErrorName(rc));
      }
      // 0: a frame ended and all of it is out.
      frame_open_ = rc != 0;
      if (!emit(out, o.pos)) return std::nullopt;
      // Everything taken, and either room was left or the frame ended with
      // this piece. One more call after an end finds no bytes and reports a
      // new frame waiting for its first ones: a whole body would then end
      // cut short.
      if (in.pos == in.size && (o.pos < o.size || rc == 0)) return std::nullopt;
    }
  }

  bool ended() const override { return !frame_open_; }

 private:
  ZSTD_DStream* stream_ = nullptr;
  bool frame_open_ = false;
};

// A coding this client cannot undo, or a list of codings it will not: the
// body fails once its first byte comes.
class RefusedStage final : public Stage {
 public:
  RefusedStage(std::string coding, std::string why) : Stage(std::move(coding)), why_(std::move(why)) {}
  std::optional<std::string> decode(const unsigned char*, std::size_t) override { return why_; }
  bool ended() const override { return !began; }

 private:
  std::string why_;
};

std::unique_ptr<Stage> stage_for(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "gzip" || lower == "x-gzip") return std::make_unique<InflateStage>(std::string(name), true);
  if (lower == "deflate") return std::make_unique<InflateStage>(std::string(name), false);
  if (lower == "br") return std::make_unique<BrotliStage>(std::string(name));
  if (lower == "zstd") return std::make_unique<ZstdStage>(std::string(name));
  return std::make_unique<RefusedStage>(std::string(name), settings::session_unknown_content_coding_message());
}

}  // namespace

ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

std::unique_ptr<ContentDecoder> ContentDecoder::for_codings(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> names;
  for (std::string_view value : values) {
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view name = text::trim_ows(value.substr(0, comma));
      if (!name.empty() && !text::ascii_iequals(name, "identity") && !text::ascii_iequals(name, "none"))
        names.push_back(name);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (names.empty()) return nullptr;
  auto decoder = std::unique_ptr<ContentDecoder>(new ContentDecoder);
  if (names.size() > kMostCodings) {
    std::string all;
    for (std::string_view name : names) {
      if (!all.empty()) all += ", ";
      all += name;
    }
    decoder->stages_.push_back(
        std::make_unique<RefusedStage>(std::move(all), settings::session_too_many_content_codings_message(kMostCodings)));
  } else {
    // The last coding named was applied last, so it is undone first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) decoder->stages_.push_back(stage_for(*it));
  }
  for (std::size_t i = 0; i < decoder->stages_.size(); ++i) decoder->stages_[i]->attach(decoder.get(), i + 1);
  return decoder;
}

bool ContentDecoder::run(std::size_t stage, const char* bytes, std::size_t n) {
  if (stage == stages_.size()) {
    sink_(context_, bytes, n);
    return true;
  }
  Stage& s = *stages_[stage];
  s.began = true;
  auto failed = s.decode(reinterpret_cast<const unsigned char*>(bytes), n);
  if (failure_) return false;
  if (failed) {
    failure_ = Failure{s.coding(), std::move(*failed)};
    return false;
  }
  return true;
}

bool ContentDecoder::feed(const char* bytes, std::size_t n, Sink sink, void* context) {
  if (failure_) return false;
  if (n == 0) return true;
  sink_ = sink;
  context_ = context;
  return run(0, bytes, n);
}

bool ContentDecoder::finish() {
  if (failure_) return false;
  for (const auto& stage : stages_) {
    if (auto why = stage->unfinished()) {
      failure_ = Failure{stage->coding(), std::move(*why)};
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick::net
