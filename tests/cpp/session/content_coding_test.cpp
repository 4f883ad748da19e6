// Coded bodies at the edges of the decoder's pieces and of curl's reads,
// zstd frames and gzip members one after another, and what may follow a
// bare deflate stream.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "session/coding_support.h"

using testing_support::decode;
using testing_support::encode;

namespace {

// What a stage gives out at a time, and what curl hands over at a time.
constexpr std::size_t kPiece = std::size_t(64) << 10;
constexpr std::size_t kRead = std::size_t(16) << 10;

const std::string kCutShort = "the compressed stream was cut short";
const std::string kTrailing = "bytes follow the end of the compressed stream";

}  // namespace

// A body decodes whole at any decoded size and however its bytes come: on,
// just under and just over a multiple of the piece, in words (which
// squeeze) and in noise (which does not, so its stream runs nearly byte for
// byte with the text and reads end near pieces too). The same body without
// its last byte never does.
TEST(ContentCodings, BodiesOnAndAroundPieceBoundariesDecodeWhole) {
  const struct {
    const char* header;   // the Content-Encoding value
    const char* applied;  // as the server made it
  } codings[] = {
      {"gzip", "gzip"}, {"deflate", "deflate"},       {"deflate", "bare deflate"}, {"br", "br"},
      {"zstd", "zstd"}, {"zstd, gzip", "zstd, gzip"}, {"deflate, br", "deflate, br"},
  };
  for (std::size_t pieces : {1, 2, 16}) {
    for (int step : {-1, 0, 1}) {
      const std::size_t size = pieces * kPiece + step;
      for (auto [kind, make] : {std::pair{"words", &testing_support::words}, std::pair{"noise", &testing_support::noise}}) {
        const std::string text = make(size);
        for (const auto& c : codings) {
          const std::string body = encode(c.applied, text);
          SCOPED_TRACE(std::string(c.applied) + ", " + kind + " of " + std::to_string(size) + " bytes in " +
                       std::to_string(body.size()));
          std::vector<std::size_t> reads = {0, 4093, kRead, kPiece, kPiece + 1};
          if (pieces == 1) reads.push_back(1);
          for (std::size_t read : reads) {
            const auto got = decode(c.header, body, {read});
            EXPECT_TRUE(got.whole) << "reads of " << read << ": " << got.failure;
            EXPECT_TRUE(got.out == text) << "reads of " << read << ": " << got.out.size() << " bytes out";
          }
          for (std::size_t read : {std::size_t(0), kRead}) {
            const auto cut = decode(c.header, std::string_view(body).substr(0, body.size() - 1), {read});
            EXPECT_FALSE(cut.whole) << "cut, reads of " << read;
            EXPECT_NE(cut.failure.find(kCutShort), std::string::npos) << "cut, reads of " << read << ": " << cut.failure;
          }
        }
      }
    }
  }
}

// zstd frames may follow one another, each ending on a piece: the body is
// whole when the last frame ended, cut short when it began and did not end,
// and bytes that begin no frame fail as they always did.
TEST(ContentCodings, ZstdFramesFollowOneAnother) {
  const std::string first_text = testing_support::words(kPiece), second_text = testing_support::noise(kPiece);
  const std::string first = encode("zstd", first_text), second = encode("zstd", second_text);
  const struct {
    const char* name;
    std::string body;
    const char* failure;  // nullptr: whole, the two texts
  } cases[] = {
      {"two frames", first + second, nullptr},
      {"a frame and half of one", first + second.substr(0, second.size() / 2), kCutShort.c_str()},
      {"a frame and the first byte of one", first + second.substr(0, 1), kCutShort.c_str()},
      {"a frame and bytes that begin no frame", first + "junk", "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    for (std::size_t read : {std::size_t(0), std::size_t(1), kRead, kPiece}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read));
      const auto got = decode("zstd", c.body, {read});
      if (!c.failure) {
        EXPECT_TRUE(got.whole) << got.failure;
        EXPECT_TRUE(got.out == first_text + second_text) << got.out.size() << " bytes out";
      } else {
        EXPECT_FALSE(got.whole);
        EXPECT_NE(got.failure.find(c.failure), std::string::npos) << got.failure;
      }
    }
  }
}

// Some servers send a zlib stream without its two-byte header: the bare
// stream, then the big-endian Adler-32 of the text. Those four bytes, and
// only they, may follow a bare deflate stream; any other byte there, or
// part of the checksum, fails as bytes after any other stream do, however
// the reads split them.
TEST(ContentCodings, OnlyTheChecksumOfItsTextMayFollowABareDeflateStream) {
  const std::string text = testing_support::words(3 * kRead);
  const std::string bare = encode("bare deflate", text), zlib = encode("deflate", text);
  const std::string adler = zlib.substr(zlib.size() - 4);
  ASSERT_EQ(zlib.substr(2, zlib.size() - 6), bare);
  std::string changed = adler;
  changed[3] ^= 1;
  const struct {
    const char* name;
    std::string after;
    bool whole;
  } cases[] = {
      {"nothing", "", true},
      {"its checksum", adler, true},
      {"four other bytes", "abcd", false},
      {"its checksum with a bit changed", changed, false},
      {"its checksum and a byte more", adler + "x", false},
      {"one byte", "\x01", false},
      {"two bytes", "ab", false},
      {"three bytes", "abc", false},
      {"the first byte of its checksum", adler.substr(0, 1), false},
      {"the first two bytes of its checksum", adler.substr(0, 2), false},
      {"the first three bytes of its checksum", adler.substr(0, 3), false},
  };
  for (const auto& c : cases) {
    const std::string body = bare + c.after;
    auto check = [&](const testing_support::Decoded& got) {
      if (c.whole) {
        EXPECT_TRUE(got.whole) << got.failure;
        EXPECT_TRUE(got.out == text) << got.out.size() << " bytes out";
      } else {
        EXPECT_FALSE(got.whole);
        EXPECT_EQ(got.failure, "deflate: " + kTrailing);
      }
    };
    for (std::size_t read : {std::size_t(0), std::size_t(1), std::size_t(3), kRead}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read));
      check(decode("deflate", body, {read}));
    }
    // Two reads, split anywhere in the last bytes of the stream or after it.
    for (std::size_t split = bare.size() - 3; split < body.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split) + " of " + std::to_string(body.size()));
      check(decode("deflate", body, {split, body.size()}));
    }
  }
}

