#include "session/html/selector.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "locator/locator.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "support/utf8.h"
#include "url/url.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

namespace tarnwick::html {

// ---------------------------------------------------------------------------
// Tokens (CSS Syntax Level 3, the subset selectors need)
// ---------------------------------------------------------------------------

namespace {

enum class Tok : std::uint8_t {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  Colon,
  Semicolon,
  Comma,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Cdo,
  Cdc,
  End,
};

struct Token {
  Tok type = Tok::End;
  std::string value;  // name, string contents, unit of a dimension, delim text
  bool hash_id = false;
  bool integer = false;
  bool has_sign = false;
  double number = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(int c) { return is_letter(c) || c == '_' || c >= 0x80; }
bool is_name(int c) { return is_name_start(c) || is_digit(c) || c == '-'; }
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// Preprocessing of CSS Syntax: CR, FF and CRLF become LF; NUL becomes U+FFFD.
std::string preprocess(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      out += '\n';
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

class Tokenizer {
 public:
  explicit Tokenizer(const std::string& s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      Token t = next();
      bool end = t.type == Tok::End;
      out.push_back(std::move(t));
      if (end) return out;
    }
  }

 private:
  const std::string& s_;
  std::size_t p_ = 0;

  int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
  int cur() const { return at(p_); }

  static bool valid_escape(int c1, int c2) { return c1 == '\\' && c2 != '\n'; }
  bool starts_ident(std::size_t i) const {
    int c1 = at(i), c2 = at(i + 1), c3 = at(i + 2);
    if (c1 == '-') return is_name_start(c2) || c2 == '-' || valid_escape(c2, c3);
    if (is_name_start(c1)) return true;
    return c1 == '\\' && valid_escape(c1, c2);
  }
  bool starts_number(std::size_t i) const {
    int c1 = at(i), c2 = at(i + 1), c3 = at(i + 2);
    if (c1 == '+' || c1 == '-') return is_digit(c2) || (c2 == '.' && is_digit(c3));
    if (c1 == '.') return is_digit(c2);
    return is_digit(c1);
  }

  // After the backslash.
  void consume_escape(std::string& out) {
    int c = cur();
    if (c < 0) {
      append_utf8(out, 0xFFFD);
      return;
    }
    if (is_hex(c)) {
      char32_t v = 0;
      int n = 0;
      while (n < 6 && is_hex(cur())) {
        int h = cur();
        v = v * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        ++p_;
        ++n;
      }
      if (is_ws(cur())) ++p_;
      if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = 0xFFFD;
      append_utf8(out, v);
      return;
    }
    // Any other code point stands for itself; copy a whole UTF-8 sequence.
    const std::size_t len = decode_utf8_at(s_, p_).length;
    out.append(s_, p_, len);
    p_ += len;
  }

  std::string consume_name() {
    std::string out;
    for (;;) {
      int c = cur();
      if (c >= 0 && is_name(c)) {
        out += static_cast<char>(c);
        ++p_;
      } else if (valid_escape(c, at(p_ + 1))) {
        ++p_;
        consume_escape(out);
      } else {
        return out;
      }
    }
  }

  Token numeric(std::size_t start) {
    Token t;
    std::size_t b = p_;
    if (cur() == '+' || cur() == '-') {
      t.has_sign = true;
      ++p_;
    }
    t.integer = true;
    while (is_digit(cur())) ++p_;
    if (cur() == '.' && is_digit(at(p_ + 1))) {
      t.integer = false;
      p_ += 1;
      while (is_digit(cur())) ++p_;
    }
    if ((cur() == 'e' || cur() == 'E') &&
        (is_digit(at(p_ + 1)) || ((at(p_ + 1) == '+' || at(p_ + 1) == '-') && is_digit(at(p_ + 2))))) {
      t.integer = false;
      p_ += 2;
      while (is_digit(cur())) ++p_;
    }
    t.number = std::strtod(std::string(s_, b, p_ - b).c_str(), nullptr);
    if (starts_ident(p_)) {
      t.type = Tok::Dimension;
      t.value = consume_name();
    } else if (cur() == '%') {
      ++p_;
      t.type = Tok::Percentage;
    } else {
      t.type = Tok::Number;
    }
    t.start = start;
    t.end = p_;
    return t;
  }

  Token ident_like(std::size_t start) {
    Token t;
    t.value = consume_name();
    if (cur() == '(') {
      ++p_;
      t.type = Tok::Function;
    } else {
      t.type = Tok::Ident;
    }
    t.start = start;
    t.end = p_;
    return t;
  }

  Token string_token(std::size_t start, int quote) {
    Token t;
    t.type = Tok::String;
    ++p_;
    for (;;) {
      int c = cur();
      if (c < 0 || c == quote) {
        if (c == quote) ++p_;
        break;
      }
      if (c == '\n') {
        t.type = Tok::BadString;
        break;
      }
      if (c == '\\') {
        int n = at(p_ + 1);
        if (n < 0) {
          ++p_;
        } else if (n == '\n') {
          p_ += 2;
        } else {
          ++p_;
          consume_escape(t.value);
        }
        continue;
      }
      t.value += static_cast<char>(c);
      ++p_;
    }
    t.start = start;
    t.end = p_;
    return t;
  }

  Token simple(Tok type, std::size_t start, std::size_t len) {
    Token t;
    t.type = type;
    t.value.assign(s_, start, len);
    p_ = start + len;
    t.start = start;
    t.end = p_;
    return t;
  }

  Token next() {
    // Comments vanish.
    while (cur() == '/' && at(p_ + 1) == '*') {
      std::size_t close = s_.find("*/", p_ + 2);
      p_ = close == std::string::npos ? s_.size() : close + 2;
    }
    std::size_t start = p_;
    int c = cur();
    if (c < 0) return simple(Tok::End, start, 0);
    if (is_ws(c)) {
      while (is_ws(cur())) ++p_;
      Token t;
      t.type = Tok::Whitespace;
      t.start = start;
      t.end = p_;
      return t;
    }
    switch (c) {
      case '"':
      case '\'':
        return string_token(start, c);
      case '#':
        if ((at(p_ + 1) >= 0 && is_name(at(p_ + 1))) || valid_escape(at(p_ + 1), at(p_ + 2))) {
          Token t;
          t.type = Tok::Hash;
          t.hash_id = starts_ident(p_ + 1);
          ++p_;
          t.value = consume_name();
          t.start = start;
          t.end = p_;
          return t;
        }
        return simple(Tok::Delim, start, 1);
      case '(':
        return simple(Tok::LParen, start, 1);
      case ')':
        return simple(Tok::RParen, start, 1);
      case '[':
        return simple(Tok::LBracket, start, 1);
      case ']':
        return simple(Tok::RBracket, start, 1);
      case '{':
        return simple(Tok::LBrace, start, 1);
      case '}':
        return simple(Tok::RBrace, start, 1);
      case ',':
        return simple(Tok::Comma, start, 1);
      case ':':
        return simple(Tok::Colon, start, 1);
      case ';':
        return simple(Tok::Semicolon, start, 1);
      case '+':
      case '.':
        if (starts_number(p_)) return numeric(start);
        return simple(Tok::Delim, start, 1);
      case '-':
        if (starts_number(p_)) return numeric(start);
        if (at(p_ + 1) == '-' && at(p_ + 2) == '>') return simple(Tok::Cdc, start, 3);
        if (starts_ident(p_)) return ident_like(start);
        return simple(Tok::Delim, start, 1);
      case '<':
        if (s_.compare(p_, 4, "<!--") == 0) return simple(Tok::Cdo, start, 4);
        return simple(Tok::Delim, start, 1);
      case '@':
        if (starts_ident(p_ + 1)) {
          ++p_;
          Token t;
          t.type = Tok::AtKeyword;
          t.value = consume_name();
          t.start = start;
          t.end = p_;
          return t;
        }
        return simple(Tok::Delim, start, 1);
      case '\\':
        if (valid_escape(c, at(p_ + 1))) return ident_like(start);
        return simple(Tok::Delim, start, 1);
      default:
        break;
    }
    if (is_digit(c)) return numeric(start);
    if (is_name_start(c)) return ident_like(start);
    return simple(Tok::Delim, start, decode_utf8_at(s_, start).length);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Compiled form
// ---------------------------------------------------------------------------

enum class SimpleKind : std::uint8_t { Type, Id, Class, AttrExists, AttrMatch, Pseudo, Not, Is, Has, Nth, Lang, Dir, Anchor, Never };
enum class PseudoKind : std::uint8_t {
  Root,
  Empty,
  FirstChild,
  LastChild,
  OnlyChild,
  FirstOfType,
  LastOfType,
  OnlyOfType,
  Link,
  Scope,
  Enabled,
  Disabled,
  Checked,
  Required,
  Optional,
  ReadOnly,
  ReadWrite,
  PlaceholderShown,
  Defined,
  Default,
  Valid,
  Invalid,
  Indeterminate,
  InRange,
  OutOfRange,
};
enum class AttrOp : std::uint8_t { Equals, Includes, DashMatch, Prefix, Suffix, Substring };
enum class CaseMode : std::uint8_t { Default, Insensitive, Sensitive };
enum class Combinator : std::uint8_t { Descendant, Child, NextSibling, SubsequentSibling };

struct Complex;

struct Simple {
  SimpleKind kind = SimpleKind::Never;
  PseudoKind pseudo = PseudoKind::Root;
  AttrOp op = AttrOp::Equals;
  CaseMode case_mode = CaseMode::Default;
  bool last = false;     // nth-last-*
  bool of_type = false;  // nth-*-of-type
  // Type, attribute: the name as written and lower-cased (HTML elements
  // compare the lower-cased one). Id, class, lang: the value.
  std::string name;
  std::string lower_name;
  std::string value;
  // The attribute value compares case-insensitively on HTML elements by
  // default (HTML's list of legacy attributes).
  bool legacy_ci = false;
  std::int64_t a = 0, b = 0;
  std::vector<Complex> list;  // :not, :is, :where, :has, nth "of S"
  // For simples with a list: their index in SelectorList::nested.
  std::uint32_t slot = kNoNode;

  Simple() = default;
  Simple(const Simple&) = default;
  Simple(Simple&&) noexcept = default;
  Simple& operator=(const Simple&) = default;
  Simple& operator=(Simple&&) noexcept = default;
  // Nested lists are torn down one level at a time (see release_nested),
  // so dropping a deeply nested selector takes no frame per level.
  ~Simple();
};

struct Compound {
  std::vector<Simple> simples;
};

struct Complex {
  // compounds[i] and compounds[i + 1] are joined by combinators[i]. A
  // relative selector (inside :has) starts with an Anchor compound.
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
};

struct NestedSimple {
  const Simple* simple;
  std::uint32_t level;  // 1 for a list directly in the top-level selector
};

struct SelectorList {
  std::vector<Complex> items;
  // Every simple that holds a list, deepest level first.
  std::vector<NestedSimple> nested;
  std::uint32_t depth = 0;
};

namespace {

// Lists handed over by destructors of simples, destroyed by the outermost
// one in a loop: each level's destructor only queues the next level. A
// thread's queue is found through a pthread key: a thread_local vector would
// register its destructor at its first use, with an allocation whose failure
// ends the process.
struct Teardown {
  std::vector<std::vector<Complex>> doomed;
  bool running = false;
};

pthread_key_t g_teardown_key;
const bool g_have_teardown_key =
    pthread_key_create(&g_teardown_key, [](void* t) { delete static_cast<Teardown*>(t); }) == 0;

Teardown* teardown() {
  return g_have_teardown_key ? static_cast<Teardown*>(pthread_getspecific(g_teardown_key)) : nullptr;
}

// Room in this thread's queue for `lists` nested lists at once. Throws
// std::bad_alloc when there is not.
void reserve_teardown(std::size_t lists) {
  if (lists == 0 || !g_have_teardown_key) return;
  Teardown* t = teardown();
  if (t == nullptr) {
    auto made = std::make_unique<Teardown>();
    if (pthread_setspecific(g_teardown_key, made.get()) != 0) throw std::bad_alloc();
    t = made.release();
  }
  if (t->doomed.capacity() < lists) t->doomed.reserve(lists);
}

// This thread's queue with room for one more list; null when there is no
// room to be had.
Teardown* teardown_with_room() noexcept {
  try {
    Teardown* t = teardown();
    if (t == nullptr) {
      reserve_teardown(8);
      t = teardown();
    } else if (t->doomed.size() == t->doomed.capacity()) {
      t->doomed.reserve(2 * t->doomed.size() + 8);
    }
    return t;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void release_nested(std::vector<Complex>&& l) {
  // Selector::compile makes room for every list it makes. A list that finds
  // none (one of a copy, or compiled on another thread) and cannot get it
  // goes at once, a frame per level: a destructor that threw would end the
  // process.
  Teardown* t = teardown_with_room();
  if (t == nullptr) {
    std::vector<Complex> now = std::move(l);
    return;
  }
  t->doomed.push_back(std::move(l));
  if (t->running) return;
  t->running = true;
  while (!t->doomed.empty()) {
    std::vector<Complex> next = std::move(t->doomed.back());
    t->doomed.pop_back();
    next.clear();  // may queue more
  }
  t->running = false;
}

}  // namespace

Simple::~Simple() {
  if (!list.empty()) release_nested(std::move(list));
}

namespace {

// HTML: attribute selectors on HTML elements compare these attributes'
// values ASCII-case-insensitively.
constexpr std::array<std::string_view, 46> kLegacyCaseInsensitive = {
    "accept",   "accept-charset", "align",    "alink",     "axis",     "bgcolor", "charset",  "checked",
    "clear",    "codetype",       "color",    "compact",   "declare",  "defer",   "dir",      "direction",
    "disabled", "enctype",        "face",     "frame",     "hreflang", "http-equiv", "lang",  "language",
    "link",     "media",          "method",   "multiple",  "nohref",   "noresize", "noshade", "nowrap",
    "readonly", "rel",            "rev",      "rules",     "scope",    "scrolling", "selected", "shape",
    "target",   "text",           "type",     "valign",    "valuetype", "vlink"};

bool legacy_case_insensitive(std::string_view lower_name) {
  return std::find(kLegacyCaseInsensitive.begin(), kLegacyCaseInsensitive.end(), lower_name) !=
         kLegacyCaseInsensitive.end();
}

// Pseudo-classes that depend on user interaction or time never match a
// static document, but they are valid selectors.
constexpr std::array<std::string_view, 19> kDynamicPseudo = {
    "hover",  "active",      "focus",  "focus-within", "focus-visible", "visited",  "target",
    "target-within", "current", "past", "future",     "playing",       "paused",   "fullscreen",
    "modal",  "popover-open", "autofill", "user-invalid", "user-valid"};

constexpr std::array<std::string_view, 13> kPseudoElements = {
    "before", "after", "first-line", "first-letter", "selection", "placeholder", "marker",
    "backdrop", "file-selector-button", "cue", "grammar-error", "spelling-error", "target-text"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct ParseError {
  std::string message;
};

// The tokens of a selector with, for each '(' or function token, the index
// of its ')' (or npos when it has none), so that a function's arguments are
// parsed where they lie: copying them for each level made nested selectors
// cost quadratic time.
struct TokenText {
  std::vector<Token> tokens;  // ends with an End token
  std::vector<std::size_t> close;

  explicit TokenText(std::vector<Token> toks) : tokens(std::move(toks)) {
    if (tokens.empty() || tokens.back().type != Tok::End) {
      Token end;
      end.type = Tok::End;
      tokens.push_back(end);
    }
    close.assign(tokens.size(), std::string::npos);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      Tok k = tokens[i].type;
      if (k == Tok::LParen || k == Tok::Function) {
        open.push_back(i);
      } else if (k == Tok::RParen && !open.empty()) {
        close[open.back()] = i;
        open.pop_back();
      }
    }
  }
};

// A selector's argument list parsed ahead of the list that holds it.
struct ParsedRange {
  bool ok = false;
  std::vector<Complex> list;
  std::string error;
};
using ParsedRanges = std::unordered_map<std::size_t, ParsedRange>;

class Parser {
 public:
  // Parses tokens [begin, end) of `text`; the token at `end` reads as the end
  // of input.
  Parser(const TokenText& text, std::size_t begin, std::size_t end)
      : text_(text), begin_(begin), p_(begin), end_(std::min(end, text.tokens.size() - 1)) {
    end_token_.type = Tok::End;
    end_token_.start = text.tokens[end_].start;
  }

  // A selector list; `relative` for :has arguments, `forgiving` drops
  // invalid items (:is, :where).
  std::optional<std::vector<Complex>> list(bool relative, bool forgiving) {
    std::vector<Complex> out;
    for (;;) {
      std::size_t item_start = p_;
      std::optional<Complex> c = complex(relative);
      if (c) {
        skip_ws();
        if (peek().type != Tok::Comma && peek().type != Tok::End) {
          c.reset();
          if (error_.empty()) error_ = unexpected(peek());
        }
      }
      if (c) {
        out.push_back(std::move(*c));
      } else if (forgiving) {
        error_.clear();
        p_ = item_start;
        skip_to_comma();
      } else {
        return std::nullopt;
      }
      if (peek().type == Tok::Comma) {
        ++p_;
        if (!forgiving) {
          skip_ws();
          if (peek().type == Tok::End) {
            error_ = "expected a selector after `,`";
            return std::nullopt;
          }
        }
        continue;
      }
      return out;
    }
  }

  const std::string& error() const { return error_; }

  // Argument lists already parsed, by their first token: taken instead of
  // parsing them here.
  void use_parsed(ParsedRanges* parsed) { parsed_ = parsed; }

  [[gnu::noinline]] static bool selector_function(std::string_view raw, SimpleKind& kind, bool& relative,
                                                  bool& forgiving) {
    std::string name = text::ascii_lower(raw);
    if (name == "not" || name == "is" || name == "matches" || name == "where" || name == "-webkit-any") {
      forgiving = name == "is" || name == "where" || name == "matches";
      kind = name == "not" ? SimpleKind::Not : SimpleKind::Is;
      return true;
    }
    if (name == "has") {
      kind = SimpleKind::Has;
      relative = true;
      return true;
    }
    return false;
  }

  // The "of" of `:nth-child(An+B of S)` among the arguments [begin, end), or
  // `end`. An+B holds no parentheses, so the "of" is never inside a nested
  // group.
  static std::size_t nth_of(const TokenText& text, std::size_t begin, std::size_t end) {
    const std::vector<Token>& a = text.tokens;
    for (std::size_t i = begin; i < end; ++i) {
      if (a[i].type == Tok::Ident && text::ascii_iequals(a[i].value, "of")) return i;
      if ((a[i].type == Tok::LParen || a[i].type == Tok::Function) && text.close[i] < end) i = text.close[i];
    }
    return end;
  }

 private:
  const TokenText& text_;
  ParsedRanges* parsed_ = nullptr;
  std::size_t begin_;
  std::size_t p_;
  std::size_t end_;
  Token end_token_;
  std::string error_;

  const Token& peek(std::size_t ahead = 0) const {
    return p_ + ahead < end_ ? text_.tokens[p_ + ahead] : end_token_;
  }
  bool is_delim(const Token& t, char c) const { return t.type == Tok::Delim && t.value.size() == 1 && t.value[0] == c; }
  bool skip_ws() {
    bool any = false;
    while (peek().type == Tok::Whitespace) {
      ++p_;
      any = true;
    }
    return any;
  }
  void skip_to_comma() {
    int depth = 0;
    while (peek().type != Tok::End) {
      Tok k = peek().type;
      if (depth == 0 && k == Tok::Comma) return;
      if ((k == Tok::LParen || k == Tok::Function) && text_.close[p_] < end_) {
        p_ = text_.close[p_] + 1;  // a closed group holds no comma of this list
        continue;
      }
      if (k == Tok::LParen || k == Tok::LBracket || k == Tok::LBrace || k == Tok::Function) ++depth;
      if ((k == Tok::RParen || k == Tok::RBracket || k == Tok::RBrace) && depth > 0) --depth;
      ++p_;
    }
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::End:
        return "end of input";
      case Tok::Whitespace:
        return "white space";
      case Tok::String:
      case Tok::BadString:
        return "a string";
      default:
        return "`" + (t.type == Tok::Function ? t.value + "(" : t.value) + "`";
    }
  }
  [[gnu::noinline]] std::string unexpected(const Token& t) const {
    if (t.type == Tok::End) return "unexpected end of input";
    return fmt::format("unexpected {} at offset {}", describe(t), t.start);
  }
  bool fail_with(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // Formatting needs a wide buffer: out of line, so the frames that the
  // recursion repeats stay narrow.
  template <class... A>
  [[gnu::noinline]] bool fail_format(fmt::format_string<A...> f, A&&... args) {
    return fail_with(fmt::format(f, std::forward<A>(args)...));
  }

  std::optional<Combinator> combinator_here() {
    const Token& t = peek();
    if (is_delim(t, '>')) return Combinator::Child;
    if (is_delim(t, '+')) return Combinator::NextSibling;
    if (is_delim(t, '~')) return Combinator::SubsequentSibling;
    return std::nullopt;
  }

  std::optional<Complex> complex(bool relative) {
    Complex c;
    skip_ws();
    if (relative) {
      Compound anchor;
      Simple s;
      s.kind = SimpleKind::Anchor;
      anchor.simples.push_back(std::move(s));
      c.compounds.push_back(std::move(anchor));
      auto comb = combinator_here();
      if (comb) {
        ++p_;
        skip_ws();
      }
      c.combinators.push_back(comb.value_or(Combinator::Descendant));
    }
    bool pseudo_element = false;
    for (;;) {
      Compound comp;
      if (!compound(comp, pseudo_element)) return std::nullopt;
      c.compounds.push_back(std::move(comp));
      bool ws = skip_ws();
      const Token& t = peek();
      if (t.type == Tok::End || t.type == Tok::Comma || t.type == Tok::RParen) return c;
      auto comb = combinator_here();
      if (comb) {
        ++p_;
        skip_ws();
      } else if (ws) {
        comb = Combinator::Descendant;
      } else {
        fail_with(unexpected(t));
        return std::nullopt;
      }
      if (pseudo_element) {
        fail_with("a pseudo-element must end the selector");
        return std::nullopt;
      }
      c.combinators.push_back(*comb);
    }
  }

  // Reads an optional namespace prefix before a type or attribute name.
  // Returns false on error; sets `any_ns`/`no_ns`.
  bool namespace_prefix(bool& any_ns, bool& no_ns) {
    any_ns = no_ns = false;
    const Token& t0 = peek();
    const Token& t1 = peek(1);
    const Token& t2 = peek(2);
    auto name_follows = [&](const Token& t) { return t.type == Tok::Ident || is_delim(t, '*'); };
    if (is_delim(t0, '|') && name_follows(t1)) {
      no_ns = true;
      ++p_;
      return true;
    }
    if ((t0.type == Tok::Ident || is_delim(t0, '*')) && is_delim(t1, '|') && name_follows(t2)) {
      if (is_delim(t0, '*')) {
        any_ns = true;
        p_ += 2;
        return true;
      }
      return fail_format("undeclared namespace prefix `{}`", t0.value);
    }
    return true;
  }

  bool compound(Compound& comp, bool& pseudo_element) {
    std::size_t start = p_;
    bool any_ns = false, no_ns = false;
    if (!namespace_prefix(any_ns, no_ns)) return false;
    const Token& t = peek();
    if (t.type == Tok::Ident) {
      // Built in place: a Simple on the stack would widen this frame, which
      // the recursion repeats.
      Simple& s = comp.simples.emplace_back();
      s.kind = no_ns ? SimpleKind::Never : SimpleKind::Type;
      s.name = t.value;
      s.lower_name = text::ascii_lower(t.value);
      ++p_;
    } else if (is_delim(t, '*')) {
      if (no_ns) comp.simples.emplace_back().kind = SimpleKind::Never;
      ++p_;
    } else if (no_ns || any_ns) {
      return fail_with(unexpected(t));
    }
    for (;;) {
      const Token& k = peek();
      if (pseudo_element && k.type != Tok::Colon) break;
      if (k.type == Tok::Hash) {
        if (!k.hash_id) return fail_format("`#{}` is not a valid id selector", k.value);
        Simple& s = comp.simples.emplace_back();
        s.kind = SimpleKind::Id;
        s.value = k.value;
        ++p_;
      } else if (is_delim(k, '.')) {
        const Token& n = peek(1);
        if (n.type != Tok::Ident) return fail_format("expected a class name after `.` at offset {}", k.start);
        Simple& s = comp.simples.emplace_back();
        s.kind = SimpleKind::Class;
        s.value = n.value;
        p_ += 2;
      } else if (k.type == Tok::LBracket) {
        ++p_;
        if (!attribute(comp)) return false;
      } else if (k.type == Tok::Colon) {
        if (!pseudo(comp, pseudo_element)) return false;
      } else {
        break;
      }
    }
    if (p_ == start) {
      const Token& k = peek();
      return fail_with(k.type == Tok::End && start == begin_ ? std::string("empty selector") : unexpected(k));
    }
    return true;
  }

  [[gnu::noinline]] bool attribute(Compound& comp) {
    skip_ws();
    bool any_ns = false, no_ns = false;
    if (!namespace_prefix(any_ns, no_ns)) return false;
    const Token& nt = peek();
    if (nt.type != Tok::Ident) return fail_format("expected an attribute name, found {}", describe(nt));
    Simple s;
    s.kind = SimpleKind::AttrExists;
    s.name = nt.value;
    s.lower_name = text::ascii_lower(nt.value);
    s.legacy_ci = legacy_case_insensitive(s.lower_name);
    ++p_;
    skip_ws();
    const Token& op = peek();
    if (op.type == Tok::RBracket) {
      ++p_;
      comp.simples.push_back(std::move(s));
      return true;
    }
    if (op.type != Tok::Delim) return fail_with("unterminated attribute selector");
    if (is_delim(op, '=')) {
      s.op = AttrOp::Equals;
      ++p_;
    } else if (is_delim(peek(1), '=')) {
      switch (op.value[0]) {
        case '~': s.op = AttrOp::Includes; break;
        case '|': s.op = AttrOp::DashMatch; break;
        case '^': s.op = AttrOp::Prefix; break;
        case '$': s.op = AttrOp::Suffix; break;
        case '*': s.op = AttrOp::Substring; break;
        default: return fail_format("unknown attribute operator `{}=`", op.value);
      }
      p_ += 2;
    } else {
      return fail_format("unknown attribute operator `{}`", op.value);
    }
    skip_ws();
    const Token& v = peek();
    if (v.type != Tok::Ident && v.type != Tok::String)
      return fail_format("expected an attribute value, found {}", describe(v));
    s.kind = SimpleKind::AttrMatch;
    s.value = v.value;
    ++p_;
    skip_ws();
    const Token& flag = peek();
    if (flag.type == Tok::Ident) {
      if (text::ascii_iequals(flag.value, "i")) s.case_mode = CaseMode::Insensitive;
      else if (text::ascii_iequals(flag.value, "s")) s.case_mode = CaseMode::Sensitive;
      else return fail_format("unknown attribute flag `{}`", flag.value);
      ++p_;
      skip_ws();
    }
    if (peek().type != Tok::RBracket) return fail_with("unterminated attribute selector");
    ++p_;
    comp.simples.push_back(std::move(s));
    return true;
  }

  // The token range of the arguments of the function token just passed, up
  // to its ')', which is consumed.
  struct Range {
    std::size_t begin, end;
  };
  std::optional<Range> arguments() {
    std::size_t fn = p_ - 1;
    std::size_t close = text_.close[fn];
    if (close >= end_) {
      fail_with("missing `)`");
      return std::nullopt;
    }
    p_ = close + 1;
    return Range{fn + 1, close};
  }

  // The arguments are parsed by this same parser, narrowed to their range
  // and then restored: each level of nesting costs stack, and a parser of its
  // own per level would cost more.
  bool sub_list(Range r, bool relative, bool forgiving, std::vector<Complex>& out) {
    if (parsed_ != nullptr) {
      auto it = parsed_->find(r.begin);
      if (it != parsed_->end()) {
        ParsedRange done = std::move(it->second);
        parsed_->erase(it);
        if (!done.ok) return fail_with(std::move(done.error));
        out = std::move(done.list);
        return true;
      }
    }
    const std::size_t begin = begin_, at = p_, end = end_, end_start = end_token_.start;
    begin_ = p_ = r.begin;
    end_ = r.end;
    end_token_.start = text_.tokens[r.end].start;
    std::optional<std::vector<Complex>> l = list(relative, forgiving);
    begin_ = begin;
    p_ = at;
    end_ = end;
    end_token_.start = end_start;
    if (!l) return false;
    out = std::move(*l);
    return true;
  }

  // :not(), :is(), :where() and :has(): the way nesting recurses, so it
  // keeps a narrow frame; every other pseudo-class goes out of line.
  bool pseudo(Compound& comp, bool& pseudo_element) {
    const Token& k = peek(1);
    SimpleKind kind = SimpleKind::Never;
    bool relative = false, forgiving = false;
    if (k.type == Tok::Function && !pseudo_element && selector_function(k.value, kind, relative, forgiving)) {
      p_ += 2;
      std::optional<Range> args = arguments();
      if (!args) return false;
      comp.simples.emplace_back().kind = kind;
      if (!sub_list(*args, relative, forgiving, comp.simples.back().list)) return false;
      if (kind == SimpleKind::Has && comp.simples.back().list.empty()) return fail_with(":has() needs a selector");
      return true;
    }
    // The "of S" of :nth-child() is parsed here too, after the wide frame of
    // the rest has gone.
    std::optional<Range> of_list;
    if (!other_pseudo(comp, pseudo_element, of_list)) return false;
    return !of_list || sub_list(*of_list, false, false, comp.simples.back().list);
  }

  [[gnu::noinline]] bool other_pseudo(Compound& comp, bool& pseudo_element, std::optional<Range>& of_list) {
    ++p_;  // ':'
    bool element = false;
    if (peek().type == Tok::Colon) {
      element = true;
      ++p_;
    }
    const Token& k = peek();
    if (k.type != Tok::Ident && k.type != Tok::Function)
      return fail_format("expected a pseudo-class name, found {}", describe(k));
    std::string name = text::ascii_lower(k.value);
    Simple s;
    if (element || (k.type == Tok::Ident && (name == "before" || name == "after" || name == "first-line" ||
                                               name == "first-letter"))) {
      if (k.type != Tok::Ident || !in(kPseudoElements, name))
        return fail_format("unknown pseudo-element `::{}`", k.value);
      ++p_;
      // Pseudo-elements are not elements: a selector ending in one finds
      // nothing.
      s.kind = SimpleKind::Never;
      comp.simples.push_back(std::move(s));
      pseudo_element = true;
      return true;
    }
    if (pseudo_element) return fail_with("a pseudo-element must end the selector");
    if (k.type == Tok::Ident) {
      ++p_;
      static const std::array<std::pair<std::string_view, PseudoKind>, 28> kSimple = {{
          {"default", PseudoKind::Default},
          {"valid", PseudoKind::Valid},
          {"invalid", PseudoKind::Invalid},
          {"indeterminate", PseudoKind::Indeterminate},
          {"in-range", PseudoKind::InRange},
          {"out-of-range", PseudoKind::OutOfRange},
          {"root", PseudoKind::Root},
          {"empty", PseudoKind::Empty},
          {"first-child", PseudoKind::FirstChild},
          {"last-child", PseudoKind::LastChild},
          {"only-child", PseudoKind::OnlyChild},
          {"first-of-type", PseudoKind::FirstOfType},
          {"last-of-type", PseudoKind::LastOfType},
          {"only-of-type", PseudoKind::OnlyOfType},
          {"link", PseudoKind::Link},
          {"any-link", PseudoKind::Link},
          {"scope", PseudoKind::Scope},
          {"enabled", PseudoKind::Enabled},
          {"disabled", PseudoKind::Disabled},
          {"checked", PseudoKind::Checked},
          {"required", PseudoKind::Required},
          {"optional", PseudoKind::Optional},
          {"read-only", PseudoKind::ReadOnly},
          {"read-write", PseudoKind::ReadWrite},
          {"placeholder-shown", PseudoKind::PlaceholderShown},
          {"defined", PseudoKind::Defined},
          {"-webkit-any-link", PseudoKind::Link},
          {"-moz-any-link", PseudoKind::Link},
      }};
      for (auto [n, kind] : kSimple) {
        if (n == name) {
          s.kind = SimpleKind::Pseudo;
          s.pseudo = kind;
          comp.simples.push_back(std::move(s));
          return true;
        }
      }
      if (in(kDynamicPseudo, name)) {
        s.kind = SimpleKind::Never;
        comp.simples.push_back(std::move(s));
        return true;
      }
      return fail_format("unknown pseudo-class `:{}`", k.value);
    }
    // Functional pseudo-classes.
    std::size_t fn_start = k.start;
    ++p_;
    auto args = arguments();
    if (!args) return false;
    if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
               name == "nth-last-of-type") {
      s.kind = SimpleKind::Nth;
      s.last = name.find("last") != std::string::npos;
      s.of_type = name.ends_with("of-type");
      const std::vector<Token>& a = text_.tokens;
      // Split off "of S" (only the child forms take it).
      std::size_t of = nth_of(text_, args->begin, args->end);
      std::vector<Token> anb(a.begin() + static_cast<std::ptrdiff_t>(args->begin),
                             a.begin() + static_cast<std::ptrdiff_t>(of));
      if (!parse_anb(anb, s.a, s.b)) return fail_format("invalid argument of `:{}()` at offset {}", name, fn_start);
      if (of < args->end) {
        if (s.of_type) return fail_format("`:{}()` does not take `of`", name);
        of_list = Range{of + 1, args->end};
      }
    } else if (name == "lang") {
      s.kind = SimpleKind::Lang;
      std::vector<std::string> langs;
      bool expect = true;
      for (std::size_t i = args->begin; i < args->end; ++i) {
        const Token& tk = text_.tokens[i];
        if (tk.type == Tok::Whitespace || tk.type == Tok::End) continue;
        if (expect && (tk.type == Tok::Ident || tk.type == Tok::String)) {
          langs.push_back(text::ascii_lower(tk.value));
          expect = false;
        } else if (!expect && tk.type == Tok::Comma) {
          expect = true;
        } else {
          return fail_with("invalid argument of `:lang()`");
        }
      }
      if (langs.empty() || expect) return fail_with("invalid argument of `:lang()`");
      // Several ranges match like :is() of one :lang() each.
      if (langs.size() == 1) {
        s.value = langs[0];
      } else {
        s.kind = SimpleKind::Is;
        for (auto& l : langs) {
          Simple one;
          one.kind = SimpleKind::Lang;
          one.value = l;
          Complex c;
          c.compounds.push_back(Compound{{std::move(one)}});
          s.list.push_back(std::move(c));
        }
      }
    } else if (name == "dir") {
      // One keyword; one that is neither ltr nor rtl is valid and matches
      // nothing.
      s.kind = SimpleKind::Dir;
      std::size_t words = 0;
      for (std::size_t i = args->begin; i < args->end; ++i) {
        const Token& tk = text_.tokens[i];
        if (tk.type == Tok::Whitespace) continue;
        if (tk.type != Tok::Ident || ++words > 1) return fail_with("invalid argument of `:dir()`");
        s.value = text::ascii_lower(tk.value);
      }
      if (words == 0) return fail_with("invalid argument of `:dir()`");
    } else {
      return fail_format("unknown pseudo-class `:{}()`", k.value);
    }
    comp.simples.push_back(std::move(s));
    return true;
  }

  // The An+B microsyntax over tokens (CSS Syntax Level 3, 6.2).
  static bool parse_anb(std::vector<Token> toks, std::int64_t& a, std::int64_t& b) {
    std::erase_if(toks, [](const Token& t) { return t.type == Tok::End; });
    while (!toks.empty() && toks.front().type == Tok::Whitespace) toks.erase(toks.begin());
    while (!toks.empty() && toks.back().type == Tok::Whitespace) toks.pop_back();
    if (toks.empty()) return false;
    std::size_t i = 0;
    auto is_int = [](const Token& t) { return t.type == Tok::Number && t.integer; };
    auto signless = [&](const Token& t) { return is_int(t) && !t.has_sign; };
    auto to_i = [](double d) {
      // Positions never come near these bounds; clamping keeps the cast defined.
      constexpr double kBound = 1e12;
      return static_cast<std::int64_t>(std::clamp(d, -kBound, kBound));
    };
    auto at_end = [&] { return i >= toks.size(); };
    auto skip = [&] {
      while (!at_end() && toks[i].type == Tok::Whitespace) ++i;
    };
    // After "An": nothing, a signed integer, or a sign then a signless integer.
    auto rest_b = [&]() -> bool {
      skip();
      if (at_end()) {
        b = 0;
        return true;
      }
      const Token& t = toks[i];
      if (is_int(t) && t.has_sign) {
        b = to_i(t.number);
        ++i;
        return at_end();
      }
      if (t.type == Tok::Delim && (t.value == "+" || t.value == "-")) {
        bool neg = t.value == "-";
        ++i;
        skip();
        if (at_end() || !signless(toks[i])) return false;
        b = to_i(toks[i].number) * (neg ? -1 : 1);
        ++i;
        return at_end();
      }
      return false;
    };
    auto dash_digits = [](std::string_view s, std::int64_t& out) {
      // "-123" after the n.
      if (s.size() < 2 || s[0] != '-') return false;
      std::int64_t v = 0;
      for (char c : s.substr(1)) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
        if (v > (std::int64_t{1} << 40)) return false;
      }
      out = -v;
      return true;
    };
    // Forms of an identifier "n...", with A already known.
    auto n_ident = [&](std::string_view unit, std::int64_t av) -> bool {
      std::string u = text::ascii_lower(unit);
      if (u.empty() || u[0] != 'n') return false;
      a = av;
      std::string_view tail = std::string_view(u).substr(1);
      if (tail.empty()) return rest_b();
      if (tail == "-") {
        skip();
        if (at_end() || !signless(toks[i])) return false;
        b = -to_i(toks[i].number);
        ++i;
        return at_end();
      }
      std::int64_t v;
      if (!dash_digits(tail, v)) return false;
      b = v;
      return at_end();
    };
    const Token& t = toks[0];
    i = 1;
    if (t.type == Tok::Ident) {
      std::string v = text::ascii_lower(t.value);
      if (v == "odd" && toks.size() == 1) {
        a = 2;
        b = 1;
        return true;
      }
      if (v == "even" && toks.size() == 1) {
        a = 2;
        b = 0;
        return true;
      }
      if (!v.empty() && v[0] == '-') return n_ident(std::string_view(t.value).substr(1), -1);
      return n_ident(t.value, 1);
    }
    if (is_int(t)) {
      if (toks.size() != 1) return false;
      a = 0;
      b = to_i(t.number);
      return true;
    }
    if (t.type == Tok::Dimension && t.integer) return n_ident(t.value, to_i(t.number));
    if (t.type == Tok::Delim && t.value == "+" && toks.size() > 1 && toks[1].type == Tok::Ident) {
      if (!toks[1].value.empty() && toks[1].value[0] == '-') return false;
      i = 2;
      return n_ident(toks[1].value, 1);
    }
    return false;
  }
};

// ---------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------

bool eq_case(std::string_view a, std::string_view b, bool ci) { return ci ? text::ascii_iequals(a, b) : a == b; }

bool starts_case(std::string_view s, std::string_view p, bool ci) {
  return s.size() >= p.size() && eq_case(s.substr(0, p.size()), p, ci);
}

bool ends_case(std::string_view s, std::string_view p, bool ci) {
  return s.size() >= p.size() && eq_case(s.substr(s.size() - p.size()), p, ci);
}

bool contains_case(std::string_view s, std::string_view p, bool ci) {
  if (p.size() > s.size()) return false;
  for (std::size_t i = 0; i + p.size() <= s.size(); ++i)
    if (eq_case(s.substr(i, p.size()), p, ci)) return true;
  return false;
}

bool is_html_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool has_token(std::string_view list, std::string_view token, bool ci) {
  if (token.empty()) return false;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_html_ws(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_html_ws(list[j])) ++j;
    if (j > i && eq_case(list.substr(i, j - i), token, ci)) return true;
    i = j;
  }
  return false;
}

class Matcher {
 public:
  Matcher(const HtmlTree& t, std::uint32_t scope) : t_(t), scope_(scope == kNoNode ? t.root_element() : scope) {}

  bool list(const std::vector<Complex>& l, std::uint32_t e) {
    for (const Complex& c : l)
      if (complex(c, c.compounds.size() - 1, e)) return true;
    return false;
  }

  // Matching recurses once per level of nesting. In a selector nested deeper
  // than a few levels, the answers of the nested simples of every few levels
  // are worked out for every element first, deepest first: matching then
  // descends at most those few levels before it reads an answer, so the
  // stack holds a few levels whatever the depth.
  void prepare(const SelectorList& sl) {
    if (sl.depth <= kRecursiveLevels) return;
    answers_.assign(sl.nested.size(), {});
    for (std::size_t i = 0; i < sl.nested.size(); ++i) {
      // Every few levels are enough to bound the descent.
      const std::uint32_t level = sl.nested[i].level;
      if (level % kRecursiveLevels != 0) continue;
      // Answers two worked-out levels down are no longer read.
      for (std::size_t j = 0; j < i && sl.nested[j].level >= level + 2 * kRecursiveLevels; ++j) {
        answers_[j].clear();
        answers_[j].shrink_to_fit();
      }
      const Simple& s = *sl.nested[i].simple;
      std::vector<std::uint8_t> table(t_.size(), 0);
      for (std::uint32_t e = 1; e < t_.size(); ++e)
        if (t_.node(e).kind == NodeKind::Element) table[e] = evaluate(s, e) ? 2 : 1;
      answers_[i] = std::move(table);
    }
  }

 private:
  static constexpr std::uint32_t kRecursiveLevels = 8;
  // Per nested simple (by slot): 0 not known, 1 no, 2 yes; empty when not
  // worked out ahead.
  std::vector<std::vector<std::uint8_t>> answers_;

  const HtmlTree& t_;
  std::uint32_t scope_;
  std::uint32_t anchor_ = kNoNode;

  bool html(const Node& n) const { return n.ns == Namespace::Html; }

  bool html_element(std::uint32_t e, std::string_view name) const {
    return e != kNoNode && html(t_.node(e)) && t_.node(e).name == name;
  }

  // The select an option belongs to: its parent, or its optgroup's parent.
  std::uint32_t owning_select(std::uint32_t option) const {
    std::uint32_t p = t_.parent_element(option);
    if (html_element(p, "optgroup")) p = t_.parent_element(p);
    return html_element(p, "select") ? p : kNoNode;
  }

  // A select without `multiple` has at most one selected option: the last
  // that carries `selected`, whatever its size. When none does, one that
  // shows a single option at a time selects the first that is not disabled;
  // a list box selects nothing. With `multiple` the attribute alone decides.
  bool option_selected(std::uint32_t option) {
    std::uint32_t select = owning_select(option);
    if (select == kNoNode || t_.has_attribute(select, "multiple")) return t_.has_attribute(option, "selected");
    auto [it, fresh] = selected_options_.try_emplace(select, kNoNode);
    if (fresh) it->second = selected_option(select);
    return option == it->second;
  }
  std::uint32_t selected_option(std::uint32_t select) const {
    std::uint32_t last_selected = kNoNode, first_enabled = kNoNode;
    auto visit = [&](std::uint32_t o) {
      if (t_.has_attribute(o, "selected")) last_selected = o;
      if (first_enabled == kNoNode && !t_.has_attribute(o, "disabled")) {
        std::uint32_t p = t_.parent_element(o);
        if (!(html_element(p, "optgroup") && t_.has_attribute(p, "disabled"))) first_enabled = o;
      }
    };
    for (std::uint32_t c = t_.first_element_child(select); c != kNoNode; c = t_.next_element_sibling(c)) {
      if (html_element(c, "option")) visit(c);
      else if (html_element(c, "optgroup"))
        for (std::uint32_t o = t_.first_element_child(c); o != kNoNode; o = t_.next_element_sibling(o))
          if (html_element(o, "option")) visit(o);
    }
    if (last_selected != kNoNode) return last_selected;
    return shows_many_options(select) ? kNoNode : first_enabled;
  }
  // Whether `size`, read as a non-negative integer, is above 1.
  bool shows_many_options(std::uint32_t select) const {
    auto size = t_.attribute(select, "size");
    if (!size) return false;
    std::string_view v = *size;
    while (!v.empty() && is_html_ws(v.front())) v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 10; ++i) n = n * 10 + (v[i] - '0');
    return n > 1;
  }
  // Each select's one selected option, worked out on first use.
  std::unordered_map<std::uint32_t, std::uint32_t> selected_options_;

  // In an HTML document the browser matches attribute names of SVG and
  // MathML elements ASCII case-insensitively too: `[viewbox]` finds viewBox.
  std::optional<std::string_view> attr(std::uint32_t e, const Simple& s) const {
    const Node& n = t_.node(e);
    if (html(n)) return t_.attribute(e, s.lower_name);
    for (const Attribute& a : t_.attributes(n))
      if (text::ascii_iequals(a.name, s.name)) return a.value;
    return std::nullopt;
  }

  // A chain of combinators walked naively re-examines the same ancestors
  // (or earlier siblings) once per path: `p div div div div` over deep
  // nesting would cost depth^4 per element. So whether compound k or any
  // element before it along combinator k's axis matches is remembered per
  // (complex, k, element) and each walk stops at the first element already
  // answered: every chain costs O(elements x compounds) in all.
  //
  // Relative complexes (inside :has) depend on the :has anchor, so their
  // answers are kept apart and dropped whenever the anchor changes; the
  // others hold for the whole match.
  struct Reach {
    std::vector<std::uint8_t> dense;  // per element: 0 unknown, 1 no, 2 yes
    std::unordered_map<std::uint32_t, std::uint8_t> sparse;
    std::uint32_t epoch = 0;
  };
  std::unordered_map<const Complex*, std::vector<Reach>> reach_;
  std::uint32_t epoch_ = 0;  // one per :has anchor in effect
  std::uint32_t epochs_ = 0;
  std::vector<std::uint32_t> trail_;

  static bool anchored(const Complex& c) {
    return !c.compounds.empty() && !c.compounds[0].simples.empty() &&
           c.compounds[0].simples[0].kind == SimpleKind::Anchor;
  }

  // A walk in progress along one axis: whether compound k matches at x or
  // at an element further along (ancestors for Descendant, earlier
  // siblings for SubsequentSibling, later siblings forward). The elements
  // passed since `trail_base` share its answer.
  struct Walk {
    std::size_t k;
    std::uint32_t x;
    Combinator axis;
    std::size_t trail_base;
    std::vector<std::uint8_t>* dense;
    std::unordered_map<std::uint32_t, std::uint8_t>* sparse;
  };
  // Shared by nested matches: each uses the part above where it began.
  std::vector<Walk> walks_;

  std::uint32_t along(Combinator axis, std::uint32_t x, bool forward) const {
    if (forward) return t_.next_element_sibling(x);
    return axis == Combinator::Child || axis == Combinator::Descendant ? t_.parent_element(x)
                                                                       : t_.prev_element_sibling(x);
  }

  static std::uint8_t known(const Walk& w, std::uint32_t x) {
    if (w.dense != nullptr) return (*w.dense)[x];
    auto it = w.sparse->find(x);
    return it == w.sparse->end() ? 0 : it->second;
  }

  Walk start_walk(const Complex& c, std::size_t k, std::uint32_t x, Combinator axis, bool forward) {
    Walk w{k, x, axis, trail_.size(), nullptr, nullptr};
    if (forward) {
      auto& per = forward_[&c];
      if (per.empty()) per.resize(c.compounds.size());
      if (per[k].empty()) per[k].assign(t_.size(), 0);
      w.dense = &per[k];
      return w;
    }
    auto& per = reach_[&c];
    if (per.empty()) per.resize(c.compounds.size());
    Reach& r = per[k];
    if (anchored(c)) {
      if (r.epoch != epoch_) {
        r.sparse.clear();
        r.epoch = epoch_;
      }
      w.sparse = &r.sparse;
    } else {
      if (r.dense.empty()) r.dense.assign(t_.size(), 0);
      w.dense = &r.dense;
    }
    return w;
  }

  // Ends the innermost walk with `answer` (1 no, 2 yes), recorded for every
  // element it passed.
  bool finish_walk(std::uint8_t answer) {
    const Walk& w = walks_.back();
    for (std::size_t i = w.trail_base; i < trail_.size(); ++i) {
      if (w.dense != nullptr) {
        (*w.dense)[trail_[i]] = answer;
      } else {
        (*w.sparse)[trail_[i]] = answer;
      }
    }
    trail_.resize(w.trail_base);
    walks_.pop_back();
    return answer == 2;
  }

  // Whether compound k of `c` matches `e` with the compounds before it
  // matching along their combinators (or, `forward`, the compounds after it,
  // for relative selectors made only of sibling combinators). A chain of
  // any length takes no frame per compound: direct combinators are
  // followed in a loop and the walks of the others kept in walks_.
  bool chain(const Complex& c, std::size_t k, std::uint32_t e, bool forward) {
    const std::size_t base = walks_.size();
    const std::size_t n = c.compounds.size();
    bool result = false;
    for (;;) {
      // The compound at e, then along direct combinators.
      for (;;) {
        if (e == kNoNode || !compound(c.compounds[k], e)) {
          result = false;
          break;
        }
        if (forward ? k + 1 == n : k == 0) {
          result = true;
          break;
        }
        const Combinator comb = forward ? c.combinators[k] : c.combinators[k - 1];
        const std::size_t next_k = forward ? k + 1 : k - 1;
        const std::uint32_t next = along(comb, e, forward);
        k = next_k;
        e = next;
        if (comb == Combinator::Child || comb == Combinator::NextSibling || next == kNoNode) continue;
        Walk w = start_walk(c, next_k, next, comb, forward);
        if (std::uint8_t answer = known(w, next)) {
          result = answer == 2;
          break;
        }
        walks_.push_back(w);
        trail_.push_back(next);
      }
      // Hand the result to the walks waiting for it.
      for (;;) {
        if (walks_.size() == base) return result;
        if (result) {
          result = finish_walk(2);
          continue;
        }
        Walk& w = walks_.back();
        const std::uint32_t next = along(w.axis, w.x, forward);
        if (next == kNoNode) {
          result = finish_walk(1);
          continue;
        }
        if (std::uint8_t answer = known(w, next)) {
          result = finish_walk(answer);
          continue;
        }
        w.x = next;
        trail_.push_back(next);
        k = w.k;
        e = next;
        break;
      }
    }
  }

  bool complex(const Complex& c, std::size_t k, std::uint32_t e) { return chain(c, k, e, false); }

  bool compound(const Compound& c, std::uint32_t e) {
    for (const Simple& s : c.simples)
      if (!simple(s, e)) return false;
    return true;
  }

  bool same_type(const Node& a, const Node& b) const { return a.ns == b.ns && a.name == b.name; }

  // 1-based position of `e` among the siblings that count, from the start
  // or from the end.
  std::int64_t position(const Simple& s, std::uint32_t e) {
    const Node& n = t_.node(e);
    if (!s.of_type && s.list.empty()) {
      if (!s.last) return n.element_index;
      if (n.parent == kNoNode) return 1;
      return static_cast<std::int64_t>(t_.node(n.parent).element_count) - n.element_index + 1;
    }
    std::int64_t pos = 1;
    for (std::uint32_t x = s.last ? t_.next_element_sibling(e) : t_.prev_element_sibling(e); x != kNoNode;
         x = s.last ? t_.next_element_sibling(x) : t_.prev_element_sibling(x)) {
      if (s.of_type ? same_type(t_.node(x), n) : of_list(s.list, x)) ++pos;
    }
    return pos;
  }

  // Whether a sibling counts for `:nth-child(An+B of S)`, remembered per
  // (S, element): S is tested on every sibling of every candidate, and an
  // S that nests another "of" would otherwise redo that work at each level
  // (siblings^depth). S is never relative, so its answers hold for the
  // whole match.
  std::unordered_map<const std::vector<Complex>*, std::vector<std::uint8_t>> of_list_;
  bool of_list(const std::vector<Complex>& l, std::uint32_t e) {
    std::vector<std::uint8_t>& known = of_list_[&l];
    if (known.empty()) known.assign(t_.size(), 0);
    if (known[e] == 0) known[e] = list(l, e) ? 2 : 1;
    return known[e] == 2;
  }

  static bool anb(std::int64_t a, std::int64_t b, std::int64_t pos) {
    if (a == 0) return pos == b;
    std::int64_t d = pos - b;
    return d % a == 0 && d / a >= 0;
  }

  bool is_form_control(const Node& n) const {
    if (!html(n)) return false;
    static constexpr std::array<std::string_view, 7> kControls = {"button", "input",  "select",  "textarea",
                                                                   "optgroup", "option", "fieldset"};
    return in(kControls, n.name);
  }

  bool disabled(std::uint32_t e) const {
    const Node& n = t_.node(e);
    if (!is_form_control(n)) return false;
    if (t_.has_attribute(e, "disabled")) return true;
    if (n.name == "option" || n.name == "optgroup") {
      if (n.name == "option") {
        std::uint32_t p = t_.parent_element(e);
        if (p != kNoNode && t_.node(p).name == "optgroup" && t_.has_attribute(p, "disabled")) return true;
      }
      // As Chromium has it, a disabled select (by its attribute or its
      // fieldset) disables the options and groups it holds, at any depth
      // short of a datalist.
      for (std::uint32_t p = t_.parent_element(e); p != kNoNode; p = t_.parent_element(p)) {
        if (html_element(p, "datalist")) return false;
        if (html_element(p, "select")) return disabled(p);
      }
      return false;
    }
    // A disabled fieldset disables its controls, except those in its first
    // legend.
    std::uint32_t child = e;
    for (std::uint32_t p = t_.parent_element(e); p != kNoNode; child = p, p = t_.parent_element(p)) {
      const Node& pn = t_.node(p);
      if (html(pn) && pn.name == "fieldset" && t_.has_attribute(p, "disabled")) {
        std::uint32_t legend = kNoNode;
        for (std::uint32_t c = t_.first_element_child(p); c != kNoNode; c = t_.next_element_sibling(c))
          if (html(t_.node(c)) && t_.node(c).name == "legend") {
            legend = c;
            break;
          }
        if (legend == kNoNode || child != legend) return true;
      }
    }
    return false;
  }

  bool input_type_is(std::uint32_t e, std::initializer_list<std::string_view> types) const {
    std::string type = text::ascii_lower(t_.attribute(e, "type").value_or("text"));
    for (auto t : types)
      if (t == type) return true;
    return false;
  }

  bool read_write(std::uint32_t e) const {
    const Node& n = t_.node(e);
    if (!html(n)) return false;
    if (html(n) && n.name == "input") {
      if (input_type_is(e, {"hidden", "range", "color", "checkbox", "radio", "file", "submit", "image", "reset",
                            "button"}))
        return false;
      return !t_.has_attribute(e, "readonly") && !disabled(e);
    }
    if (html(n) && n.name == "textarea") return !t_.has_attribute(e, "readonly") && !disabled(e);
    // Editing hosts and their contents.
    for (std::uint32_t x = e; x != kNoNode; x = t_.parent_element(x)) {
      if (auto ce = t_.attribute(x, "contenteditable")) {
        std::string v = text::ascii_lower(*ce);
        if (v.empty() || v == "true" || v == "plaintext-only") return true;
        if (v == "false") return false;
      }
    }
    return false;
  }

  bool pseudo(PseudoKind k, std::uint32_t e) {
    const Node& n = t_.node(e);
    switch (k) {
      case PseudoKind::Root:
        return e == t_.root_element();
      case PseudoKind::Empty:
        for (std::uint32_t c = n.first_child; c != kNoNode; c = t_.node(c).next_sibling) {
          const Node& cn = t_.node(c);
          if (cn.kind == NodeKind::Element || (cn.kind == NodeKind::Text && !cn.data.empty())) return false;
        }
        return true;
      case PseudoKind::FirstChild:
        return n.element_index == 1;
      case PseudoKind::LastChild:
        return n.parent == kNoNode || n.element_index == t_.node(n.parent).element_count;
      case PseudoKind::OnlyChild:
        return n.parent == kNoNode || t_.node(n.parent).element_count == 1;
      case PseudoKind::FirstOfType:
      case PseudoKind::LastOfType:
      case PseudoKind::OnlyOfType: {
        bool first = true, last = true;
        if (k != PseudoKind::LastOfType)
          for (std::uint32_t x = t_.prev_element_sibling(e); x != kNoNode && first; x = t_.prev_element_sibling(x))
            first = !same_type(t_.node(x), n);
        if (k != PseudoKind::FirstOfType)
          for (std::uint32_t x = t_.next_element_sibling(e); x != kNoNode && last; x = t_.next_element_sibling(x))
            last = !same_type(t_.node(x), n);
        return first && last;
      }
      case PseudoKind::Link:
        return html(n) && (n.name == "a" || n.name == "area" || n.name == "link") && t_.has_attribute(e, "href");
      case PseudoKind::Scope:
        return e == scope_;
      case PseudoKind::Enabled:
        return is_form_control(n) && !disabled(e);
      case PseudoKind::Disabled:
        return disabled(e);
      case PseudoKind::Checked:
        if (!html(n)) return false;
        if (n.name == "input") {
          if (input_type_is(e, {"radio"})) return radio_checked(e);
          return input_type_is(e, {"checkbox"}) && t_.has_attribute(e, "checked");
        }
        return n.name == "option" && option_selected(e);
      case PseudoKind::Required:
      case PseudoKind::Optional: {
        // Buttons are never required; input types that take no value
        // ignore the attribute.
        if (!html(n) || (n.name != "input" && n.name != "select" && n.name != "textarea" && n.name != "button"))
          return false;
        bool req = n.name != "button" && t_.has_attribute(e, "required") &&
                   (n.name != "input" || required_applies(input_type(e)));
        return k == PseudoKind::Required ? req : !req;
      }
      case PseudoKind::ReadWrite:
        return read_write(e);
      case PseudoKind::ReadOnly:
        // Only HTML elements are read-only or read-write.
        return html(n) && !read_write(e);
      case PseudoKind::Default:
        return is_default(e);
      case PseudoKind::Valid:
      case PseudoKind::Invalid: {
        std::optional<bool> valid = validity(e);
        return valid && *valid == (k == PseudoKind::Valid);
      }
      case PseudoKind::Indeterminate:
        return indeterminate(e);
      case PseudoKind::InRange:
      case PseudoKind::OutOfRange: {
        const RangeState r = range_state(e);
        return r != RangeState::None && (r == RangeState::In) == (k == PseudoKind::InRange);
      }
      case PseudoKind::PlaceholderShown: {
        if (!html(n) || !t_.has_attribute(e, "placeholder")) return false;
        if (n.name == "input") {
          // Only the text-field types show a placeholder, and only while
          // their value, sanitised as the type does, is empty.
          static constexpr std::array<std::string_view, 7> kTextFields = {"text",  "search",   "url",   "tel",
                                                                           "email", "password", "number"};
          const std::string type = input_type(e);
          return in(kTextFields, type) && sanitized_value(e, type).empty();
        }
        if (n.name == "textarea") {
          for (std::uint32_t c = n.first_child; c != kNoNode; c = t_.node(c).next_sibling)
            if (!t_.node(c).data.empty()) return false;
          return true;
        }
        return false;
      }
      case PseudoKind::Defined:
        return true;
    }
    return false;
  }

  // -------------------------------------------------------------------------
  // Forms as a static document knows them: no user edits, no scripts, so
  // every control has its default value and checkedness.

  // The type of an input: its attribute lower-cased, "text" when absent or
  // unknown.
  std::string input_type(std::uint32_t e) const {
    static constexpr std::array<std::string_view, 22> kTypes = {
        "hidden", "text",   "search", "tel",   "url",   "email",    "password", "date",
        "month",  "week",   "time",   "datetime-local", "number", "range", "color", "checkbox",
        "radio",  "file",   "submit", "image", "reset", "button"};
    std::string type = text::ascii_lower(t_.attribute(e, "type").value_or("text"));
    return in(kTypes, type) ? type : std::string("text");
  }

  static bool required_applies(std::string_view type) {
    return type != "hidden" && type != "range" && type != "color" && type != "submit" && type != "image" &&
           type != "reset" && type != "button";
  }

  std::string button_type(std::uint32_t e) const {
    std::string type = text::ascii_lower(t_.attribute(e, "type").value_or("submit"));
    return type == "reset" || type == "button" ? type : std::string("submit");
  }

  // The first element with this id, in tree order.
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  bool ids_built_ = false;
  std::uint32_t element_by_id(std::string_view id) {
    if (!ids_built_) {
      ids_built_ = true;
      for (std::uint32_t i = 1; i < t_.size(); ++i) {
        const Node& n = t_.node(i);
        if (n.kind != NodeKind::Element) continue;
        if (n.is_template) {
          if (auto v = t_.attribute(i, "id")) ids_.try_emplace(*v, i);
          i = n.end - 1;
          continue;
        }
        if (auto v = t_.attribute(i, "id")) ids_.try_emplace(*v, i);
      }
    }
    auto it = ids_.find(id);
    return it == ids_.end() ? kNoNode : it->second;
  }

  // The form a control belongs to: the one its form attribute names, or
  // else its nearest form ancestor.
  std::uint32_t form_owner(std::uint32_t e) {
    if (auto f = t_.attribute(e, "form")) {
      std::uint32_t x = element_by_id(*f);
      return html_element(x, "form") ? x : kNoNode;
    }
    for (std::uint32_t p = t_.parent_element(e); p != kNoNode; p = t_.parent_element(p))
      if (html_element(p, "form")) return p;
    return kNoNode;
  }

  bool submit_button(std::uint32_t e) const {
    const Node& n = t_.node(e);
    if (!html(n)) return false;
    if (n.name == "button") return button_type(e) == "submit";
    if (n.name == "input") {
      std::string type = input_type(e);
      return type == "submit" || type == "image";
    }
    return false;
  }

  // Elements of the document tree in tree order.
  template <class F>
  void each_element(F&& f) const {
    for (std::uint32_t i = 1; i < t_.size(); ++i) {
      const Node& n = t_.node(i);
      if (n.kind != NodeKind::Element || n.inert) continue;
      f(i);
      if (n.is_template) i = n.end - 1;
    }
  }

  // The default button of each form: its first submit button in tree order.
  std::unordered_map<std::uint32_t, std::uint32_t> default_buttons_;
  bool default_buttons_built_ = false;

  bool is_default(std::uint32_t e) {
    const Node& n = t_.node(e);
    if (!html(n)) return false;
    if (n.name == "input") {
      std::string type = input_type(e);
      if (type == "checkbox" || type == "radio") return t_.has_attribute(e, "checked");
    }
    if (n.name == "option") return t_.has_attribute(e, "selected");
    if (!submit_button(e)) return false;
    if (!default_buttons_built_) {
      default_buttons_built_ = true;
      each_element([&](std::uint32_t x) {
        if (!submit_button(x)) return;
        std::uint32_t f = form_owner(x);
        if (f != kNoNode) default_buttons_.try_emplace(f, x);
      });
    }
    std::uint32_t f = form_owner(e);
    auto it = default_buttons_.find(f);
    return f != kNoNode && it != default_buttons_.end() && it->second == e;
  }

  // Radio groups (form owner and name) that hold a checked radio.
  std::unordered_map<std::uint32_t, std::unordered_map<std::string_view, bool>> radio_groups_;
  // The last radio of each group that carries checked: checking a radio
  // unchecks the rest of its group, so only that one is checked.
  std::unordered_map<std::uint32_t, std::unordered_map<std::string_view, std::uint32_t>> checked_radios_;
  bool radio_groups_built_ = false;

  bool is_radio(std::uint32_t e) const { return html_element(e, "input") && input_type(e) == "radio"; }

  // Whether the group of radio `e` has a checked member, and whether one of
  // its members is required.
  std::pair<bool, bool> radio_group(std::uint32_t e) {
    std::string_view name = t_.attribute(e, "name").value_or("");
    if (name.empty()) return {t_.has_attribute(e, "checked"), t_.has_attribute(e, "required")};
    if (!radio_groups_built_) {
      radio_groups_built_ = true;
      each_element([&](std::uint32_t x) {
        if (!is_radio(x)) return;
        std::string_view nm = t_.attribute(x, "name").value_or("");
        if (nm.empty()) return;
        const std::uint32_t owner = form_owner(x);
        radio_groups_[owner][nm] |= t_.has_attribute(x, "checked");
        if (t_.has_attribute(x, "checked")) checked_radios_[owner][nm] = x;
        required_radio_groups_[owner][nm] |= t_.has_attribute(x, "required");
      });
    }
    std::uint32_t f = form_owner(e);
    return {radio_groups_[f][name], required_radio_groups_[f][name]};
  }
  std::unordered_map<std::uint32_t, std::unordered_map<std::string_view, bool>> required_radio_groups_;

  bool radio_checked(std::uint32_t e) {
    if (!t_.has_attribute(e, "checked")) return false;
    std::string_view name = t_.attribute(e, "name").value_or("");
    if (name.empty()) return true;
    radio_group(e);
    return checked_radios_[form_owner(e)][name] == e;
  }

  bool indeterminate(std::uint32_t e) {
    const Node& n = t_.node(e);
    if (!html(n)) return false;
    if (n.name == "progress") return !t_.has_attribute(e, "value");
    return is_radio(e) && !radio_group(e).first;
  }

  // Barred from constraint validation, or no candidate at all.
  bool barred(std::uint32_t e) const {
    const Node& n = t_.node(e);
    if (!html(n)) return true;
    if (n.name == "input") {
      std::string type = input_type(e);
      if (type == "hidden" || type == "reset" || type == "button" || type == "image") return true;
    } else if (n.name == "button") {
      if (button_type(e) != "submit") return true;
    } else if (n.name != "select" && n.name != "textarea") {
      return true;
    }
    // As browsers do, readonly bars every input that carries it, also where
    // it makes no control read-only (a checkbox); selects and buttons have
    // no readonly.
    if ((n.name == "input" || n.name == "textarea") && t_.has_attribute(e, "readonly")) return true;
    if (disabled(e)) return true;
    for (std::uint32_t p = t_.parent_element(e); p != kNoNode; p = t_.parent_element(p))
      if (html_element(p, "datalist")) return true;
    return false;
  }

  static bool is_line_break(char c) { return c == '\n' || c == '\r'; }

  static std::string strip_newlines(std::string_view v) {
    std::string out;
    for (char c : v)
      if (!is_line_break(c)) out += c;
    return out;
  }

  static std::string_view trim_ws(std::string_view v) {
    while (!v.empty() && is_html_ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_html_ws(v.back())) v.remove_suffix(1);
    return v;
  }

  // HTML's valid floating-point number.
  static std::optional<double> html_number(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && v[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
      ++i;
      std::size_t frac = 0;
      while (i < v.size() && is_digit(v[i])) ++i, ++frac;
      if (frac == 0) return std::nullopt;
      digits += frac;
    }
    if (digits == 0) return std::nullopt;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
      ++i;
      if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
      std::size_t exp = 0;
      while (i < v.size() && is_digit(v[i])) ++i, ++exp;
      if (exp == 0) return std::nullopt;
    }
    if (i != v.size()) return std::nullopt;
    double d = std::strtod(std::string(v).c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }

  // Days from 1970-01-01 to a proleptic Gregorian date.
  static std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  }

  static bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

  // Reads exactly `n` digits (at least `n` with `more`) at `i`.
  static std::optional<std::int64_t> digits(std::string_view v, std::size_t& i, std::size_t n, bool more = false) {
    std::size_t start = i;
    std::int64_t out = 0;
    while (i < v.size() && is_digit(v[i]) && (more || i - start < n) && i - start < 12) out = out * 10 + (v[i++] - '0');
    if (i - start < n) return std::nullopt;
    return out;
  }

  // "YYYY-MM" at i: year and month.
  static std::optional<std::pair<std::int64_t, unsigned>> year_month(std::string_view v, std::size_t& i) {
    auto y = digits(v, i, 4, true);
    if (!y || *y == 0 || i >= v.size() || v[i++] != '-') return std::nullopt;
    auto m = digits(v, i, 2);
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    return std::pair{*y, static_cast<unsigned>(*m)};
  }

  static std::optional<std::int64_t> date_days(std::string_view v, std::size_t& i) {
    auto ym = year_month(v, i);
    if (!ym || i >= v.size() || v[i++] != '-') return std::nullopt;
    auto d = digits(v, i, 2);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned max = kDays[ym->second - 1] + (ym->second == 2 && leap(ym->first) ? 1 : 0);
    if (!d || *d < 1 || *d > max) return std::nullopt;
    return days_from_civil(ym->first, ym->second, static_cast<unsigned>(*d));
  }

  static std::optional<double> time_seconds(std::string_view v, std::size_t& i) {
    auto h = digits(v, i, 2);
    if (!h || *h > 23 || i >= v.size() || v[i++] != ':') return std::nullopt;
    auto m = digits(v, i, 2);
    if (!m || *m > 59) return std::nullopt;
    double out = static_cast<double>(*h * 3600 + *m * 60);
    if (i < v.size() && v[i] == ':') {
      ++i;
      auto sec = digits(v, i, 2);
      if (!sec || *sec > 59) return std::nullopt;
      out += static_cast<double>(*sec);
      if (i < v.size() && v[i] == '.') {
        ++i;
        std::size_t start = i;
        auto frac = digits(v, i, 1, true);
        if (!frac || i - start > 3) return std::nullopt;
        out += static_cast<double>(*frac) / std::pow(10.0, static_cast<double>(i - start));
      }
    }
    return out;
  }

  // The value of a number, date, month, week, time or datetime-local
  // input as a number in the unit its step counts (days, months, weeks,
  // seconds); none for a value the type does not accept.
  static std::optional<double> typed_number(std::string_view type, std::string_view v) {
    if (type == "number" || type == "range") return html_number(v);
    std::size_t i = 0;
    std::optional<double> out;
    if (type == "date") {
      if (auto d = date_days(v, i)) out = static_cast<double>(*d);
    } else if (type == "month") {
      if (auto ym = year_month(v, i)) out = static_cast<double>(ym->first * 12 + ym->second - 1);
    } else if (type == "week") {
      auto y = digits(v, i, 4, true);
      if (y && *y > 0 && i + 1 < v.size() && v[i] == '-' && v[i + 1] == 'W') {
        i += 2;
        auto w = digits(v, i, 2);
        // Week 1 holds the year's first Thursday; a year has 53 weeks when
        // it starts on a Thursday, or on a Wednesday in a leap year.
        const std::int64_t jan1 = days_from_civil(*y, 1, 1);
        const std::int64_t weekday = ((jan1 % 7) + 7 + 3) % 7;  // 0 Monday
        const std::int64_t weeks = (weekday == 3 || (weekday == 2 && leap(*y))) ? 53 : 52;
        if (w && *w >= 1 && *w <= weeks) {
          const std::int64_t monday1 = jan1 - weekday + (weekday > 3 ? 7 : 0);
          out = static_cast<double>((monday1 + (*w - 1) * 7 + 3) / 7);
        }
      }
    } else if (type == "time") {
      out = time_seconds(v, i);
    } else if (type == "datetime-local") {
      auto d = date_days(v, i);
      if (d && i < v.size() && (v[i] == 'T' || v[i] == ' ')) {
        ++i;
        if (auto t = time_seconds(v, i)) out = static_cast<double>(*d) * 86400 + *t;
      }
    }
    if (!out || i != v.size()) return std::nullopt;
    return out;
  }

  // The step of a type without a step attribute; 0 for types with no step.
  static double default_step(std::string_view type) {
    if (type == "number" || type == "date" || type == "month" || type == "week") return 1;
    if (type == "time" || type == "datetime-local") return 60;
    return 0;
  }

  static bool valid_email(std::string_view v) {
    std::size_t at = v.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    for (char c : v.substr(0, at)) {
      if (std::isalnum(static_cast<unsigned char>(c))) continue;
      if (std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) == std::string_view::npos) return false;
    }
    std::string_view domain = v.substr(at + 1);
    if (domain.empty()) return false;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = domain.find('.', start);
      std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

  // Whether `value` matches the pattern attribute as a whole; a pattern
  // that does not compile constrains nothing.
  static bool matches_pattern(std::string_view pattern, std::string_view value) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re("^(?:" + std::string(pattern) + ")$", options);
    if (!re.ok()) return true;
    return RE2::FullMatch(value, re);
  }

