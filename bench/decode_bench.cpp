// Response-text decoding speed per encoding, in MB of input per second, on
// two shapes of body: a page (ASCII markup around short runs of text) and
// plain text (runs of letters between spaces). The bytes are made up from
// each encoding's common letter ranges, the same on every run. Each figure
// is the fastest of its rounds: a busy machine only ever slows a round down.
//   bench_decode_bench [megabytes] [rounds]     4 MB and 7 rounds by default

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/net/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

// A small generator with a fixed seed. Each instance starts from the same state, so every page and
// text body is the same bytes on every run.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // Advances the state by one multiply-add and reduces its upper bits modulo bound, giving a value
  // from 0 to bound-1.
  unsigned next(unsigned bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return unsigned(state >> 33) % bound;
  }
  // Inclusive at both ends: between(5, 30) calls next(26) and yields 5 to 30.
  unsigned between(unsigned lo, unsigned hi) { return lo + next(hi - lo + 1); }
};

// One letter of the encoding, as bytes.
using Letter = void (*)(Random&, std::string&);

// Only the low byte of b is kept.
void push(std::string& out, unsigned b) { out.push_back(char(b)); }

// Every single-byte encoding draws one byte from the same high range.
void single_byte(Random& r, std::string& out) { push(out, r.between(0xE0, 0xFA)); }
// A lead byte and then a trail byte, each drawn from its own high range. gb18030 reuses this
// generator.
void gbk(Random& r, std::string& out) {
  push(out, r.between(0xB0, 0xF7));
  push(out, r.between(0xA1, 0xFE));
}
void big5(Random& r, std::string& out) {
  push(out, r.between(0xA4, 0xC6));
  // Half of the trail bytes come from the high range and half from the low printable range.
  push(out, r.next(2) ? r.between(0xA1, 0xFE) : r.between(0x40, 0x7E));
}
void euc_jp(Random& r, std::string& out) {
  // Half of the letters take the fixed first byte, and half take a lead byte from a second range.
  if (r.next(2)) {
    push(out, 0xA4);  // hiragana
    push(out, r.between(0xA1, 0xF3));
  } else {
    push(out, r.between(0xB0, 0xCF));
    push(out, r.between(0xA1, 0xFE));
  }
}
void shift_jis(Random& r, std::string& out) {
  push(out, r.between(0x88, 0x9F));
  // The trail byte skips 0x7F: draws at or above it move up by one, so t = 0x7F gives 0x80 and t =
  // 0xFB gives 0xFC. Trail bytes therefore cover 0x40..0x7E and 0x80..0xFC.
  const unsigned t = r.between(0x40, 0xFB);
  push(out, t >= 0x7F ? t + 1 : t);
}
void euc_kr(Random& r, std::string& out) {
  push(out, r.between(0xB0, 0xC8));
  push(out, r.between(0xA1, 0xFE));
}
// Both bytes are 7-bit. run() supplies the escapes around them.
void iso_2022_jp(Random& r, std::string& out) {  // inside ESC $ B
  push(out, r.between(0x30, 0x4F));
  push(out, r.between(0x21, 0x7E));
}
void utf16(Random& r, std::string& out, bool little) {
  // Half of the code points come from each of two ranges, all below 0xD800, so each is one
  // two-byte unit. For example, 0x3041 becomes 41 30 little-endian and 30 41 big-endian.
  const unsigned cp = r.next(2) ? r.between(0x3041, 0x3093) : r.between(0x4E00, 0x9FA5);
  push(out, little ? cp & 0xFF : cp >> 8);
  push(out, little ? cp >> 8 : cp & 0xFF);
}
void utf16le(Random& r, std::string& out) { utf16(r, out, true); }
void utf16be(Random& r, std::string& out) { utf16(r, out, false); }
// Any byte from 0x80 to 0xFF.
void any_byte(Random& r, std::string& out) { push(out, r.between(0x80, 0xFF)); }
// Three-byte UTF-8 for a code point in 0x4E00..0x9FA5. For example, 0x4E00 gives E4 B8 80.
void utf8(Random& r, std::string& out) {
  const unsigned cp = r.between(0x4E00, 0x9FA5);
  push(out, 0xE0 | (cp >> 12));
  push(out, 0x80 | ((cp >> 6) & 0x3F));
  push(out, 0x80 | (cp & 0x3F));
}

