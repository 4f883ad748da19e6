/*
 * Turns URL text into normalised Url values and keeps each value's href text in step with its
 * parts. parse_impl cleans the input and finds the scheme, and pre_encode percent-encodes each
 * component so Boost.URL accepts it. The host and port are held aside behind a placeholder host.
 * Boost.URL then parses the text, or resolves it against the base's href. After that the host is
 * normalised by kind: bracketed IPv6, IDNA plus browser IPv4 forms for special schemes, or opaque
 * otherwise. The port is checked and dropped when it is the default, and dot segments are removed.
 * Every setter on Url ends with serialise(), which rebuilds href_ from the fields.
 */
#include "session/net/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <charconv>
#include <cstring>

namespace tarnwick::net {
namespace {

// Schemes with browser "special" handling: backslashes count as slashes, the host goes through
// IDNA and IPv4 parsing, an empty host is refused, and an empty path becomes "/".
constexpr std::array<std::string_view, 6> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};

bool is_special_scheme(std::string_view s) { return std::ranges::find(kSpecial, s) != kSpecial.end(); }

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only: bytes of 0x80 and above, such as UTF-8 sequences, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string strip_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // The trim loops above drop every byte up to 0x20. Inside the text only tab, LF and CR go, so
  // other inner control bytes stay and are percent-encoded later.
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::optional<std::string> detect_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == ':') return lower(s.substr(0, i));
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Stops at the first '?' or '#', so a backslash in the query or fragment is kept. For example,
// "\\h\\p?a\\b" becomes "//h/p?a\\b".
void backslashes_to_slashes(std::string& s) {
  for (auto& c : s) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
}

// Which bytes stay raw in each component. Everything else is percent-encoded
// so the text is valid RFC 3986 for Boost.URL; the sets follow the browser
// encode sets where RFC 3986 allows it.
enum class Part { Userinfo, Host, Path, Query, SpecialQuery, Fragment };

// Control bytes, space and non-ASCII bytes are always encoded. The quote is encoded only in a
// special query, ';' and '=' only in userinfo, and ':' and '@' in userinfo and host. '/' stays raw
// in the path, query and fragment, and '?' only in the query and fragment.
bool keep_raw(unsigned char c, Part part) {
  if (c <= 0x20 || c >= 0x7F) return false;
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '(': case ')': case '*': case '+': case ',':
      return true;
    case '\'':
      return part != Part::SpecialQuery;
    case ';': case '=':
      return part != Part::Userinfo;
    case ':': case '@':
      return part != Part::Userinfo && part != Part::Host;
    case '/': case '?':
      return part == Part::Path ? c == '/' : (part == Part::Query || part == Part::SpecialQuery || part == Part::Fragment);
    default:
      return false;
  }
}

