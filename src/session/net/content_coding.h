// Undoing the content codings of a response body as its bytes arrive.
// The client decodes bodies itself rather than leaving it to curl: curl's
// decoders take a compressed stream that simply stops (cut short, yet with
// a length that matches the bytes sent) as a whole one, which hands part of
// a body to the caller as all of it. Here a stream that began must reach its
// own end before the body counts as read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

// The codings this client undoes, as an Accept-Encoding value.
std::string_view accepted_content_codings();

class ContentDecoder {
 public:
  // Where decoded bytes go; it may throw std::bad_alloc, which leaves the
  // decoder unusable and goes on to the caller of feed().
  using Sink = void (*)(void* context, const char* bytes, std::size_t n);

  struct Failure {
    std::string coding;  // the coding that failed, as the head names it
    std::string detail;
  };

  // The decoder for a head's Content-Encoding values, in the order they
  // came; nullptr when the body is as sent (no coding, or only identity).
  // A coding this client does not know fails once body bytes arrive, not
  // before: a response without a body is taken as it is.
  static std::unique_ptr<ContentDecoder> for_codings(const std::vector<std::string_view>& values);
  ~ContentDecoder();

  // Undoes `n` more bytes of the body as sent. False once the body cannot
  // be decoded (see failure()). Throws std::bad_alloc when a decoder runs
  // out of memory.
  bool feed(const char* bytes, std::size_t n, Sink sink, void* context);
  // The body ended: false when a stream began but did not reach its end,
  // or when only part of the checksum that may follow a bare deflate
  // stream came.
  // A body of no bytes is an empty body, whatever its codings.
  bool finish();
  const std::optional<Failure>& failure() const { return failure_; }

  class Stage;

 private:
  ContentDecoder();
  bool run(std::size_t stage, const char* bytes, std::size_t n);

  // The codings in the order they are undone: the last applied first.
  std::vector<std::unique_ptr<Stage>> stages_;
  Sink sink_ = nullptr;
  void* context_ = nullptr;
  std::optional<Failure> failure_;
};

}  // namespace tarnwick::net