  // The text of an element's text children (a textarea's default value).
  std::string child_text(std::uint32_t e) const {
    std::string out;
    for (std::uint32_t c = t_.node(e).first_child; c != kNoNode; c = t_.node(c).next_sibling)
      if (t_.node(c).kind == NodeKind::Text) out.append(t_.node(c).data);
    return out;
  }

  // An input's value as its type sanitises it: line breaks go, email and
  // url values are trimmed, and a number, date or time the type does not
  // accept becomes empty.
  std::string sanitized_value(std::uint32_t e, std::string_view type) const {
    std::string value = strip_newlines(t_.attribute(e, "value").value_or(""));
    if (type == "email" || type == "url") return std::string(trim_ws(value));
    if (default_step(type) > 0 && !typed_number(type, value)) value.clear();
    return value;
  }

  // A min or max attribute as the input's type reads it.
  std::optional<double> bound(std::uint32_t e, std::string_view type, std::string_view name) const {
    auto v = t_.attribute(e, name);
    return v ? typed_number(type, *v) : std::nullopt;
  }

  // Whether a value suffers from underflow or overflow. A time range whose
  // min is after its max runs across midnight: only values between the two
  // are outside it.
  static bool outside(std::string_view type, double number, std::optional<double> min, std::optional<double> max) {
    if (type == "time" && min && max && *min > *max) return number < *min && number > *max;
    return (min && number < *min) || (max && number > *max);
  }