struct Encoding {
  const char* name;
  Letter letter;
};

// ASCII in the encoding: UTF-16 spends two bytes on it.
void ascii(std::string_view enc, std::string_view text, std::string& out) {
  // Only the two UTF-16 labels widen each character: 'a' becomes 00 61 big-endian and 61 00
  // little-endian. Every other encoding copies the ASCII bytes unchanged.
  const bool le = enc == "utf-16le", be = enc == "utf-16be";
  for (char c : text) {
    if (be) out.push_back('\0');
    out.push_back(c);
    if (le) out.push_back('\0');
  }
}

void run(const Encoding& e, Random& r, std::string& out, unsigned letters) {
  // ISO-2022-JP letters are read as such only after the switch-in escape. Each run is therefore
  // wrapped in that escape and in the escape back to ASCII, so the ASCII markup around it still
  // decodes as ASCII.
  const bool shifted = std::string_view(e.name) == "iso-2022-jp";
  if (shifted) out += "\x1B$B";
  for (unsigned i = 0; i < letters; ++i) e.letter(r, out);
  if (shifted) out += "\x1B(B";
}

// Repeats one item (ASCII link markup, 5 to 30 letters, ASCII close) until the body holds at least
// size bytes, so the last item can carry it past size. A fresh Random makes the page the same on
// every call for the same encoding.
std::string page(const Encoding& e, std::size_t size) {
  Random r;
  std::string out;
  while (out.size() < size) {
    ascii(e.name, "<div class=\"item\"><a href=\"/p/" + std::to_string(r.next(100000)) + "\">", out);
    run(e, r, out, r.between(5, 30));
    ascii(e.name, "</a></div>\n", out);
  }
  return out;
}

// Runs of 5 to 20 letters. Each run is followed by a space or, one time in eight, by a full stop
// and a newline.
std::string text(const Encoding& e, std::size_t size) {
  Random r;
  std::string out;
  while (out.size() < size) {
    run(e, r, out, r.between(5, 20));
    ascii(e.name, r.next(8) ? " " : ".\n", out);
  }
  return out;
}

// Decodes the whole body once per round and returns the best rate. For example, 4,000,000 bytes
// decoded in 0.02 s gives 200 MB/s.
double mb_per_s(std::string_view enc, const std::string& bytes, int rounds) {
  std::vector<double> rates;
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // Summing each result's size into sink, and printing when the sum stays zero, puts the decoded
    // text to use.
    sink += tarnwick::net::decode_with_encoding(enc, bytes).size();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(bytes.size() / 1e6 / s);
  }
  if (sink == 0) std::printf("(nothing decoded)\n");
  return *std::max_element(rates.begin(), rates.end());
}

}  // namespace

int main(int argc, char** argv) {
  // Fractional sizes are accepted: 0.5 gives 500,000 bytes.
  const double mb = argc > 1 ? std::atof(argv[1]) : 4;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const auto size = std::size_t(mb * 1e6);
  static const char* kSingleByte[] = {
      "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",  "iso-8859-7",
      "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15", "iso-8859-16",
      "koi8-r",       "koi8-u",       "macintosh",    "windows-874",  "windows-1250", "windows-1251", "windows-1252",
      "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"};
  std::vector<Encoding> encodings;
  // The single-byte encodings all share one letter generator.
  for (const char* name : kSingleByte) encodings.push_back({name, single_byte});
  encodings.insert(encodings.end(), {{"gbk", gbk},
                                     {"gb18030", gbk},
                                     {"big5", big5},
                                     {"euc-jp", euc_jp},
                                     {"iso-2022-jp", iso_2022_jp},
                                     {"shift_jis", shift_jis},
                                     {"euc-kr", euc_kr},
                                     {"utf-16le", utf16le},
                                     {"utf-16be", utf16be},
                                     {"x-user-defined", any_byte},
                                     {"utf-8", utf8}});
  std::printf("decoding, MB of input per second, fastest of %d rounds on %.1f MB\n", rounds, mb);
  std::printf("%-16s %10s %10s\n", "encoding", "page", "text");
  // Both bodies for an encoding are temporaries of this one statement. They are freed before the
  // next encoding's bodies are built.
  for (const auto& e : encodings)
    std::printf("%-16s %10.0f %10.0f\n", e.name, mb_per_s(e.name, page(e, size), rounds),
                mb_per_s(e.name, text(e, size), rounds));
}
