/*
 * Parses text into Url values with the URL Standard's state machine and writes each result back as
 * href. Parser::run reads the input one byte at a time through its State values, filling the Url's
 * scheme, credentials, host, port, path, query and fragment. Host text goes through
 * parse_host_text, which picks IPv6, opaque, IPv4 or domain handling, with domains converted by
 * ICU's UTS #46. Bytes are escaped by append_encoded using byte tables built at compile time.
 * Every setter here calls serialise afterwards so that href stays in step with the components.
 */
#include "url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "settings/text.h"

namespace tarnwick::url {
namespace {

// The readers return this past either end of the input, so the state machine sees an end marker
// that differs from every byte value 0..255.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only for a hex digit, e.g. 'B' lowers to 'b' and gives 11; callers check is_hex
// first.
int hex_value(char c) { return is_digit(c) ? c - '0' : text::ascii_lower(c) - 'a' + 10; }

// The percent-encode sets as byte tables: true means "encode this byte".
// Bytes of 0x80 and above are always encoded, which is UTF-8
// percent-encoding for valid input and keeps any other byte as it was.
enum EncodeSet : std::uint8_t { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm, kSetCount };

// Fragment and query each start from the C0 set; special-query, path, userinfo, component and form
// each copy the set before them and add bytes, so each of these is a superset of its source.
struct EncodeTables {
  std::array<std::array<bool, 256>, kSetCount> t{};
  constexpr EncodeTables() {
    auto add = [&](EncodeSet s, std::string_view chars) {
      for (char c : chars) t[s][static_cast<unsigned char>(c)] = true;
    };
    // C0 marks 0x00-0x1F and 0x7F-0xFF, so DEL and every high byte are encoded in all sets.
    for (int c = 0; c < 256; ++c) t[kC0][c] = c < 0x20 || c > 0x7E;
    t[kFragment] = t[kC0];
    add(kFragment, " \"<>`");
    t[kQuery] = t[kC0];
    add(kQuery, " \"#<>");
    t[kSpecialQuery] = t[kQuery];
    add(kSpecialQuery, "'");
    t[kPath] = t[kQuery];
    add(kPath, "?^`{}");
    t[kUserinfo] = t[kPath];
    add(kUserinfo, "/:;=@[\\]|");
    t[kComponent] = t[kUserinfo];
    add(kComponent, "$%&+,");
    t[kForm] = t[kComponent];
    add(kForm, "!'()~");
  }
};
// Built at compile time by the constexpr constructor, so lookups need no start-up work.
constexpr EncodeTables kEncode;

// Uppercase hex, e.g. space (0x20) in the path set becomes "%20" and 0xC3 becomes "%C3"; unmarked
// bytes are copied as they are.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (kEncode.t[set][c]) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(char(c));
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, '%' and DEL; the check runs after IDNA, so a control byte
// produced by percent-decoding is still caught.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- hosts ----

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialised
};
using HostResult = std::expected<Host, std::string>;

// One part of a dotted IPv4 host: decimal, 0x hex or 0 octal. Values beyond
// 32 bits saturate (they fail the range check anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part fails, so "1..2" is not an address; "0x" alone passes, since its digit loop
  // never runs, and gives 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && is_hex(c)) d = hex_value(c);
    else return std::nullopt;
    // E.g. "017" is octal 15, while "09" fails because 9 is not an octal digit; "0x1A" is 26.
    if (d >= radix) return std::nullopt;
    // The cap at 2^40 stops a long digit string from overflowing uint64, and any capped value
    // still exceeds the largest part parse_ipv4 accepts (2^32 - 1).
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
  }
  return v;
}