  enum class RangeState : std::uint8_t { None, In, Out };
  // :in-range / :out-of-range, as Chromium decides them: only candidates
  // for constraint validation of a type with a range; an empty value is in
  // range whatever the limits, a value is in or out of range only when min
  // or max limits it. A range input's value is clamped into its range.
  RangeState range_state(std::uint32_t e) const {
    if (!html_element(e, "input")) return RangeState::None;
    const std::string type = input_type(e);
    if (type != "range" && default_step(type) == 0) return RangeState::None;
    if (barred(e)) return RangeState::None;
    if (type == "range") return RangeState::In;
    const std::string value = sanitized_value(e, type);
    if (value.empty()) return RangeState::In;
    const std::optional<double> min = bound(e, type, "min"), max = bound(e, type, "max");
    if (!min && !max) return RangeState::None;
    return outside(type, *typed_number(type, value), min, max) ? RangeState::Out : RangeState::In;
  }

  // Whether a candidate control satisfies its constraints.
  bool control_valid(std::uint32_t e) {
    const Node& n = t_.node(e);
    const bool required = t_.has_attribute(e, "required");
    if (n.name == "button") return true;
    if (n.name == "textarea") return !(required && child_text(e).empty());
    if (n.name == "select") {
      if (!required || t_.has_attribute(e, "multiple")) {
        if (!required) return true;
        bool any = false;
        for (std::uint32_t d = e + 1; d < n.end && !any; ++d)
          any = html_element(d, "option") && option_selected(d);
        return any;
      }
      // A required single select is missing its value when nothing is
      // selected, or the placeholder option (a first option with an empty
      // value, directly in the select) is.
      std::uint32_t first = kNoNode, chosen = kNoNode;
      for (std::uint32_t d = e + 1; d < n.end; ++d) {
        if (!html_element(d, "option")) continue;
        if (first == kNoNode) first = d;
        if (chosen == kNoNode && option_selected(d)) chosen = d;
      }
      if (chosen == kNoNode) return false;
      if (chosen == first && t_.parent_element(first) == e) {
        auto v = t_.attribute(first, "value");
        std::string value = v ? std::string(*v) : std::string(trim_ws(child_text(first)));
        if (value.empty()) {
          auto size = t_.attribute(e, "size");
          std::optional<double> rows = size ? html_number(trim_ws(*size)) : std::nullopt;
          if (!rows || *rows <= 1) return false;
        }
      }
      return true;
    }
    // input
    const std::string type = input_type(e);
    if (type == "checkbox") return !(required && !t_.has_attribute(e, "checked"));
    if (type == "radio") {
      auto [checked, group_required] = radio_group(e);
      return checked || !(group_required || required);
    }
    if (type == "file") return !required;
    const std::string value = sanitized_value(e, type);
    const bool numeric = default_step(type) > 0;
    const std::optional<double> number = numeric ? typed_number(type, value) : std::nullopt;
    if (required && required_applies(type) && value.empty()) return false;
    if (value.empty()) return true;
    if (type == "email") {
      if (t_.has_attribute(e, "multiple")) {
        std::size_t start = 0;
        for (;;) {
          std::size_t comma = value.find(',', start);
          std::string_view one = trim_ws(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (!valid_email(one)) return false;
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else if (!valid_email(value)) {
        return false;
      }
    }
    if (type == "url" && !url::Url::parse(value)) return false;
    static constexpr std::array<std::string_view, 6> kPatterned = {"text", "search", "url", "tel", "email", "password"};
    if (in(kPatterned, type)) {
      if (auto pattern = t_.attribute(e, "pattern")) {
        if (type == "email" && t_.has_attribute(e, "multiple")) {
          std::size_t start = 0;
          for (;;) {
            std::size_t comma = value.find(',', start);
            std::string_view one = trim_ws(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!matches_pattern(*pattern, one)) return false;
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
        } else if (!matches_pattern(*pattern, value)) {
          return false;
        }
      }
    }
    if (numeric && number) {
      const std::optional<double> min = bound(e, type, "min"), max = bound(e, type, "max");
      if (outside(type, *number, min, max)) return false;
      // The step base is min; without one it is the value attribute, which
      // is the value itself, so only a min can put the value off step.
      if (min) {
        std::string step_text = text::ascii_lower(t_.attribute(e, "step").value_or(""));
        if (step_text != "any") {
          std::optional<double> step = html_number(step_text);
          if (!step || *step <= 0) step = default_step(type);
          // Months, weeks and days step in whole units.
          if (type == "date" || type == "month" || type == "week") step = std::max(1.0, std::round(*step));
          double steps = (*number - *min) / *step;
          if (std::fabs(steps - std::round(steps)) > 1e-9 * std::max(1.0, std::fabs(steps))) return false;
        }
      }
    }
    return true;
  }

  std::unordered_map<std::uint32_t, bool> invalid_forms_;
  bool forms_checked_ = false;

  // :valid / :invalid: empty for elements that are neither.
  std::optional<bool> validity(std::uint32_t e) {
    const Node& n = t_.node(e);
    if (!html(n)) return std::nullopt;
    if (n.name == "form") {
      // One pass answers every form: a form's controls need not lie in it.
      if (!forms_checked_) {
        forms_checked_ = true;
        each_element([&](std::uint32_t x) {
          if (html_element(x, "form")) invalid_forms_.try_emplace(x, false);
          if (barred(x)) return;
          std::uint32_t f = form_owner(x);
          if (f != kNoNode && !control_valid(x)) invalid_forms_[f] = true;
        });
      }
      auto it = invalid_forms_.find(e);
      return it == invalid_forms_.end() || !it->second;
    }
    if (n.name == "fieldset") {
      for (std::uint32_t d = e + 1; d < n.end; ++d) {
        const Node& dn = t_.node(d);
        if (dn.kind != NodeKind::Element) continue;
        if (dn.is_template) {
          d = dn.end - 1;
          continue;
        }
        if (!barred(d) && !control_valid(d)) return false;
      }
      return true;
    }
    if (barred(e)) return std::nullopt;
    return control_valid(e);
  }

  // -------------------------------------------------------------------------
  // Directionality.

  // The direction of the first strong character of `text`: 1 ltr, 2 rtl,
  // 0 none.
  static int first_strong(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const Utf8CodePoint c = decode_utf8_at(text, i);
      i += c.length;
      switch (u_charDirection(static_cast<UChar32>(c.value))) {
        case U_LEFT_TO_RIGHT:
          return 1;
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
          return 2;
        default:
          break;
      }
    }
    return 0;
  }

  std::optional<std::string> dir_value(std::uint32_t e) const {
    if (!html(t_.node(e))) return std::nullopt;
    auto v = t_.attribute(e, "dir");
    if (!v) return std::nullopt;
    std::string d = text::ascii_lower(*v);
    if (d == "ltr" || d == "rtl" || d == "auto") return d;
    return std::nullopt;
  }

  // dir=auto: the first strong character of the element's text, leaving out
  // elements that set their own direction and text that is not shown as
  // the element's (script, style, textarea).
  std::unordered_map<std::uint32_t, bool> auto_rtl_;

  bool auto_rtl(std::uint32_t e) {
    // Remembered: every element below one with dir=auto asks for it.
    auto known = auto_rtl_.find(e);
    if (known != auto_rtl_.end()) return known->second;
    return auto_rtl_[e] = text_rtl(e);
  }

  bool text_rtl(std::uint32_t e) const {
    const Node& n = t_.node(e);
    if (html(n) && n.name == "textarea") return first_strong(child_text(e)) == 2;
    if (html(n) && n.name == "input") return first_strong(t_.attribute(e, "value").value_or("")) == 2;
    for (std::uint32_t d = e + 1; d < n.end; ++d) {
      const Node& dn = t_.node(d);
      if (dn.kind == NodeKind::Text) {
        if (int dir = first_strong(dn.data)) return dir == 2;
        continue;
      }
      if (dn.kind != NodeKind::Element) continue;
      if (dn.is_template || (html(dn) && (dn.name == "bdi" || dn.name == "script" || dn.name == "style" ||
                                          dn.name == "textarea")) ||
          dir_value(d)) {
        d = dn.end - 1;
      }
    }
    return false;
  }

  bool rtl(std::uint32_t e) {
    // A telephone number reads left to right unless its dir says otherwise.
    if (html_element(e, "input") && !dir_value(e) && input_type(e) == "tel") return false;
    for (std::uint32_t x = e; x != kNoNode; x = t_.parent_element(x)) {
      if (auto d = dir_value(x)) {
        if (*d == "auto") return auto_rtl(x);
        return *d == "rtl";
      }
      if (html_element(x, "bdi")) return auto_rtl(x);
    }
    return false;
  }


  bool lang(const Simple& s, std::uint32_t e) const {
    for (std::uint32_t x = e; x != kNoNode; x = t_.parent_element(x)) {
      auto v = t_.attribute(x, "xml:lang");
      if (!v && html(t_.node(x))) v = t_.attribute(x, "lang");
      if (!v) continue;
      if (v->empty()) return false;
      return text::ascii_iequals(*v, s.value) || (v->size() > s.value.size() && (*v)[s.value.size()] == '-' &&
                                      text::ascii_iequals(v->substr(0, s.value.size()), s.value));
    }
    return false;
  }

  // Elements of the document tree (not template contents) matching the
  // compound, in document order; built once per compound for :has(X).
  std::unordered_map<const Compound*, std::vector<std::uint32_t>> matching_;

  const std::vector<std::uint32_t>& matching(const Compound& x) {
    auto it = matching_.find(&x);
    if (it != matching_.end()) return it->second;
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 1; i < t_.size(); ++i) {
      const Node& n = t_.node(i);
      if (n.kind != NodeKind::Element) continue;
      if (compound(x, i)) out.push_back(i);
      if (n.is_template) i = n.end - 1;
    }
    return matching_.emplace(&x, std::move(out)).first->second;
  }

  bool has(const Simple& s, std::uint32_t e) {
    const Node& n = t_.node(e);
    // The common :has(X) and :has(> X) need no anchor: answered from the
    // compound's matches in document order or the children, so :has over
    // every element of a deep tree stays near-linear. A template's
    // contents are not its children.
    const bool no_children = n.is_template;
    for (const Complex& c : s.list) {
      if (c.compounds.size() != 2) continue;
      const Compound& x = c.compounds[1];
      switch (c.combinators.front()) {
        case Combinator::Descendant:
          if (no_children) break;
          if (!n.inert) {
            const auto& m = matching(x);
            auto it = std::lower_bound(m.begin(), m.end(), e + 1);
            if (it != m.end() && *it < n.end) return true;
          } else {
            for (std::uint32_t d = e + 1; d < n.end; ++d) {
              const Node& dn = t_.node(d);
              if (dn.kind != NodeKind::Element) continue;
              if (compound(x, d)) return true;
              if (dn.is_template) d = dn.end - 1;
            }
          }
          break;
        case Combinator::Child:
          if (no_children) break;
          for (std::uint32_t ch = t_.first_element_child(e); ch != kNoNode; ch = t_.next_element_sibling(ch))
            if (compound(x, ch)) return true;
          break;
        case Combinator::NextSibling:
        case Combinator::SubsequentSibling:
          break;  // walked forward below, with no anchor either
      }
    }
    std::uint32_t saved = anchor_, saved_epoch = epoch_;
    anchor_ = e;
    epoch_ = ++epochs_;
    bool found = false;
    for (const Complex& c : s.list) {
      Combinator lead = c.combinators.front();
      if (c.compounds.size() == 2 && (lead == Combinator::Descendant || lead == Combinator::Child)) continue;
      std::uint32_t from, to;
      if (lead == Combinator::Descendant || lead == Combinator::Child) {
        if (no_children) continue;
        from = e + 1;
        to = n.end;
      } else {
        if (n.parent == kNoNode) continue;
        bool siblings_only = true;
        for (Combinator k : c.combinators)
          siblings_only = siblings_only && (k == Combinator::NextSibling || k == Combinator::SubsequentSibling);
        if (siblings_only) {
          // Walked forward from the anchor, which then plays no part in the
          // rest: answers are shared by every anchor.
          found = chain(c, 0, e, true);
          if (found) break;
          continue;
        }
        from = n.end;
        to = t_.node(n.parent).end;
      }
      for (std::uint32_t x = from; x < to && !found; ++x) {
        const Node& xn = t_.node(x);
        if (xn.kind != NodeKind::Element) continue;
        if (complex(c, c.compounds.size() - 1, x)) found = true;
        if (xn.is_template) x = xn.end - 1;
      }
      if (found) break;
    }
    anchor_ = saved;
    epoch_ = saved_epoch;
    return found;
  }

  // Answers of forward walks, per complex and compound; they do not depend
  // on the anchor.
  std::unordered_map<const Complex*, std::vector<std::vector<std::uint8_t>>> forward_;

  bool simple(const Simple& s, std::uint32_t e) {
    const Node& n = t_.node(e);
    switch (s.kind) {
      case SimpleKind::Type:
        // Type selectors ignore ASCII case for every element of an HTML
        // document: `lineargradient` finds an SVG linearGradient.
        return html(n) ? n.name == s.lower_name : text::ascii_iequals(n.name, s.name);
      case SimpleKind::Id: {
        auto v = t_.attribute(e, "id");
        return v && eq_case(*v, s.value, t_.quirks());
      }
      case SimpleKind::Class: {
        auto v = t_.attribute(e, "class");
        return v && has_token(*v, s.value, t_.quirks());
      }
      case SimpleKind::AttrExists:
        return attr(e, s).has_value();
      case SimpleKind::AttrMatch: {
        auto v = attr(e, s);
        if (!v) return false;
        bool ci = s.case_mode == CaseMode::Insensitive ||
                  (s.case_mode == CaseMode::Default && s.legacy_ci && html(n));
        switch (s.op) {
          case AttrOp::Equals:
            return eq_case(*v, s.value, ci);
          case AttrOp::Includes:
            for (char c : s.value)
              if (is_html_ws(c)) return false;
            return has_token(*v, s.value, ci);
          case AttrOp::DashMatch:
            return eq_case(*v, s.value, ci) ||
                   (v->size() > s.value.size() && (*v)[s.value.size()] == '-' && starts_case(*v, s.value, ci));
          case AttrOp::Prefix:
            return !s.value.empty() && starts_case(*v, s.value, ci);
          case AttrOp::Suffix:
            return !s.value.empty() && ends_case(*v, s.value, ci);
          case AttrOp::Substring:
            return !s.value.empty() && contains_case(*v, s.value, ci);
        }
        return false;
      }
      case SimpleKind::Pseudo:
        return pseudo(s.pseudo, e);
      case SimpleKind::Not:
      case SimpleKind::Is:
      case SimpleKind::Has:
      case SimpleKind::Nth:
        if (s.slot < answers_.size() && !answers_[s.slot].empty()) return answers_[s.slot][e] == 2;
        return evaluate(s, e);
      case SimpleKind::Lang:
        return lang(s, e);
      case SimpleKind::Dir:
        return (s.value == "rtl" && rtl(e)) || (s.value == "ltr" && !rtl(e));
      case SimpleKind::Anchor:
        return e == anchor_;
      case SimpleKind::Never:
        return false;
    }
    return false;
  }

  // The simples that hold a list.
  bool evaluate(const Simple& s, std::uint32_t e) {
    switch (s.kind) {
      case SimpleKind::Not:
        return !list(s.list, e);
      case SimpleKind::Is:
        return list(s.list, e);
      case SimpleKind::Has:
        return has(s, e);
      case SimpleKind::Nth:
        if (!s.list.empty() && !list(s.list, e)) return false;
        return anb(s.a, s.b, position(s, e));
      default:
        return simple(s, e);
    }
  }
};

}  // namespace

Result<Selector> Selector::compile(std::string_view query) {
  if (Status nested = locator::check_css_nesting(query); !nested) return fail(std::move(nested.error()));
  std::string text = preprocess(query);
  TokenText tokens(Tokenizer(text).run());
  // Argument lists are parsed innermost first, each level taking the lists
  // of the level below ready-made: the parse keeps one level of frames on
  // the stack however deep the selector nests.
  struct Pending {
    std::size_t begin, end, depth;
    bool relative, forgiving;
  };
  std::vector<Pending> pending;
  std::size_t depth = 0;
  const std::vector<Token>& toks = tokens.tokens;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    Tok k = toks[i].type;
    if (k == Tok::RParen && depth > 0) --depth;
    if (k != Tok::LParen && k != Tok::Function) continue;
    ++depth;
    const std::size_t close = tokens.close[i];
    if (k != Tok::Function || close == std::string::npos) continue;
    SimpleKind kind;
    bool relative = false, forgiving = false;
    if (Parser::selector_function(toks[i].value, kind, relative, forgiving)) {
      pending.push_back({i + 1, close, depth, relative, forgiving});
    } else if (std::string name = text::ascii_lower(toks[i].value); name == "nth-child" || name == "nth-last-child") {
      std::size_t of = Parser::nth_of(tokens, i + 1, close);
      if (of < close) pending.push_back({of + 1, close, depth, false, false});
    }
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.depth > b.depth; });
  // Each argument list becomes at most one nested list: room for all of
  // them in the queue that tears them down, taken before any is made.
  reserve_teardown(pending.size());
  ParsedRanges parsed;
  for (const Pending& r : pending) {
    Parser inner(tokens, r.begin, r.end);
    inner.use_parsed(&parsed);
    ParsedRange done;
    if (auto l = inner.list(r.relative, r.forgiving)) {
      done.ok = true;
      done.list = std::move(*l);
    } else {
      done.error = inner.error();
    }
    parsed[r.begin] = std::move(done);
  }
  Parser parser(tokens, 0, tokens.tokens.size() - 1);
  parser.use_parsed(&parsed);
  auto l = parser.list(false, false);
  if (!l) {
    std::string detail = parser.error().empty() ? std::string("invalid selector") : parser.error();
    return fail(TarnwickError::element_not_found(settings::invalid_css_selector_message(query, detail)));
  }
  auto list = std::make_shared<SelectorList>();
  list->items = std::move(*l);
  // Number the simples that hold lists, by level, walking the lists with a
  // stack of our own.
  std::vector<std::pair<std::vector<Complex>*, std::uint32_t>> walk{{&list->items, 0}};
  while (!walk.empty()) {
    auto [items, level] = walk.back();
    walk.pop_back();
    for (Complex& c : *items)
      for (Compound& comp : c.compounds)
        for (Simple& sm : comp.simples) {
          if (sm.list.empty()) continue;
          list->nested.push_back({&sm, level + 1});
          list->depth = std::max(list->depth, level + 1);
          walk.emplace_back(&sm.list, level + 1);
        }
  }
  std::stable_sort(list->nested.begin(), list->nested.end(),
                   [](const NestedSimple& a, const NestedSimple& b) { return a.level > b.level; });
  for (std::size_t i = 0; i < list->nested.size(); ++i)
    const_cast<Simple*>(list->nested[i].simple)->slot = static_cast<std::uint32_t>(i);
  Selector s;
  s.list_ = std::move(list);
  return s;
}

bool Selector::matches(const HtmlTree& tree, std::uint32_t e, std::uint32_t scope) const {
  if (!tree.is_element(e)) return false;
  Matcher m(tree, scope);
  m.prepare(*list_);
  return m.list(list_->items, e);
}

std::vector<std::uint32_t> Selector::select(const HtmlTree& tree, std::uint32_t scope, bool first_only) const {
  std::vector<std::uint32_t> out;
  std::uint32_t from = 1, to = static_cast<std::uint32_t>(tree.size());
  if (scope != kNoNode) {
    if (!tree.is_element(scope) || tree.node(scope).is_template) return out;
    from = scope + 1;
    to = tree.node(scope).end;
  }
  Matcher m(tree, scope);
  m.prepare(*list_);
  for (std::uint32_t i = from; i < to; ++i) {
    const Node& n = tree.node(i);
    if (n.kind != NodeKind::Element) continue;
    if (m.list(list_->items, i)) {
      out.push_back(i);
      if (first_only) break;
    }
    if (n.is_template) i = n.end - 1;  // contents are not in the tree
  }
  return out;
}

}  // namespace tarnwick::html
