// Python signatures written once, as the text Python shows
// ("find($self, locator, timeout_ms=10000)"), and read at compile time: the
// same text becomes the member's stored text signature, the parameter list
// that arguments are matched against, and the defaults that are applied.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::binding {

// A string literal usable as a template argument.
template <std::size_t N>
struct Text {
  char chars[N]{};
  constexpr Text() = default;
  consteval Text(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr std::size_t size = N - 1;
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr const char* c_str() const { return chars; }
};
template <std::size_t N>
Text(const char (&)[N]) -> Text<N>;

inline constexpr std::size_t kMaxParams = 48;

enum class Default : unsigned char {
  Required,  // no default: the argument must be given
  None,      // "=None": omitted and None both mean "not given"
  Literal,   // "=False", "=10000", "=0.1": applied when omitted; None is refused
};

struct Param {
  std::string_view name;
  Default kind = Default::Required;
  std::string_view literal;  // the default's text for Default::Literal
};

struct Signature {
  std::string_view name;
  bool has_self = false;
  std::size_t count = 0;  // parameters without $self
  std::array<Param, kMaxParams> params{};

  constexpr std::size_t index_of(std::string_view param) const {
    for (std::size_t i = 0; i < count; ++i)
      if (params[i].name == param) return i;
    return count;
  }
};

namespace detail {

constexpr bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool identifier(std::string_view s) {
  if (s.empty() || !ident_start(s[0])) return false;
  for (char c : s)
    if (!ident_char(c)) return false;
  return true;
}

// The defaults the binding knows how to apply: None, True, False, a decimal
// integer or a decimal fraction.
constexpr bool known_literal(std::string_view s) {
  if (s == "None" || s == "True" || s == "False") return true;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && dots == 0 && digits > 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && s.back() != '.';
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace detail

// Reads "name($self, a, b=None)". A malformed text fails compilation (a
// throw during constant evaluation).
constexpr Signature parse_signature(std::string_view text) {
  Signature sig;
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || text.back() != ')') throw "signature must read name(...)";
  sig.name = text.substr(0, open);
  if (!detail::identifier(sig.name)) throw "signature name is no identifier";
  std::string_view rest = text.substr(open + 1, text.size() - open - 2);
  if (detail::trim(rest).empty()) return sig;
  bool first = true;
  bool seen_default = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = detail::trim(rest.substr(0, comma));
    if (first && item == "$self") {
      sig.has_self = true;
    } else {
      Param p;
      const std::size_t eq = item.find('=');
      p.name = item.substr(0, eq);
      if (!detail::identifier(p.name)) throw "parameter name is no identifier";
      if (eq != std::string_view::npos) {
        p.literal = item.substr(eq + 1);
        if (!detail::known_literal(p.literal)) throw "unsupported default literal";
        p.kind = p.literal == "None" ? Default::None : Default::Literal;
        seen_default = true;
      } else if (seen_default) {
        throw "parameter without default after one with a default";
      }
      if (sig.index_of(p.name) != sig.count) throw "duplicate parameter name";
      if (sig.count == kMaxParams) throw "too many parameters";
      sig.params[sig.count++] = p;
    }
    first = false;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return sig;
}

template <Text S>
inline constexpr Signature signature_of = parse_signature(S.view());

// The name part of a signature text, as a C string.
template <Text S>
inline constexpr auto name_of = [] {
  constexpr std::size_t n = S.view().find('(');
  Text<n + 1> out;
  for (std::size_t i = 0; i < n; ++i) out.chars[i] = S.chars[i];
  return out;
}();

// The stored documentation: the signature line, "--", an empty line, then
// the optional documentation text.
template <Text S, Text Extra>
inline constexpr auto doc_of = [] {
  constexpr std::string_view marker = "\n--\n\n";
  Text<S.size + marker.size() + Extra.size + 1> out;
  std::size_t k = 0;
  for (char c : S.view()) out.chars[k++] = c;
  for (char c : marker) out.chars[k++] = c;
  for (char c : Extra.view()) out.chars[k++] = c;
  return out;
}();

}  // namespace tarnwick::binding
