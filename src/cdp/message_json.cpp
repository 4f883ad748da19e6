#include "cdp/message_json.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.h"

namespace tarnwick::cdp {

using nlohmann::json;

namespace {

// Strings shorter than this go through the general parser with the rest.
constexpr std::size_t kLongString = 4096;
// Messages shorter than this are parsed as they are.
constexpr std::size_t kSmallMessage = 16384;

json parse_whole(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char*& p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(p[i]);
    if (v < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  p += 4;
  return true;
}

// Decodes the body of a JSON string (the text between its quotes). False for
// whatever the general parser refuses: a raw control character, an unknown
// escape, a surrogate without its partner, malformed UTF-8.
bool decode_string(const char* begin, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(end - begin));
  const char* p = begin;
  while (p < end) {
    // The common run: printable ASCII without escapes, copied in one go.
    const char* run = p;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '\\') break;
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t invalid = 0;
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p), &invalid);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    // A backslash.
    if (++p == end) return false;
    const char e = *p++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(p, end, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Stands in for a lifted string in the text given to the general parser. It
// begins with a NUL, which a lifted string (raw text) cannot, and carries a
// number drawn once per process, which a page cannot know.
const std::string& marker_stem() {
  static const std::string stem = [] {
    std::random_device rd;
    return fmt::format("tw{:08x}{:08x}:", rd(), rd());
  }();
  return stem;
}

// Puts the lifted strings back in the places of their markers; the count of
// places filled.
std::size_t restore(json& root, std::vector<std::string>& lifted) {
  const std::string& stem = marker_stem();
  std::size_t filled = 0;
  std::vector<json*> todo{&root};
  while (!todo.empty()) {
    json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      std::string& s = j->get_ref<std::string&>();
      if (s.size() <= stem.size() || s[0] != '\0' || s.compare(1, stem.size(), stem) != 0) continue;
      std::size_t index = 0;
      for (std::size_t i = stem.size() + 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return filled;
        index = index * 10 + static_cast<std::size_t>(s[i] - '0');
      }
      if (index >= lifted.size()) return filled;
      s = std::move(lifted[index]);
      ++filled;
    } else if (j->is_object() || j->is_array()) {
      for (json& child : *j) todo.push_back(&child);
    }
  }
  return filled;
}

}  // namespace

json parse_message(std::string_view text) {
  if (text.size() < kSmallMessage) return parse_whole(text);
  std::vector<std::string> lifted;
  std::string reduced;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* copied = p;
  // Outside a string every quote opens one (in any text the general parser
  // accepts); inside, the next quote not escaped closes it.
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!open) break;
    const char* body = open + 1;
    const char* close = body;
    for (;;) {
      const char* quote = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end - close)));
      if (!quote) return parse_whole(text);
      const char* slash = static_cast<const char*>(std::memchr(close, '\\', static_cast<std::size_t>(quote - close)));
      if (!slash) {
        close = quote;
        break;
      }
      close = slash + 2;
      if (close > end) return parse_whole(text);
    }
    if (static_cast<std::size_t>(close - body) >= kLongString) {
      std::string value;
      if (!decode_string(body, close, value)) return parse_whole(text);
      reduced.append(copied, open);
      reduced += fmt::format("\"\\u0000{}{}\"", marker_stem(), lifted.size());
      lifted.push_back(std::move(value));
      copied = close + 1;
    }
    p = close + 1;
  }
  if (lifted.empty()) return parse_whole(text);
  reduced.append(copied, end);
  json j = parse_whole(reduced);
  if (j.is_discarded()) return j;
  const std::size_t count = lifted.size();
  if (restore(j, lifted) != count) return parse_whole(text);
  return j;
}

}  // namespace tarnwick::cdp