// The last dot-separated part (ignoring one trailing dot) is a number: such a
// host is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  // "1.2.3.4." is judged on "4"; a lone "." becomes empty and is not a number.
  if (host.ends_with('.')) {
    host.remove_suffix(1);
    if (host.empty()) return false;
  }
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  // A hex last part must be valid all through: "a.0x" counts (value 0), while "a.0xg" does not, so
  // that host stays a domain.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view host) {
  if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
  std::array<std::uint64_t, 4> nums{};
  std::size_t count = 0;
  while (true) {
    std::size_t dot = host.find('.');
    // The check comes before parsing the next part, so a fifth part fails whatever it holds.
    if (count == 4) return std::unexpected("invalid IPv4 address");
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return std::unexpected("invalid IPv4 address");
    nums[count++] = *n;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (nums[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last part fills all remaining bytes: below 2^32 when alone, 2^24 after one part, 2^16
  // after two and 2^8 after three.
  if (nums[count - 1] >= std::uint64_t{1} << (8 * (5 - count))) return std::unexpected("invalid IPv4 address");
  std::uint64_t v = nums[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += nums[i] << (8 * (3 - i));
  Host h{HostKind::Ipv4, {}};
  for (int shift = 24; shift >= 0; shift -= 8) {
    h.text += std::to_string((v >> shift) & 255);
    if (shift) h.text.push_back('.');
  }
  return h;
}

// Takes the text between the brackets; pieces are filled left to right, and a "::" is only noted
// in compress and expanded after the loop.
HostResult parse_ipv6(std::string_view in) {
  const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading "::" starts parsing at piece 1 and marks compression there: "::1" puts 1 in a[1],
  // and the move below takes it to a[7].
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth digit then lands in the final else branch and
    // fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(char(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits already read belong to an embedded IPv4 address, so the pointer goes back and
      // they are read again as decimal; that address needs two free pieces, so it cannot start
      // after piece 6.
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail();
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          unsigned n = at(p) - '0';
          if (!v4) v4 = n;
          else if (*v4 == 0) return fail();
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return fail();
          ++p;
        }
        a[piece] = std::uint16_t(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing ':' fails.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    a[piece++] = std::uint16_t(value);
  }
  // The pieces parsed after the "::" are moved to the end of the address, with zeros left behind;
  // without "::" all eight pieces must have been given.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  Host h{HostKind::Ipv6, "["};
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A run in the middle needs only one more ':', because the piece before it already wrote its
      // separator; e.g. [1,0,...,0] gives "1::".
      h.text += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = a[i];
    char buf[4];
    int n = 0;
    // Lowercase hex without leading zeros, so 0x0db8 becomes "db8".
    do {
      buf[n++] = kHex[v & 15];
      v >>= 4;
    } while (v);
    while (n) h.text.push_back(buf[--n]);
    if (i != 7) h.text.push_back(':');
  }
  h.text.push_back(']');
  return h;
}

const UIDNA* uts46() {
  // The URL Standard's domain to ASCII: CheckBidi and CheckJoiners on,
  // nontransitional processing, no STD3 rules; CheckHyphens and
  // VerifyDnsLength are off, which ICU has no options for, so their errors
  // are ignored below.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const auto fail = [] { return std::unexpected(std::string("invalid international domain name")); };
  // An ASCII domain is only lowercased, whatever UTS #46 would say of its
  // "xn--" labels: the web has such hosts, and browsers reach them.
  bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.assign(domain);
    for (auto& c : out) c = text::ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return fail();
    // The first guess is three output bytes per input byte plus slack; on overflow ICU reports the
    // needed length, and one resized retry is made.
    out.resize(domain.size() * 3 + 64);
    for (int round = 0; round < 2; ++round) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                         &info, &err);
      if (err == U_BUFFER_OVERFLOW_ERROR && round == 0) {
        out.resize(std::size_t(n) + 1);
        continue;
      }
      constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Errors outside the ignored set fail, as does a second overflow, since err then stays a
      // failure.
      if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return fail();
      out.resize(std::size_t(n));
      break;
    }
  }
  // An empty result is refused, so a host must have at least one character after conversion.
  if (out.empty()) return fail();
  if (std::ranges::any_of(out, [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
    return std::unexpected("invalid domain character");
  return out;
}

HostResult parse_host_text(std::string_view in, bool opaque) {
  // The brackets are stripped and the rest must be a whole IPv6 address; "[::1" fails.
  if (in.starts_with('[')) {
    if (!in.ends_with(']')) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Opaque hosts belong to non-special schemes: kept as given, with '%' allowed, and only C0 bytes
  // encoded, e.g. "é" becomes "%C3%A9".
  if (opaque) {
    if (std::ranges::any_of(in, [](char c) { return forbidden_host_char(static_cast<unsigned char>(c)); }))
      return std::unexpected("invalid host character");
    Host h{in.empty() ? HostKind::Empty : HostKind::Opaque, {}};
    append_encoded(h.text, in, kC0);
    return h;
  }
  // Escapes are decoded before conversion, so "ex%41mple.com" becomes "example.com" after
  // lowercasing, and "%20" decodes to a space that the domain check then refuses.
  auto ascii = domain_to_ascii(in.find('%') == std::string_view::npos ? std::string(in) : percent_decode(in));
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostKind::Domain, std::move(*ascii)};
}

// ---- the parser ----

bool is_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
// Only the ':' form is normalised; "C|" is a drive letter for the tests above but is rewritten to
// "C:" when it becomes a path segment.
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  // "c:/x" and "c:" count as starting with a drive letter; "c:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && text::ascii_lower(s[2]) == 'e'); }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  auto dot = [](std::string_view p) { return p == "." || (p.size() == 3 && p[0] == '%' && p[1] == '2' && text::ascii_lower(p[2]) == 'e'); };
  // Four bytes cover ".%2e" and "%2e."; six cover "%2e%2e", in either letter case.
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  return s.size() == 6 && dot(s.substr(0, 3)) && dot(s.substr(3));
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string_view trim_c0(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  return in;
}

}  // namespace

class Parser {
 public:
  // in_ views either the caller's text or owned_, so the caller's text must outlive the parser,
  // and a copied or moved Parser would still view the first one's owned_; Url::parse only ever
  // runs a temporary.
  Parser(std::string_view raw, const Url* base) : base_(base) {
    raw = trim_c0(raw);
    // The copy is made only when a tab or line break has to be removed.
    if (raw.find_first_of("\t\n\r") == std::string_view::npos) {
      in_ = raw;
    } else {
      owned_.reserve(raw.size());
      for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') owned_.push_back(c);
      in_ = owned_;
    }
  }

  UrlResult run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
  };

  // Negative positions also read as the end, because the Scheme state restarts by setting p to -1
  // before the loop's ++p.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && std::size_t(i) < in_.size() ? static_cast<unsigned char>(in_[std::size_t(i)]) : kEof;
  }
  std::string_view rest_from(std::ptrdiff_t i) const { return in_.substr(std::min<std::size_t>(std::size_t(i), in_.size())); }
  bool slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // special_ is recomputed here, so after a relative URL takes its base's scheme, slash() and the
  // encode sets follow that scheme.
  void set_scheme(std::string scheme) {
    u_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(u_.scheme_);
  }
  void set_host(Host h) {
    u_.host_kind_ = h.kind;
    u_.host_ = std::move(h.text);
  }
  void copy_authority(const Url& b) {
    u_.username_ = b.username_;
    u_.password_ = b.password_;
    u_.host_ = b.host_;
    u_.host_kind_ = b.host_kind_;
    u_.port_ = b.port_;
  }
  // Drops the last path segment, except a file URL's lone drive letter.
  void shorten_path() {
    std::string& p = u_.path_;
    if (p.empty()) return;
    // Paths are kept as "/seg/seg", so the last '/' begins the last segment: "/a/b" becomes "/a",
    // while "/C:" in a file URL stays.
    std::size_t last = p.rfind('/');
    if (u_.scheme_ == "file" && last == 0 && is_normalized_drive_letter(std::string_view(p).substr(1))) return;
    p.erase(last);
  }
  // Each segment brings its own leading '/', so pushing "" onto "/a" gives "/a/".
  void push_segment(std::string_view seg) {
    u_.path_.push_back('/');
    u_.path_ += seg;
  }

  std::string_view in_;
  std::string owned_;
  const Url* base_;
  Url u_;
  bool special_ = false;
};