// A gzip body is a series of members, its text theirs in turn: whole when
// the last member ended, however the reads split them; cut short when a
// member began (one of its ID bytes came) and did not end; bytes that begin
// no member fail as after any other stream. Only gzip's wrapper has
// members: a zlib stream, under either label, and a bare deflate stream
// take nothing after them but what they took before.
TEST(ContentCodings, GzipMembersFollowOneAnother) {
  const std::string a_text = testing_support::words(kPiece + 5), b_text = testing_support::noise(kRead),
                    c_text = "<p>c</p>";
  const std::string a = encode("gzip", a_text), b = encode("gzip", b_text), c = encode("gzip", c_text);
  const std::string empty = encode("gzip", "");
  ASSERT_EQ(empty.size(), 20u);
  const std::string two = a + b, two_text = a_text + b_text;
  // The outer coding's members split the inner body in two.
  const std::string outer_first = encode("gzip", two.substr(0, a.size() + 7)), outer_rest = encode("gzip", two.substr(a.size() + 7));
  std::string bad_method = b;
  bad_method[2] = 7;
  const struct {
    const char* name;
    const char* coding;
    std::string first, rest;  // the body: its first stream, then what follows
    std::string text;  // what comes out when whole
    std::string failure = {};  // else why not: coding, then detail
  } cases[] = {
      {"two members", "gzip", a, b, two_text},
      {"three members", "gzip", a, b + c, two_text + c_text},
      {"an empty member between two", "gzip", a, empty + b, two_text},
      {"empty members only", "gzip", empty, empty, ""},
      {"two members as x-gzip", "x-gzip", a, b, two_text},
      {"gzip of two members, under gzip", "gzip, gzip", encode("gzip", two), "", two_text},
      {"two members of two members, under gzip", "gzip, gzip", outer_first, outer_rest, two_text},
      {"a member and half of one", "gzip", a, b.substr(0, b.size() / 2), "", "gzip: " + kCutShort},
      {"a member and part of the next one's header", "gzip", a, b.substr(0, 5), "", "gzip: " + kCutShort},
      {"a member and the next one's ID", "gzip", a, b.substr(0, 2), "", "gzip: " + kCutShort},
      {"a member and the next one's first ID byte", "gzip", a, b.substr(0, 1), "", "gzip: " + kCutShort},
      {"an inner member cut short, under gzip", "gzip, gzip", encode("gzip", a + b.substr(0, 9)), "", "", "gzip: " + kCutShort},
      {"a member and junk", "gzip", a, "junk", "", "gzip: " + kTrailing},
      {"two members and zeros", "gzip", a, b + std::string(8, '\0'), "", "gzip: " + kTrailing},
      {"a member, then its first ID byte and another", "gzip", a, "\x1f\x1f", "", "gzip: " + kTrailing},
      {"a member, then its second ID byte", "gzip", a, "\x8b", "", "gzip: " + kTrailing},
      {"a member, then one of no known method", "gzip", a, bad_method, "", "gzip: unknown compression method"},
      {"a zlib stream labelled gzip, then a member", "gzip", encode("deflate", a_text), b, "", "gzip: " + kTrailing},
      {"a zlib stream, then a member", "deflate", encode("deflate", a_text), b, "", "deflate: " + kTrailing},
      {"a bare deflate stream, then a member", "deflate", encode("bare deflate", a_text), b, "", "deflate: " + kTrailing},
  };
  for (const auto& c : cases) {
    const std::string body = c.first + c.rest;
    auto check = [&](const testing_support::Decoded& got) {
      if (c.failure.empty()) {
        EXPECT_TRUE(got.whole) << got.failure;
        EXPECT_TRUE(got.out == c.text) << got.out.size() << " bytes out";
      } else {
        EXPECT_FALSE(got.whole);
        EXPECT_EQ(got.failure, c.failure);
      }
    };
    for (std::size_t read : {std::size_t(0), std::size_t(1), std::size_t(3), kRead}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read));
      check(decode(c.coding, body, {read}));
    }
    // Two reads, split anywhere from the last bytes of the first stream to
    // past the next one's header.
    for (std::size_t split = c.first.size() - 9; split < std::min(body.size(), c.first.size() + 12); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split) + " of " + std::to_string(body.size()));
      check(decode(c.coding, body, {split, body.size()}));
    }
  }
}