// A '%' that starts a valid escape is copied, and its two hex digits then pass as raw
// alphanumerics, so existing escapes keep their case. A lone '%' becomes "%25". For example, the
// path text "a b%2f%zz" becomes "a%20b%2f%25zz".
void append_encoded(std::string& out, std::string_view in, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back('%');
      continue;
    }
    if (keep_raw(c, part)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// A reference made acceptable to Boost.URL. The host and port are kept
// aside and a placeholder host stands in their place: Boost.URL 1.81 reads
// "1.2.3.4.5" as the address 1.2.3.4 followed by a path, and ":8a" as port 8.
struct PreEncoded {
  // The prefix and the encoded components, with "h" standing where the host and port were.
  std::string text;
  bool has_authority = false;
  std::string host;  // percent-encoded reg-name, or "[...]"
  // Text after the host's last colon, unchecked and possibly empty; unset when there is no colon.
  std::optional<std::string> port;
};

// Splits a reference into its components and percent-encodes each so that
// Boost.URL accepts it. `prefix` ("scheme:" or empty) is copied as is.
PreEncoded pre_encode(std::string_view prefix, std::string_view ref, bool special) {
  PreEncoded pe;
  std::string& out = pe.text;
  out = prefix;
  out.reserve(prefix.size() + ref.size() + 16);
  std::string_view r = ref;
  // Only a reference starting with "//" has an authority; parse_impl adds "//" for special
  // schemes. The authority ends at the first '/', '?' or '#'.
  if (r.starts_with("//")) {
    out += "//";
    r.remove_prefix(2);
    std::size_t end = r.find_first_of("/?#");
    std::string_view auth = r.substr(0, end);
    r = end == std::string_view::npos ? std::string_view{} : r.substr(end);
    // The last '@' ends the userinfo, so in "a@b@h" the userinfo is "a@b" and its inner '@'
    // becomes %40. The password starts after the first ':' of the userinfo.
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      std::size_t colon = info.find(':');
      append_encoded(out, info.substr(0, colon), Part::Userinfo);
      if (colon != std::string_view::npos) {
        out.push_back(':');
        append_encoded(out, info.substr(colon + 1), Part::Userinfo);
      }
      out.push_back('@');
      auth = auth.substr(at + 1);
    }
    pe.has_authority = true;
    // A bracketed host is kept raw through its ']'. parse_impl checks the contents, and any text
    // after ']' ends up in the port, where it is refused.
    if (auth.starts_with('[')) {
      std::size_t close = auth.find(']');
      std::size_t stop = close == std::string_view::npos ? auth.size() : close + 1;
      pe.host = auth.substr(0, stop);
      auth = auth.substr(stop);
    } else {
      // The last colon separates the port: "ex.com:8080" gives host "ex.com" and port "8080". Any
      // earlier colon is encoded as %3A and refused after decoding as a forbidden domain byte.
      std::size_t colon = auth.rfind(':');
      append_encoded(pe.host, auth.substr(0, colon), Part::Host);
      auth = colon == std::string_view::npos ? std::string_view{} : auth.substr(colon);
    }
    if (auth.starts_with(':')) pe.port = std::string(auth.substr(1));
    else if (!auth.empty()) pe.port = std::string(auth);  // text after "]": rejected later
    // Boost.URL sees only this placeholder, so it never judges the real host or port.
    out += "h";
  }
  std::size_t q = r.find_first_of("?#");
  append_encoded(out, r.substr(0, q), Part::Path);
  r = q == std::string_view::npos ? std::string_view{} : r.substr(q);
  if (r.starts_with('?')) {
    std::size_t h = r.find('#');
    out.push_back('?');
    // The query is the text between '?' and the first '#'. A special scheme encodes the quote
    // here, as browsers do.
    append_encoded(out, r.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1),
                   special ? Part::SpecialQuery : Part::Query);
    r = h == std::string_view::npos ? std::string_view{} : r.substr(h);
  }
  if (r.starts_with('#')) {
    out.push_back('#');
    append_encoded(out, r.substr(1), Part::Fragment);
  }
  return pe;
}

// Browser-style numeric IPv4 forms: decimal, 0x hex and 0 octal parts.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" marks hex and a leading 0 followed by more characters marks octal; "0" alone is decimal
  // zero. A bare "0x" gives 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && is_hex(c)) d = lower(c) - 'a' + 10;
    else return std::nullopt;
    // Refuses digits beyond the radix, so "08" and "09" fail as octal.
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping keeps v from overflowing on long inputs; the cap is above every limit in parse_ipv4,
    // so such a part is still refused there.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already invalid
  }
  return v;
}

// Always yields at least one piece: "" gives {""}, "a..b" gives "a", "", "b", and a trailing
// separator gives a trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Decides whether a special host must parse as IPv4. A single trailing empty label, as from
// "1.2.3.4.", is ignored. The last label then counts if it is all decimal digits or a valid "0x"
// hex number, so "a.0x1f" counts and "example.com" does not.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is allowed; any other empty part fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills every byte the earlier parts leave: with n parts the limit is 2^(8*(5-n)),
  // so 2^32 for one part and 256 for four.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// The UTS #46 handle is opened once, even with concurrent callers, and never closed. If opening
// fails, nullptr is kept and every non-ASCII name is refused.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = lower(domain);
  // Plain ASCII names without a punycode label are only lower-cased, with no ICU call.
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  const UIDNA* idna = uts46();
  if (!idna) return std::unexpected("invalid international domain name");
  // Room for four output bytes per input byte plus 64.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()), &info, &err);
  // Label and name length errors, empty labels and hyphen-position errors are tolerated. Any other
  // IDNA error, or an empty result, refuses the host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n == 0) return std::unexpected("invalid international domain name");
  out.resize(n);
  return out;
}