UrlResult Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false, port_digits = false;
  unsigned port_value = 0;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  // p runs one past the end so that each state sees the end marker; a state that steps back at the
  // end sees the marker again in its next state, because the loop stops only once p >= n after a
  // state has run.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(text::ascii_lower(char(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(text::ascii_lower(char(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (u_.scheme_ == "file") {
            state = State::File;
          } else if (special_ && base_ && base_->scheme_ == u_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else after the colon is an opaque path, e.g. "mailto:a@b".
            u_.opaque_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Not a scheme after all (e.g. "a b" or "foo" with no colon), so parsing restarts at
          // byte 0 as scheme-less input.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return std::unexpected("relative URL without a base");
        // An opaque base accepts only a fragment: "#x" against "mailto:a" gives "mailto:a#x";
        // anything else fails.
        if (base_->opaque_ && c != '#') return std::unexpected("relative URL with a base that cannot have one");
        if (base_->opaque_) {
          set_scheme(base_->scheme_);
          u_.path_ = base_->path_;
          u_.opaque_ = true;
          u_.query_ = base_->query_;
          u_.fragment_.emplace();
          state = State::Fragment;
        } else {
          state = base_->scheme_ != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme_);
        if (slash(c)) {
          state = State::RelativeSlash;
        } else {
          // Input not starting with a slash keeps the base authority and path; the base fragment
          // is never copied, so empty input gives the base without its fragment.
          copy_authority(*base_);
          u_.path_ = base_->path_;
          u_.query_ = base_->query_;
          if (c == '?') {
            u_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            u_.query_.reset();
            // A path-relative reference replaces the base path's last segment: base "/a/b" and
            // input "c" give "/a/c".
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(*base_);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Missing slashes are tolerated, so "http:example.com" still reads example.com as the
        // host.
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_seen) buffer.insert(0, "%40");
          at_seen = true;
          for (char b : buffer) {
            // Only the first ':' splits user from password; later colons are encoded, e.g. "u:p:q"
            // gives password "p%3Aq".
            if (b == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            append_encoded(password_seen ? u_.password_ : u_.username_, static_cast<unsigned char>(b), kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash(c) || c == '?' || c == '#') {
          if (at_seen && buffer.empty()) return std::unexpected("credentials without a host");
          // Rewinds to the first byte of the buffered text, since the loop's ++p follows, so the
          // Host state reads it again: for "h/" p moves back by two.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(char(c));
        }
        break;

      case State::Host:
        // inside_brackets keeps the colons of an IPv6 literal from being read as the port
        // separator.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected("empty host");
          auto h = parse_host_text(buffer, !special_);
          if (!h) return std::unexpected(h.error());
          set_host(std::move(*h));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash(c) || c == '?' || c == '#') {
          // Steps back so that PathStart sees the delimiter.
          --p;
          if (special_ && buffer.empty()) return std::unexpected("empty host");
          auto h = parse_host_text(buffer, !special_);
          if (!h) return std::unexpected(h.error());
          set_host(std::move(*h));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(char(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Leading zeros are allowed, so only the value is bounded.
          port_digits = true;
          // Capped at 65536, so a long digit string cannot overflow and is still refused below;
          // ":080" reads as 80.
          port_value = std::min(port_value * 10 + unsigned(c - '0'), 65536u);
        } else if (c == kEof || slash(c) || c == '?' || c == '#') {
          if (port_digits) {
            if (port_value > 65535) return std::unexpected("invalid port number");
            if (default_port(u_.scheme_) == std::optional<std::uint16_t>(std::uint16_t(port_value))) u_.port_.reset();
            else u_.port_ = std::uint16_t(port_value);
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected("invalid port number");
        }
        break;

      case State::File:
        set_scheme("file");
        // The host is reset on entry so that a previous value never leaks into a file URL.
        u_.host_kind_ = HostKind::Empty;
        u_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          u_.host_ = base_->host_;
          u_.host_kind_ = base_->host_kind_;
          u_.path_ = base_->path_;
          u_.query_ = base_->query_;
          if (c == '?') {
            u_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            u_.query_.reset();
            if (!starts_with_drive_letter(rest_from(p))) shorten_path();
            else u_.path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            u_.host_ = base_->host_;
            u_.host_kind_ = base_->host_kind_;
            if (!starts_with_drive_letter(rest_from(p))) {
              std::string_view first = std::string_view(base_->path_).substr(base_->path_.empty() ? 0 : 1);
              first = first.substr(0, first.find('/'));
              if (is_normalized_drive_letter(first)) push_segment(first);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            u_.host_kind_ = HostKind::Empty;
            u_.host_.clear();
            state = State::PathStart;
          } else {
            auto h = parse_host_text(buffer, false);
            if (!h) return std::unexpected(h.error());
            if (h->text == "localhost") h = Host{HostKind::Empty, {}};
            set_host(std::move(*h));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;

      case State::PathStart:
        if (special_) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          u_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slash(c) || c == '?' || c == '#') {
          // ".." drops a segment and, when it ends the path, leaves a trailing slash: "/a/b/.."
          // gives "/a/"; "." followed by a slash adds nothing.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash(c)) push_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash(c)) push_segment("");
          } else {
            if (u_.scheme_ == "file" && u_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // '%' is not in the path set, so a literal "%2e" reaches the dot checks unchanged.
          append_encoded(buffer, static_cast<unsigned char>(c), kPath);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          u_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          u_.fragment_.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space before the query or fragment would otherwise be lost
          // as trailing space when the URL is read again.
          int next = at(p + 1);
          u_.path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(u_.path_, static_cast<unsigned char>(c), kC0);
        }
        break;

      case State::Query:
        if (c == '#') {
          u_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes also encode the single quote in queries.
          append_encoded(*u_.query_, static_cast<unsigned char>(c), special_ ? kSpecialQuery : kQuery);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*u_.fragment_, static_cast<unsigned char>(c), kFragment);
        break;
    }
    if (p >= n) break;
  }
  u_.serialise();
  return std::move(u_);
}

UrlResult Url::parse(std::string_view input) { return Parser(input, nullptr).run(); }
UrlResult Url::parse(std::string_view input, const Url& base) { return Parser(input, &base).run(); }

bool is_special_scheme(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "ws";
    case 3: return s == "wss" || s == "ftp";
    case 4: return s == "http" || s == "file";
    case 5: return s == "https";
    default: return false;
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Only well-formed escapes decode; "%zz" and a lone "%" are copied as they are.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Space becomes '+' and '+' itself becomes "%2B", so "a b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ') out.push_back('+');
    else append_encoded(out, static_cast<unsigned char>(c), kForm);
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

std::optional<Url> Url::from_file_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::string text = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path.native()) {
    bool raw = is_alpha(c) || is_digit(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
    if (raw) {
      text.push_back(char(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  auto u = parse(text);
  if (!u) return std::nullopt;
  return std::move(*u);
}

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::host_unbracketed() const {
  // IPv6 hosts are stored with their brackets; these are stripped here.
  if (host_kind_ == HostKind::Ipv6 && host_.size() >= 2) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::optional<std::string> Url::origin() const {
  // A blob URL takes the origin of the http or https URL in its path; any other blob URL, a file
  // URL, another non-special URL or a hostless URL gives nullopt.
  if (scheme_ == "blob") {
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return std::nullopt;
  }
  if (!special() || scheme_ == "file" || host_.empty()) return std::nullopt;
  std::string o = scheme_;
  o += "://";
  o += host_;
  // After parsing, port_ holds only non-default ports, so the default is never written out.
  if (port_) {
    o.push_back(':');
    o += std::to_string(*port_);
  }
  return o;
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

void Url::set_query(std::optional<std::string> query) {
  // The text is stored as given, without percent-encoding.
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

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An empty list leaves the URL untouched and does not create a query.
  if (pairs.empty()) return;
  std::string q = query_.value_or("");
  for (const auto& [name, value] : pairs) {
    // E.g. query "a=1" plus ("b c", "d&e") gives "a=1&b+c=d%26e"; an empty query starts without
    // '&'.
    if (!q.empty()) q.push_back('&');
    q += form_urlencode(name);
    q.push_back('=');
    q += form_urlencode(value);
  }
  query_ = std::move(q);
  serialise();
}

std::optional<std::filesystem::path> Url::to_file_path() const {
  if (scheme_ != "file" || !host_.empty() || !path_.starts_with('/')) return std::nullopt;
  std::string decoded = percent_decode(path_);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

void Url::serialise() {
  std::string h;
  // The 16 extra bytes cover the separators and a port.
  h.reserve(scheme_.size() + host_.size() + path_.size() + 16 + (query_ ? query_->size() + 1 : 0) +
            (fragment_ ? fragment_->size() + 1 : 0));
  h += scheme_;
  h.push_back(':');
  // HostKind::None means no authority, so no "//" is written.
  if (host_kind_ != HostKind::None) {
    h += "//";
    // A password without a username is still written, as ":p@".
    if (!username_.empty() || !password_.empty()) {
      h += username_;
      if (!password_.empty()) {
        h.push_back(':');
        h += password_;
      }
      h.push_back('@');
    }
    h += host_;
    if (port_) {
      h.push_back(':');
      h += std::to_string(*port_);
    }
  } else if (!opaque_ && path_.starts_with("//")) {
    // Without a host, a path that begins with an empty segment would read
    // back as a host.
    h += "/.";
  }
  h += path_;
  if (query_) {
    h.push_back('?');
    h += *query_;
  }
  if (fragment_) {
    h.push_back('#');
    h += *fragment_;
  }
  href_ = std::move(h);
}

}  // namespace tarnwick::url