// Applied to the ASCII result after percent-decoding and IDNA, so an escaped "%2F" in a host is
// refused as well.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Browser-style removal of "." and ".." segments ("%2e" counts as ".").
std::string remove_dot_segments(std::string_view path) {
  // Paths not starting with '/', such as opaque or empty ones, are returned unchanged.
  if (!path.starts_with('/')) return std::string(path);
  auto is_dot = [](std::string_view s) { return s == "." || lower(s) == "%2e"; };
  auto is_dotdot = [](std::string_view s) {
    std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
  };
  auto segs = split(path.substr(1), '/');
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    // ".." removes the previous segment but never climbs above the root. A final "." or ".."
    // leaves an empty segment, so "/a/b/../c/." becomes "/a/c/".
    if (is_dotdot(segs[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.push_back("");
    } else if (is_dot(segs[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(segs[i]);
    }
  }
  std::string r;
  for (auto s : out) {
    r.push_back('/');
    r += s;
  }
  return r.empty() ? "/" : r;
}

}  // namespace

// Gives a port only for the schemes listed; file and other schemes get none. A parsed port equal
// to this value is dropped.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Invalid escapes are copied as is, so "%41%zz" gives "A%zz". Decoded bytes may be any value, NUL
// included.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      auto hex = [](char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Form encoding: alphanumerics and "*-._" stay, a space becomes '+', and every other byte becomes
// an upper-case %XX. For example, "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string redact_url_credentials(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

UrlResult parse_impl(std::string_view raw, const Url* base) {
  namespace bu = boost::urls;
  std::string s = strip_input(raw);
  std::optional<std::string> scheme = detect_scheme(s);
  PreEncoded input;
  bool relative = false;
  if (!scheme) {
    relative = true;
  } else {
    std::string rest = s.substr(scheme->size() + 1);
    bool special = is_special_scheme(*scheme);
    if (special) backslashes_to_slashes(rest);
    if (base && special && base->scheme() == *scheme && !rest.starts_with('/')) {
      s = rest;
      relative = true;
    } else {
      if (*scheme == "file") {
        if (!rest.starts_with("//")) rest = (rest.starts_with('/') ? "//" : "///") + rest;
      } else if (special) {
        std::size_t n = rest.find_first_not_of('/');
        rest = "//" + (n == std::string::npos ? std::string{} : rest.substr(n));
      }
      input = pre_encode(*scheme + ":", rest, special);
    }
  }

  bu::url resolved;
  if (relative) {
    if (!base) return std::unexpected("relative URL without a base");
    // A base with an opaque path can only take a fragment-only reference.
    if (base->opaque_path() && !s.starts_with('#')) return std::unexpected("relative URL with a cannot-be-a-base base");
    if (base->special()) backslashes_to_slashes(s);
    input = pre_encode("", s, base->special());
    auto r = bu::parse_relative_ref(input.text);
    if (!r) return std::unexpected("invalid relative URL");
    // The base is parsed again from its href text, which serialise built from normalised fields.
    auto b = bu::parse_uri(base->href());
    if (!b) return std::unexpected("invalid base URL");
    resolved = bu::url(*b);
    if (base->opaque_path()) {
      // With an opaque base only the fragment is replaced; the path is not resolved.
      resolved.set_encoded_fragment(r->encoded_fragment());
    } else if (!resolved.resolve(*r)) {
      return std::unexpected("invalid relative URL");
    }
  } else {
    auto r = bu::parse_uri(input.text);
    if (!r) return std::unexpected("invalid URL");
    resolved = bu::url(*r);
  }

  Url u;
  u.scheme_ = lower(resolved.scheme());
  bool special = is_special_scheme(u.scheme_);
  u.has_authority_ = resolved.has_authority();
  if (u.has_authority_) {
    u.username_ = std::string(resolved.encoded_user());
    u.password_ = resolved.has_password() ? std::string(resolved.encoded_password()) : std::string{};
    // The host and port come from the input when it named an authority, else
    // from the base (already normalised).
    std::string host_text;
    std::optional<std::string> port_text;
    // A relative reference without "//" keeps the base's host and port, which were normalised when
    // the base was parsed.
    if (input.has_authority) {
      host_text = input.host;
      port_text = input.port;
    } else {
      host_text = std::string(resolved.encoded_host());
      if (resolved.has_port()) port_text = std::string(resolved.port());
    }
    if (host_text.starts_with('[')) {
      if (!host_text.ends_with(']') || host_text.size() < 3) return std::unexpected("invalid IPv6 address");
      auto v6 = bu::parse_ipv6_address(std::string_view(host_text).substr(1, host_text.size() - 2));
      if (!v6) return std::unexpected("invalid IPv6 address");
      // The IPv6 text is rewritten in the canonical form Boost.URL produces.
      u.host_ = "[" + v6->to_string() + "]";
      u.host_kind_ = Url::HostKind::Ipv6;
    } else if (!special) {
      u.host_ = host_text;  // an opaque host, already percent-encoded
    } else {
      std::string decoded = percent_decode(host_text);
      auto ascii = domain_to_ascii(decoded);
      if (!ascii) return std::unexpected(ascii.error());
      if (std::ranges::any_of(*ascii, [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
        return std::unexpected("invalid domain character");
      if (!ascii->empty() && ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected("invalid IPv4 address");
        u.host_ = *v4;
        u.host_kind_ = Url::HostKind::Ipv4;
      } else {
        u.host_ = *ascii;
      }
    }
    if (port_text && !port_text->empty()) {
      const std::string& p = *port_text;
      unsigned long v = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // The whole text must be decimal digits within 0..65535. "8a", a sign, or an out-of-range
      // value is refused.
      if (ec != std::errc{} || ptr != p.data() + p.size() || v > 65535) return std::unexpected("invalid port number");
      if (default_port(u.scheme_) != std::optional<std::uint16_t>(std::uint16_t(v))) u.port_ = std::uint16_t(v);
    }
    if (u.scheme_ == "file") {
      // "localhost" becomes the empty host. A file URL with a port or credentials is refused.
      if (u.host_ == "localhost") u.host_.clear();
      if (u.port_ || !u.username_.empty() || !u.password_.empty()) return std::unexpected("invalid file URL");
    } else if (special && u.host_.empty()) {
      return std::unexpected("empty host");
    }
  } else if (special) {
    return std::unexpected("empty host");
  }
  std::string path(resolved.encoded_path());
  // Opaque means a non-special scheme with no authority and a path not starting with '/', as in
  // "mailto:a@b".
  u.opaque_ = !special && !u.has_authority_ && !path.starts_with('/');
  if (!u.opaque_) path = remove_dot_segments(path);
  if (special && path.empty()) path = "/";
  u.path_ = std::move(path);
  if (resolved.has_query()) u.query_ = std::string(resolved.encoded_query());
  if (resolved.has_fragment()) u.fragment_ = std::string(resolved.encoded_fragment());
  u.serialise();
  return u;
}

UrlResult Url::parse(std::string_view input) { return parse_impl(input, nullptr); }
UrlResult Url::parse(std::string_view input, const Url& base) { return parse_impl(input, &base); }

std::optional<Url> Url::from_file_path(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (!path.is_absolute()) return std::nullopt;
  std::string text = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : p) {
    bool raw = is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
    // strchr matches the string's terminating NUL when c is 0, so the extra test makes a NUL byte
    // encoded instead of kept raw.
    if (raw && c != 0) {
      text.push_back(char(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  auto u = parse(text);
  if (!u) return std::nullopt;
  return *u;
}

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::host_unbracketed() const {
  if (host_kind_ == HostKind::Ipv6 && host_.size() >= 2) return host_.substr(1, host_.size() - 2);
  return host_;
}

// Ports equal to the default are never stored, so an unset port falls back to the scheme default
// here.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// No origin without an authority or with an empty host. The port appears only when it is not the
// default.
std::optional<std::string> Url::origin() const {
  if (!has_authority_ || host_.empty()) return std::nullopt;
  std::string o = scheme_ + "://" + host_;
  if (port_) o += ":" + std::to_string(*port_);
  return o;
}

// Effective ports are compared, and credentials, path, query and fragment are ignored. Two URLs
// without a host still match when their schemes and ports agree.
bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

// The value is stored as given, without encoding. nullopt removes the '?' entirely, while ""
// leaves a bare "?".
void Url::set_query(std::optional<std::string> query) {
  query_ = std::move(query);
  serialise();
}

void Url::set_fragment(std::optional<std::string> fragment) {
  fragment_ = std::move(fragment);
  serialise();
}

void Url::clear_credentials() {
  username_.clear();
  password_.clear();
  serialise();
}

// An empty list changes nothing, so an absent query stays absent. For example, query "a=1" with
// the pair ("b c", "&") becomes "a=1&b+c=%26".
void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string q = query_.value_or("");
  for (const auto& [name, value] : pairs) {
    if (!q.empty()) q.push_back('&');
    q += form_urlencode(name);
    q.push_back('=');
    q += form_urlencode(value);
  }
  query_ = std::move(q);
  serialise();
}

// Only a file URL with an empty host and an absolute path converts. The decoded bytes are used as
// the path, and a decoded NUL is refused.
std::optional<std::filesystem::path> Url::to_file_path() const {
  if (scheme_ != "file" || !host_.empty() || !path_.starts_with('/')) return std::nullopt;
  std::string decoded = percent_decode(path_);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

void Url::serialise() {
  std::string h = scheme_ + ":";
  if (has_authority_) {
    h += "//";
    // The userinfo and '@' appear only when a username or password is set, and ':' only with a
    // non-empty password.
    if (!username_.empty() || !password_.empty()) {
      h += username_;
      if (!password_.empty()) h += ":" + password_;
      h += "@";
    }
    h += host_;
    if (port_) h += ":" + std::to_string(*port_);
  } else if (!opaque_ && path_.starts_with("//")) {
    // Without an authority, a path starting with "//" would read back as one. The "/." prefix
    // keeps it a path, so path "//x" under scheme "web" gives "web:/.//x".
    h += "/.";
  }
  h += path_;
  if (query_) h += "?" + *query_;
  if (fragment_) h += "#" + *fragment_;
  href_ = std::move(h);
}

}  // namespace tarnwick::net
