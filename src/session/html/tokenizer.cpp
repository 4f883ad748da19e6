/*
 * Turns HTML text into tokens following the WHATWG tokenizer states. The constructor first scans
 * the input; only a CR or ill-formed UTF-8 makes it build a normalised copy in `owned`, otherwise
 * `p` and `end` point straight into the caller's text, which must then outlive the tokenizer. Each
 * next() clears the token's text, then runs the state function for `state` until one returns true;
 * a false return means the state changed and the loop goes on, keeping any text gathered so far.
 * Between calls the tree builder steers the tokenizer through set_state, set_last_start_tag and
 * set_cdata_allowed. Text is always emitted before the markup that follows it, so those settings
 * can take effect in time.
 */
#include "session/html/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "settings/text.h"
#include "support/utf8.h"

namespace tarnwick::html {

namespace {

// One entry of the named reference table. The name is `name_length` bytes of kNamedReferenceNames
// starting at `name_offset`, and it includes a trailing ';' when it has one; named_ref reads that
// last byte to tell the two forms apart.
struct NamedReference {
  std::uint16_t name_offset;
  std::uint8_t name_length;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

#include "html_entities.inc"

// The run of the table for each first character, so a lookup starts narrow.
constexpr auto kFirstCharRuns = [] {
  // Index range [first, second) of the table entries whose name begins with each ASCII byte. This
  // relies on all entries with the same first byte being contiguous. A pair with second == 0 means
  // no name starts with that byte. For example, entries 10..14 starting with 'a' give runs['a'] =
  // {10, 15}.
  std::array<std::pair<std::uint16_t, std::uint16_t>, 128> runs{};
  for (std::size_t i = 0; i < kNamedReferenceCount; ++i) {
    const auto c = static_cast<unsigned char>(kNamedReferenceNames[kNamedReferences[i].name_offset]);
    if (runs[c].second == 0) runs[c].first = static_cast<std::uint16_t>(i);
    runs[c].second = static_cast<std::uint16_t>(i + 1);
  }
  return runs;
}();

// Appended in place of NUL bytes in most states and in place of ill-formed UTF-8 during
// preprocessing.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The states the dispatcher resumes. The character reference states run as
// one function (they never span tokens); the attribute states are labels
// inside tag(); the short look-ahead states of script data (escape start,
// double escape start and end) are folded into the states that enter them.
enum class S : std::uint8_t {
  // Data, RcData, RawText, ScriptData and PlainText are the states set_state can select from
  // outside; all the others are entered only from within the tokenizer.
  Data,
  RcData,
  RawText,
  PlainText,
  ScriptData,
  ScriptDataEscaped,
  ScriptDataEscapedDash,
  ScriptDataEscapedDashDash,
  ScriptDataDoubleEscaped,
  ScriptDataDoubleEscapedDash,
  ScriptDataDoubleEscapedDashDash,
  TagOpen,
  EndTagOpen,
  TagName,
  BeforeAttributeName,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThanSign,
  CommentLessThanSignBang,
  CommentLessThanSignBangDash,
  CommentLessThanSignBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  // next() has no case of its own for Doctype through BogusDoctype: they reach doctype_states
  // through its default branch.
  Doctype,
  BeforeDoctypeName,
  DoctypeName,
  AfterDoctypeName,
  AfterDoctypePublicKeyword,
  BeforeDoctypePublicIdentifier,
  DoctypePublicIdentifierDoubleQuoted,
  DoctypePublicIdentifierSingleQuoted,
  AfterDoctypePublicIdentifier,
  BetweenDoctypePublicAndSystemIdentifiers,
  AfterDoctypeSystemKeyword,
  BeforeDoctypeSystemIdentifier,
  DoctypeSystemIdentifierDoubleQuoted,
  DoctypeSystemIdentifierSingleQuoted,
  AfterDoctypeSystemIdentifier,
  BogusDoctype,
  CdataSection,
  CdataSectionBracket,
  CdataSectionEnd,
};

// CR is missing on purpose: preprocessing has already turned every CR and CRLF into LF.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\f'; }
// Setting bit 0x20 folds upper case onto lower case, and the unsigned subtraction rejects
// everything else in one compare. 'Q' (0x51) becomes 'q', giving 16 < 26, so it is a letter. '@'
// (0x40) becomes 0x60, and 0x60 - 'a' wraps around to a huge value, so it is not.
inline bool is_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
// Ends a tag name (white space, '/' or '>'); the same test is used after the name of an
// appropriate end tag and for "script" in the double-escape states.
inline bool ends_tag_name(unsigned char c) { return is_ws(c) || c == '/' || c == '>'; }

// Byte classes for the loops that stop on a small set of bytes.
enum : std::uint8_t { kStopTagName = 1, kStopAttrName = 2, kStopUnquoted = 4 };
// A bit per loop. NUL stops all three loops so that each one can substitute the replacement text.
// '/' stops names but not unquoted values, so "a=b/>" gives the value "b/". '&' stops only
// unquoted values, because only values decode references.
constexpr auto kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {'\t', '\n', '\f', ' ', '>', '\0'}) t[c] |= kStopTagName | kStopAttrName | kStopUnquoted;
  t['/'] |= kStopTagName | kStopAttrName;
  t['='] |= kStopAttrName;
  t['&'] |= kStopUnquoted;
  return t;
}();

// Advances to the first byte whose class has any bit of Mask, or to `end`.
template <std::uint8_t Mask>
inline const char* scan_class(const char* p, const char* end) {
  while (p < end && !(kClass[static_cast<unsigned char>(*p)] & Mask)) ++p;
  return p;
}

// First byte in [p, end) that is one of Cs, or end.
template <char... Cs>
inline const char* find_any(const char* p, const char* end) {
#if defined(__SSE2__)
  // Each compare sets a byte to all ones where the input equals one of Cs. The fold expression ORs
  // the compares for every byte in Cs, and movemask packs the top bit of each byte into an
  // integer. With two 16-byte halves, the second half's bits are shifted up by 16, so ctz gives
  // the offset of the first match within 32 bytes. Each loop needs that many bytes left, so no
  // load reads past `end`.
  while (end - p >= 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i mv = _mm_setzero_si128(), mw = _mm_setzero_si128();
    ((mv = _mm_or_si128(mv, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    ((mw = _mm_or_si128(mw, _mm_cmpeq_epi8(w, _mm_set1_epi8(Cs)))), ...);
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(mv)) | (static_cast<unsigned>(_mm_movemask_epi8(mw)) << 16);
    if (bits) return p + __builtin_ctz(bits);
    p += 32;
  }
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    if (const int bits = _mm_movemask_epi8(m)) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && !((*p == Cs) || ...)) ++p;
  return p;
}

// memchr over the remaining bytes; `end` when `c` does not occur. An empty range returns early
// without calling memchr.
inline const char* find_byte(const char* p, const char* end, char c) {
  if (p == end) return end;
  const void* q = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return q ? static_cast<const char*>(q) : end;
}

// std::string::append(first, last) takes the generic replace path; the
// (pointer, size) overload is a straight copy.
inline void append_range(std::string& out, const char* p, const char* q) {
  out.append(p, static_cast<std::size_t>(q - p));
}

// Lowers while copying: lowering after a plain append reads back bytes the
// copy has just stored, which stalls.
inline void append_lower(std::string& out, const char* p, const char* q) {
  const std::size_t at = out.size(), n = static_cast<std::size_t>(q - p);
  // The first `at` bytes of the buffer are the existing contents; only the new tail is written,
  // and the returned length becomes the string's size.
  out.resize_and_overwrite(at + n, [&](char* buf, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) buf[at + i] = text::ascii_lower(p[i]);
    return at + n;
  });
}

// The caller must make sure that lower_word.size() bytes are available at `p`, and `lower_word`
// must already be lower case, since only the input side is folded.
inline bool iequals_ascii(const char* p, std::string_view lower_word) {
  for (std::size_t i = 0; i < lower_word.size(); ++i)
    if (text::ascii_lower(p[i]) != lower_word[i]) return false;
  return true;
}

// Numeric references to 0x80..0x9F name the windows-1252 character of that
// byte; 0 marks the five bytes that keep their C1 code point.
constexpr char16_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// --- input preprocessing -------------------------------------------------

// Offset of the first byte from i on that is not plain ASCII other than CR.
inline std::size_t skip_plain(const unsigned char* b, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // movemask takes the top bit of each byte, which is set for every byte >= 0x80. ORing in the CR
  // compare (all ones on a match) makes CR count as well, so ctz finds the first byte that needs a
  // closer look.
  const __m128i cr = _mm_set1_epi8('\r');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if (const int bits = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, cr))))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    i += 16;
  }
#endif
  while (i < n && b[i] < 0x80 && b[i] != '\r') ++i;
  return i;
}

// Offset of the first byte that cannot be tokenized as it stands: a CR or
// the start of an ill-formed UTF-8 sequence; the size when there is none.
std::size_t first_irregular(std::string_view s) {
  // Plain ASCII is skipped in bulk, and a well-formed multibyte sequence is stepped over by its
  // length. A return of 0 from utf8_sequence_length marks an ill-formed sequence. For "a\r\nb" the
  // result is 1.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, unused;
  for (;;) {
    i = skip_plain(b, i, n);
    if (i >= n) return n;
    if (b[i] == '\r') return i;
    const std::size_t len = utf8_sequence_length(b + i, n - i, &unused);
    if (len == 0) return i;
    i += len;
  }
}

// The input with CR and CRLF read as LF and ill-formed UTF-8 as U+FFFD,
// starting from `from` (everything before it is known to be regular).
std::string normalize(std::string_view s, std::size_t from) {
  // Copies the known-regular prefix unchanged, then rewrites the rest. For example, "x\r\ny\rz"
  // becomes "x\ny\nz": a CR swallows a directly following LF. At an ill-formed sequence the
  // replacement text is appended, and the input advances by the count reported through the out
  // parameter, so the loop always makes progress.
  std::string out;
  // The extra 16 bytes leave room for a few replacements, which can be longer than the bytes they
  // replace.
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    const std::size_t j = skip_plain(b, i, n);
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (b[i] == '\r') {
      out.push_back('\n');
      i += (i + 1 < n && b[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t bad = 0;
    if (const std::size_t len = utf8_sequence_length(b + i, n - i, &bad)) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

}  // namespace

// The state shared by all the state functions: the read cursor, the current state, and what the
// tree builder has set. It persists between next() calls.
struct Tokenizer::Impl {
  std::string owned;  // the preprocessed input, when it differs from the caller's
  // The read cursor; it only moves forward, and every state function leaves it where the next
  // state resumes.
  const char* p = nullptr;
  const char* end = nullptr;
  // Persists between calls, so a token that ends in the middle of markup resumes there.
  S state = S::Data;
  bool cdata_allowed = false;
  bool finished = false;
  TokenKind tag_kind = TokenKind::StartTag;
  // Kept in lower case. It is compared against case-folded input by appropriate_end_tag to end
  // RCDATA, RAWTEXT and script data.
  std::string last_start_tag;
  // Points into t.attributes, so it stays valid only until start_attribute next grows that vector;
  // it is set again for every attribute.
  std::string* attr_value = nullptr;  // where the current attribute's value goes

  // Duplicate attribute detection: a linear scan for ordinary tags, a hash
  // of attribute indices once a tag has many.
  static constexpr std::size_t kLinearAttributes = 24;
  // An open-addressing table with linear probing, sized to a power of two so that `& (size - 1)`
  // wraps the probe.
  std::vector<std::uint32_t> attr_slots;  // index + 1, 0 = empty
  bool attr_hashed = false;

  // For empty input the cursor points at a string literal, so `p` and `end` are never null and the
  // range [p, end) is simply empty.
  explicit Impl(std::string_view input) {
    const std::size_t irregular = first_irregular(input);
    if (input.empty()) {
      p = end = "";
    } else if (irregular == input.size()) {
      p = input.data();
      end = p + input.size();
    } else {
      owned = normalize(input, irregular);
      p = owned.data();
      end = p + owned.size();
    }
  }

  bool next(Token& t);

  // --- token helpers ---

  bool emit_chars(Token& t) {
    t.kind = TokenKind::Character;
    return true;
  }
  // At the end of the input: the pending characters, then the end-of-file token.
  bool chars_or_eof(Token& t) {
    if (!t.data.empty()) return emit_chars(t);
    t.kind = TokenKind::EndOfFile;
    finished = true;
    return true;
  }
  // Attribute strings are kept and only counted out, so a later tag reuses their storage. The
  // hashed index is dropped so that each tag starts with the linear scan.
  void begin_tag(Token& t, TokenKind kind) {
    tag_kind = kind;
    t.tag_name.clear();
    t.self_closing = false;
    t.attribute_count = 0;
    attr_hashed = false;
  }
  // Start tags record their name for appropriate_end_tag. The state goes back to Data; the tree
  // builder can switch it with set_state before the next call.
  bool emit_tag(Token& t) {
    t.kind = tag_kind;
    if (tag_kind == TokenKind::StartTag) last_start_tag.assign(t.tag_name);
    state = S::Data;
    return true;
  }
  // The tag is dropped; only the end-of-file token follows.
  bool eof_in_tag(Token& t) {
    state = S::Data;
    p = end;
    t.data.clear();
    return chars_or_eof(t);
  }
  void begin_comment(Token& t) { t.data.clear(); }
  bool emit_comment(Token& t) {
    t.kind = TokenKind::Comment;
    state = S::Data;
    return true;
  }
  // All three parts start out missing; each is marked present only when its state actually sees
  // it, even if the value stays empty.
  void begin_doctype(Token& t) {
    t.doctype_name.clear();
    t.public_id.clear();
    t.system_id.clear();
    t.name_missing = t.public_missing = t.system_missing = true;
    t.force_quirks = false;
  }
  bool emit_doctype(Token& t, bool force_quirks = false) {
    if (force_quirks) t.force_quirks = true;
    t.kind = TokenKind::Doctype;
    state = S::Data;
    return true;
  }

  // Reuses the slot at attribute_count, growing the vector only when every slot is in use. The
  // slot is not counted until finish_attribute_name keeps it.
  void start_attribute(Token& t) {
    if (t.attribute_count == t.attributes.size()) t.attributes.emplace_back();
    TokenAttribute& a = t.attributes[t.attribute_count];
    a.name.clear();
    a.value.clear();
    attr_value = &a.value;
  }
  std::string& attribute_name(Token& t) { return t.attributes[t.attribute_count].name; }
  // Leaving the attribute name state: keep the attribute unless an earlier
  // one has the same name (its value is still parsed, into the spare slot).
  void finish_attribute_name(Token& t);

  // Length of "</name" at q when it opens an appropriate end tag (the name
  // of the last start tag followed by white space, '/' or '>'), else 0.
  std::size_t appropriate_end_tag(const char* q) const {
    // `q` is at '<'. It needs n + 3 bytes: '<', '/', the n name bytes and one byte that ends the
    // name. With last start tag "title", "</TITLE>" passes and 7 is returned, which is the length
    // before the '>'. A name cut off at the end of the input gives 0, so it reads as text.
    const std::size_t n = last_start_tag.size();
    if (n == 0 || static_cast<std::size_t>(end - q) < n + 3 || q[1] != '/') return 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(q[2 + i]);
      // The is_alpha check keeps a non-letter from matching just because OR-ing in 0x20 maps it
      // onto a stored letter.
      if (!is_alpha(c) || (c | 0x20) != static_cast<unsigned char>(last_start_tag[i])) return 0;
    }
    return ends_tag_name(static_cast<unsigned char>(q[2 + n])) ? n + 2 : 0;
  }
  // At an appropriate end tag in raw text: deliver the text before it first.
  bool raw_text_end_tag(Token& t, std::size_t len) {
    if (!t.data.empty()) return emit_chars(t);
    begin_tag(t, TokenKind::EndTag);
    t.tag_name.assign(last_start_tag);
    p += len;
    // The byte after the name has already been checked by appropriate_end_tag, so reading it here
    // stays in bounds.
    const char c = *p++;
    if (c == '>') return emit_tag(t);
    // Returning false lets next() dispatch to tag(), which jumps to the label for this state with
    // the tag name already filled in.
    state = c == '/' ? S::SelfClosingStartTag : S::BeforeAttributeName;
    return false;
  }

  void char_ref(std::string& out, bool in_attribute);
  void named_ref(std::string& out, bool in_attribute);
  void numeric_ref(std::string& out);

  // --- states; each returns true when `t` holds a token to deliver ---
  bool data(Token& t);
  template <bool References>
  bool raw_text(Token& t);
  bool plaintext(Token& t);
  bool script_data(Token& t);
  bool tag_open(Token& t);
  bool end_tag_open(Token& t);
  bool tag(Token& t);
  template <char Quote>
  bool quoted_value();
  bool bogus_comment(Token& t);
  bool markup_declaration_open(Token& t);
  bool comment_states(Token& t);
  bool doctype_states(Token& t);
  bool cdata_states(Token& t);
};

// A duplicate returns without counting, so the next attribute overwrites its slot; its value has
// already been routed there through attr_value. Indices 0..22 are checked by the linear scan. At
// index 23 the table is built: the size starts at 64 and doubles to 128 to reach at least 4 * 24,
// and the 23 earlier names are inserted before the new one is looked up.
void Tokenizer::Impl::finish_attribute_name(Token& t) {
  const std::size_t index = t.attribute_count;
  const std::string& name = t.attributes[index].name;
  if (!attr_hashed) {
    for (std::size_t i = 0; i < index; ++i)
      if (t.attributes[i].name == name) return;
    if (index + 1 < kLinearAttributes) {
      ++t.attribute_count;
      return;
    }
    // Many attributes: index them all from here on.
    attr_hashed = true;
    std::size_t size = 64;
    while (size < 4 * kLinearAttributes) size *= 2;
    attr_slots.assign(size, 0);
    for (std::size_t i = 0; i < index; ++i) {
      std::size_t h = std::hash<std::string_view>{}(t.attributes[i].name) & (size - 1);
      while (attr_slots[h]) h = (h + 1) & (size - 1);
      attr_slots[h] = static_cast<std::uint32_t>(i + 1);
    }
  }
  std::size_t mask = attr_slots.size() - 1;
  std::size_t h = std::hash<std::string_view>{}(name) & mask;
  while (const std::uint32_t slot = attr_slots[h]) {
    if (t.attributes[slot - 1].name == name) return;
    h = (h + 1) & mask;
  }
  attr_slots[h] = static_cast<std::uint32_t>(index + 1);
  ++t.attribute_count;
  // Grows when the kept count exceeds half the slots; with 128 slots, the 65th kept attribute
  // rehashes every kept name into 256.
  if (2 * t.attribute_count > attr_slots.size()) {
    // Keep the load under one half.
    std::vector<std::uint32_t> grown(attr_slots.size() * 2, 0);
    mask = grown.size() - 1;
    for (std::size_t i = 0; i < t.attribute_count; ++i) {
      std::size_t g = std::hash<std::string_view>{}(t.attributes[i].name) & mask;
      while (grown[g]) g = (g + 1) & mask;
      grown[g] = static_cast<std::uint32_t>(i + 1);
    }
    attr_slots.swap(grown);
  }
}

// --- character references ------------------------------------------------

// p is just past '&'. Appends what the reference stands for (or the text
// itself when it is none) and leaves p where the return state resumes.
void Tokenizer::Impl::char_ref(std::string& out, bool in_attribute) {
  // A reference starts only with an alphanumeric or '#'. Otherwise '&' is appended as text and `p`
  // does not move, so the caller reads the next byte normally.
  if (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_alnum(c)) return named_ref(out, in_attribute);
    if (c == '#') return numeric_ref(out);
  }
  out.push_back('&');
}

void Tokenizer::Impl::named_ref(std::string& out, bool in_attribute) {
  // "&amp;" dwarfs every other reference in real pages; a name ending in ';'
  // is always the longest match.
  if (end - p >= 4 && std::memcmp(p, "amp;", 4) == 0) {
    out.push_back('&');
    p += 4;
    return;
  }
  // Narrow the sorted table one character at a time to the names that start
  // with what has been read; the longest full name seen is the match.
  // The caller saw an ASCII alphanumeric at p.
  std::size_t lo = kFirstCharRuns[static_cast<unsigned char>(*p)].first;
  std::size_t hi = kFirstCharRuns[static_cast<unsigned char>(*p)].second;
  std::size_t matched = 0;
  const NamedReference* match = nullptr;
  if (lo < hi && kNamedReferences[lo].name_length == 1) {
    match = &kNamedReferences[lo];
    matched = 1;
  }
  for (std::size_t depth = 1; lo < hi && p + depth < end; ++depth) {
    const auto ch = static_cast<unsigned char>(p[depth]);
    auto key = [depth](const NamedReference& r) {
      return r.name_length > depth ? static_cast<int>(static_cast<unsigned char>(kNamedReferenceNames[r.name_offset + depth])) : -1;
    };
    // The entries in [lo, hi) whose byte at `depth` equals the input byte; an empty result means
    // that no name continues with the text read.
    const NamedReference* first = std::lower_bound(kNamedReferences + lo, kNamedReferences + hi, static_cast<int>(ch),
                                                   [&](const NamedReference& r, int v) { return key(r) < v; });
    const NamedReference* last = std::upper_bound(first, kNamedReferences + hi, static_cast<int>(ch),
                                                  [&](int v, const NamedReference& r) { return v < key(r); });
    if (first == last) break;
    lo = static_cast<std::size_t>(first - kNamedReferences);
    hi = static_cast<std::size_t>(last - kNamedReferences);
    // As an example, suppose the table held "not" and "notin;" and the input were "notit;". After
    // "not" the range holds both names and the first has length 3, so it is matched. The fourth
    // byte 'i' keeps only "notin;". At 't' that name has 'n', so the range empties. The result is
    // "not", and "it;" stays as text.
    if (first->name_length == depth + 1) {
      match = first;
      matched = depth + 1;
    }
    if (ch == ';') break;
  }
  // With no match, `p` stays just past the '&', so the name is reread as ordinary text.
  if (!match) {
    // The ambiguous ampersand: the alphanumerics after it are plain text in
    // every return state, so the return state takes them as they come.
    out.push_back('&');
    return;
  }
  const bool with_semicolon = kNamedReferenceNames[match->name_offset + matched - 1] == ';';
  // The match must lack ';' and be followed by '=' or an alphanumeric. For "&copy=2" in an
  // attribute, with such a match, the whole "&copy" is copied and decoding continues at "=2".
  if (in_attribute && !with_semicolon && p + matched < end &&
      (p[matched] == '=' || is_alnum(static_cast<unsigned char>(p[matched])))) {
    // Legacy attribute values such as "?a=1&copy=2" keep their text.
    out.push_back('&');
    out.append(p, matched);
    p += matched;
    return;
  }
  // `second` is 0 for names that stand for one code point.
  append_utf8(out, match->first);
  if (match->second) append_utf8(out, match->second);
  p += matched;
}

void Tokenizer::Impl::numeric_ref(std::string& out) {
  // p is at '#'.
  const char* q = p + 1;
  // Hexadecimal when an 'x' in either case follows '#'; the digits then start one byte later.
  const bool hex = q < end && (*q == 'x' || *q == 'X');
  const char* digits = hex ? q + 1 : q;
  const char* r = digits;
  std::uint32_t value = 0;
  if (hex) {
    for (; r < end; ++r) {
      const auto c = static_cast<unsigned char>(*r);
      unsigned d;
      if (is_digit(c)) d = c - '0';
      else if (static_cast<unsigned>((c | 0x20) - 'a') < 6u) d = (c | 0x20) - 'a' + 10;
      else break;
      // Clamping at 0x110000 keeps the accumulator from overflowing on long digit runs; any value
      // at the clamp still counts as out of range below.
      value = std::min<std::uint32_t>(value * 16 + d, 0x110000);
    }
  } else {
    for (; r < end && is_digit(static_cast<unsigned char>(*r)); ++r)
      value = std::min<std::uint32_t>(value * 10 + static_cast<unsigned>(*r - '0'), 0x110000);
  }
  // "&#;" and "&#xg" decode nothing: the '&' and the "#" or "#x" already read are appended as
  // text, and the rest is reread by the caller.
  if (r == digits) {
    // No digits: "&#" or "&#x" is text.
    out.push_back('&');
    append_range(out, p, digits);
    p = digits;
    return;
  }
  p = r;
  // The semicolon is optional; it is consumed only when present.
  if (p < end && *p == ';') ++p;
  char32_t cp = value;
  // Zero, values beyond the Unicode range and surrogates become U+FFFD. For 0x80..0x9F, a nonzero
  // table entry replaces the code point; for example, "&#128;" takes the entry at index 0.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F && kC1Replacements[cp - 0x80]) {
    cp = kC1Replacements[cp - 0x80];
  }
  append_utf8(out, cp);
}

// --- text states ---------------------------------------------------------

bool Tokenizer::Impl::data(Token& t) {
  // Ordinary text runs are copied in bulk between the bytes that matter here, '<' and '&';
  // references are decoded straight into the token's text.
  std::string& d = t.data;
  for (;;) {
    const char* q = find_any<'<', '&'>(p, end);
    append_range(d, p, q);
    p = q;
    if (p == end) return chars_or_eof(t);
    if (*p == '&') {
      ++p;
      char_ref(d, false);
      continue;
    }
    // '<' opens markup only before a letter, '!', '/' or '?'; otherwise it is text.
    if (p + 1 < end) {
      const auto c = static_cast<unsigned char>(p[1]);
      if (is_alpha(c) || c == '!' || c == '/' || c == '?') {
        ++p;
        state = S::TagOpen;
        // Text goes out before the markup: the tree builder's answer to it
        // may decide how the markup reads (CDATA sections).
        return d.empty() ? tag_open(t) : emit_chars(t);
      }
    }
    d.push_back('<');
    ++p;
  }
}

// RCDATA (with character references) and RAWTEXT (without).
template <bool References>
bool Tokenizer::Impl::raw_text(Token& t) {
  // Used for both RCDATA and RAWTEXT. Only an appropriate end tag leaves them; every other '<' is
  // text, and NUL is always replaced.
  std::string& d = t.data;
  for (;;) {
    const char* q = References ? find_any<'<', '&', '\0'>(p, end) : find_any<'<', '\0'>(p, end);
    append_range(d, p, q);
    p = q;
    if (p == end) return chars_or_eof(t);
    const char c = *p;
    if (References && c == '&') {
      ++p;
      char_ref(d, false);
    } else if (c == '\0') {
      ++p;
      d.append(kReplacement);
    } else if (const std::size_t len = appropriate_end_tag(p)) {
      return raw_text_end_tag(t, len);
    } else {
      d.push_back('<');
      ++p;
    }
  }
}

// PLAINTEXT never ends: everything up to the end of the input is text, with only NUL replaced.
bool Tokenizer::Impl::plaintext(Token& t) {
  std::string& d = t.data;
  for (;;) {
    const char* q = find_byte(p, end, '\0');
    append_range(d, p, q);
    p = q;
    if (p == end) return chars_or_eof(t);
    ++p;
    d.append(kReplacement);
  }
}

bool Tokenizer::Impl::script_data(Token& t) {
  std::string& d = t.data;
  // Works on a local copy of the state and writes it back only when returning, since every exit
  // from the loop is a return.
  S s = state;
  // '<' in the escaped states: an end tag, the start of a double escape, or text.
  auto escaped_less_than = [&]() -> int {
    if (p + 1 < end && p[1] == '/') {
      if (const std::size_t len = appropriate_end_tag(p)) {
        state = s;
        return raw_text_end_tag(t, len) ? 1 : 0;
      }
    } else if (p + 1 < end && is_alpha(static_cast<unsigned char>(p[1]))) {
      d.push_back('<');
      ++p;
      const char* q = p;
      while (q < end && is_alpha(static_cast<unsigned char>(*q))) ++q;
      const bool script = q - p == 6 && iequals_ascii(p, "script");
      append_range(d, p, q);
      p = q;
      s = S::ScriptDataEscaped;
      if (p < end && ends_tag_name(static_cast<unsigned char>(*p))) {
        d.push_back(*p++);
        if (script) s = S::ScriptDataDoubleEscaped;
      }
      return -1;
    }
    d.push_back('<');
    ++p;
    s = S::ScriptDataEscaped;
    return -1;
  };
  // After '<' in the double escaped states: "</script" leaves them.
  auto double_escaped_less_than = [&]() {
    d.push_back('<');
    ++p;
    s = S::ScriptDataDoubleEscaped;
    if (p < end && *p == '/') {
      d.push_back('/');
      ++p;
      const char* q = p;
      while (q < end && is_alpha(static_cast<unsigned char>(*q))) ++q;
      const bool script = q - p == 6 && iequals_ascii(p, "script");
      append_range(d, p, q);
      p = q;
      if (p < end && ends_tag_name(static_cast<unsigned char>(*p))) {
        d.push_back(*p++);
        if (script) s = S::ScriptDataEscaped;
      }
    }
  };
  for (;;) {
    if (p == end) {
      state = s;
      return chars_or_eof(t);
    }
    switch (s) {
      case S::ScriptData: {
        const char* q = find_any<'<', '\0'>(p, end);
        append_range(d, p, q);
        p = q;
        if (p == end) break;
        if (*p == '\0') {
          ++p;
          d.append(kReplacement);
        } else if (p + 1 < end && p[1] == '!') {
          // "<!--" enters the escaped states.
          d.append("<!");
          p += 2;
          if (p < end && *p == '-') {
            d.push_back('-');
            ++p;
            if (p < end && *p == '-') {
              d.push_back('-');
              ++p;
              s = S::ScriptDataEscapedDashDash;
            }
          }
        } else if (const std::size_t len = appropriate_end_tag(p)) {
          state = s;
          return raw_text_end_tag(t, len);
        } else {
          d.push_back('<');
          ++p;
        }
        break;
      }
      case S::ScriptDataEscaped: {
        const char* q = find_any<'-', '<', '\0'>(p, end);
        append_range(d, p, q);
        p = q;
        if (p == end) break;
        if (*p == '-') {
          d.push_back('-');
          ++p;
          s = S::ScriptDataEscapedDash;
        } else if (*p == '\0') {
          ++p;
          d.append(kReplacement);
        } else if (const int r = escaped_less_than(); r >= 0) {
          return r == 1;
        }
        break;
      }
      // Both dash states share this code: another '-' always leads to DashDash, and '>' leaves the
      // escape only from DashDash, as in "-->".
      case S::ScriptDataEscapedDash:
      case S::ScriptDataEscapedDashDash: {
        const char c = *p;
        if (c == '-') {
          d.push_back('-');
          ++p;
          s = S::ScriptDataEscapedDashDash;
        } else if (c == '<') {
          if (const int r = escaped_less_than(); r >= 0) return r == 1;
        } else if (c == '>' && s == S::ScriptDataEscapedDashDash) {
          d.push_back('>');
          ++p;
          s = S::ScriptData;
        } else if (c == '\0') {
          ++p;
          d.append(kReplacement);
          s = S::ScriptDataEscaped;
        } else {
          d.push_back(c);
          ++p;
          s = S::ScriptDataEscaped;
        }
        break;
      }
      case S::ScriptDataDoubleEscaped: {
        const char* q = find_any<'-', '<', '\0'>(p, end);
        append_range(d, p, q);
        p = q;
        if (p == end) break;
        if (*p == '-') {
          d.push_back('-');
          ++p;
          s = S::ScriptDataDoubleEscapedDash;
        } else if (*p == '\0') {
          ++p;
          d.append(kReplacement);
        } else {
          double_escaped_less_than();
        }
        break;
      }
      case S::ScriptDataDoubleEscapedDash:
      case S::ScriptDataDoubleEscapedDashDash: {
        const char c = *p;
        if (c == '-') {
          d.push_back('-');
          ++p;
          s = S::ScriptDataDoubleEscapedDashDash;
        } else if (c == '<') {
          double_escaped_less_than();
        } else if (c == '>' && s == S::ScriptDataDoubleEscapedDashDash) {
          d.push_back('>');
          ++p;
          s = S::ScriptData;
        } else if (c == '\0') {
          ++p;
          d.append(kReplacement);
          s = S::ScriptDataDoubleEscaped;
        } else {
          d.push_back(c);
          ++p;
          s = S::ScriptDataDoubleEscaped;
        }
        break;
      }
      // Not reachable: next() sends only the script data states here.
      default:
        break;
    }
  }
}

// --- tags ------------------------------------------------------------------

bool Tokenizer::Impl::tag_open(Token& t) {
  // p is past '<'.
  if (p == end) {
    t.data.push_back('<');
    state = S::Data;
    return false;
  }
  const auto c = static_cast<unsigned char>(*p);
  if (c == '!') {
    ++p;
    state = S::MarkupDeclarationOpen;
  } else if (c == '/') {
    ++p;
    state = S::EndTagOpen;
  } else if (is_alpha(c)) {
    // `p` still points at the letter, so tag() reads the name starting from it.
    begin_tag(t, TokenKind::StartTag);
    state = S::TagName;
    return tag(t);
  } else if (c == '?') {
    // The '?' is not consumed, so it becomes the first byte of the bogus comment.
    begin_comment(t);
    state = S::BogusComment;
  } else {
    t.data.push_back('<');
    state = S::Data;
  }
  return false;
}

bool Tokenizer::Impl::end_tag_open(Token& t) {
  if (p == end) {
    t.data.append("</");
    state = S::Data;
    return false;
  }
  const auto c = static_cast<unsigned char>(*p);
  if (is_alpha(c)) {
    begin_tag(t, TokenKind::EndTag);
    state = S::TagName;
    return tag(t);
  } else if (c == '>') {
    ++p;
    state = S::Data;
  } else {
    // The current byte is not consumed, so "</ x>" gives the comment " x".
    begin_comment(t);
    state = S::BogusComment;
  }
  return false;
}

// The tag states run as one loop with a label for each: a tag never spans
// two calls (it is emitted or, at the end of the input, dropped), and
// staying here spares a trip through the dispatcher for every attribute.
bool Tokenizer::Impl::tag(Token& t) {
  // A resumed call comes either from raw_text_end_tag or from the tag_open paths; with no case
  // matching, control falls through to read the tag name.
  switch (state) {
    case S::BeforeAttributeName: goto before_attribute_name;
    case S::SelfClosingStartTag: goto self_closing_start_tag;
    default: break;  // the tag name state
  }
  for (;;) {
    const char* q = scan_class<kStopTagName>(p, end);
    append_lower(t.tag_name, p, q);
    p = q;
    if (p == end) return eof_in_tag(t);
    // The byte that ended the name is consumed here, so white space leads to the attribute states
    // already past it.
    const char c = *p++;
    if (c == '>') return emit_tag(t);
    if (c == '/') goto self_closing_start_tag;
    if (c != '\0') goto before_attribute_name;
    t.tag_name.append(kReplacement);
  }

before_attribute_name:
  while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  // Both the end of the input and '/' or '>' are handled by the after-name state, which also
  // covers the end-of-input case.
  if (p == end || *p == '/' || *p == '>') goto after_attribute_name;
  start_attribute(t);
  // An '=' before any name byte becomes part of the name, so "<a =x>" has an attribute named "=x".
  if (*p == '=') {
    attribute_name(t).push_back('=');
    ++p;
  }

attribute_name: {
  std::string& name = attribute_name(t);
  for (;;) {
    const char* q = scan_class<kStopAttrName>(p, end);
    append_lower(name, p, q);
    p = q;
    // The loop goes on only at NUL, which becomes the replacement text; the name itself ends at
    // white space, '/', '>' or '='.
    if (p == end || *p != '\0') break;
    ++p;
    name.append(kReplacement);
  }
  finish_attribute_name(t);
  if (p < end && *p == '=') {
    ++p;
    goto before_attribute_value;
  }
}

after_attribute_name:
  while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  if (p == end) return eof_in_tag(t);
  switch (*p) {
    case '/': ++p; goto self_closing_start_tag;
    case '=': ++p; goto before_attribute_value;
    case '>': ++p; return emit_tag(t);
    // A new name without an '=' between: the previous attribute keeps an empty value, and the new
    // one takes the next free slot.
    default: start_attribute(t); goto attribute_name;
  }

before_attribute_value:
  while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  if (p < end) {
    if (*p == '"') {
      ++p;
      if (!quoted_value<'"'>()) return eof_in_tag(t);
      goto after_attribute_value_quoted;
    }
    if (*p == '\'') {
      ++p;
      if (!quoted_value<'\''>()) return eof_in_tag(t);
      goto after_attribute_value_quoted;
    }
    // "a=>" emits the tag with an empty value for `a`.
    if (*p == '>') {
      ++p;
      return emit_tag(t);
    }
  }
  // The attribute value (unquoted) state.
  for (std::string& v = *attr_value;;) {
    const char* q = scan_class<kStopUnquoted>(p, end);
    append_range(v, p, q);
    p = q;
    if (p == end) return eof_in_tag(t);
    const char c = *p++;
    if (c == '>') return emit_tag(t);
    // References in unquoted values use the attribute rules, so "&copy=2" may stay literal.
    if (c == '&') char_ref(v, true);
    else if (c == '\0') v.append(kReplacement);
    else goto before_attribute_name;
  }

after_attribute_value_quoted:
  if (p == end) return eof_in_tag(t);
  if (*p == '>') {
    ++p;
    return emit_tag(t);
  }
  if (*p == '/') {
    ++p;
    goto self_closing_start_tag;
  }
  // Only one white-space byte is consumed here; before_attribute_name skips the rest. With none,
  // as in "a='1'b='2'", the next attribute starts immediately.
  if (is_ws(static_cast<unsigned char>(*p))) ++p;
  goto before_attribute_name;

self_closing_start_tag:
  if (p == end) return eof_in_tag(t);
  if (*p == '>') {
    ++p;
    t.self_closing = true;
    return emit_tag(t);
  }
  // A '/' not directly followed by '>' is ignored, and the byte after it is read as the start of
  // the next attribute.
  goto before_attribute_name;
}

// An attribute value up to its closing quote; false at the end of the input.
template <char Quote>
bool Tokenizer::Impl::quoted_value() {
  // Appends to the value selected by start_attribute. At the end of the input it returns false so
  // that the caller drops the whole tag.
  std::string& v = *attr_value;
  for (;;) {
    const char* q = find_any<Quote, '&', '\0'>(p, end);
    append_range(v, p, q);
    p = q;
    if (p == end) return false;
    const char c = *p++;
    if (c == Quote) return true;
    if (c == '&') char_ref(v, true);
    else v.append(kReplacement);
  }
}

// --- comments ---------------------------------------------------------------

bool Tokenizer::Impl::bogus_comment(Token& t) {
  std::string& d = t.data;
  for (;;) {
    const char* q = find_any<'>', '\0'>(p, end);
    append_range(d, p, q);
    p = q;
    // An unterminated bogus comment is emitted with what it has; end-of-file follows on the next
    // call.
    if (p == end) return emit_comment(t);
    if (*p++ == '>') return emit_comment(t);
    d.append(kReplacement);
  }
}

bool Tokenizer::Impl::markup_declaration_open(Token& t) {
  const auto left = static_cast<std::size_t>(end - p);
  // "--" needs two bytes; a shorter remainder falls to the bogus comment.
  if (left >= 2 && p[0] == '-' && p[1] == '-') {
    p += 2;
    begin_comment(t);
    state = S::CommentStart;
  } else if (left >= 7 && iequals_ascii(p, "doctype")) {
    p += 7;
    state = S::Doctype;
  } else if (left >= 7 && std::memcmp(p, "[CDATA[", 7) == 0) {
    p += 7;
    // `cdata_allowed` comes from set_cdata_allowed. Because text is emitted before markup, the
    // tree builder has already seen everything before this "<!" when it sets it. When CDATA is not
    // allowed, the section becomes a bogus comment starting with "[CDATA[".
    if (cdata_allowed) {
      state = S::CdataSection;
    } else {
      begin_comment(t);
      t.data.assign("[CDATA[");
      state = S::BogusComment;
    }
  } else {
    begin_comment(t);
    state = S::BogusComment;
  }
  return false;
}

// Loops until a comment is emitted. Reaching the end of the input in any of these states emits the
// comment collected so far, and end-of-file follows.
bool Tokenizer::Impl::comment_states(Token& t) {
  std::string& d = t.data;
  for (;;) {
    switch (state) {
      case S::CommentStart:
        if (p < end && *p == '-') {
          ++p;
          state = S::CommentStartDash;
        } else if (p < end && *p == '>') {
          ++p;
          return emit_comment(t);
        } else {
          // Nothing is consumed, so the current byte is read again in the comment state.
          state = S::Comment;
        }
        break;
      case S::CommentStartDash:
        if (p == end) return emit_comment(t);
        if (*p == '-') {
          ++p;
          state = S::CommentEnd;
        } else if (*p == '>') {
          ++p;
          return emit_comment(t);
        } else {
          // The first '-' is added to the text only now, once it is clear that it does not begin
          // "-->".
          d.push_back('-');
          state = S::Comment;
        }
        break;
      case S::Comment: {
        const char* q = find_any<'<', '-', '\0'>(p, end);
        append_range(d, p, q);
        p = q;
        if (p == end) return emit_comment(t);
        const char c = *p++;
        // The '<' goes into the text right away; the states that follow only look for a nested
        // "<!--" and add the bytes they consume.
        if (c == '<') {
          d.push_back('<');
          state = S::CommentLessThanSign;
        } else if (c == '-') {
          state = S::CommentEndDash;
        } else {
          d.append(kReplacement);
        }
        break;
      }
      case S::CommentLessThanSign:
        if (p < end && *p == '!') {
          d.push_back('!');
          ++p;
          state = S::CommentLessThanSignBang;
        } else if (p < end && *p == '<') {
          d.push_back('<');
          ++p;
        } else {
          state = S::Comment;
        }
        break;
      case S::CommentLessThanSignBang:
        if (p < end && *p == '-') {
          ++p;
          state = S::CommentLessThanSignBangDash;
        } else {
          state = S::Comment;
        }
        break;
      case S::CommentLessThanSignBangDash:
        if (p < end && *p == '-') {
          ++p;
          state = S::CommentLessThanSignBangDashDash;
        } else {
          state = S::CommentEndDash;
        }
        break;
      case S::CommentLessThanSignBangDashDash:
        // "<!--" nested in a comment: an error either way, then the comment end.
        state = S::CommentEnd;
        break;
      case S::CommentEndDash:
        if (p == end) return emit_comment(t);
        if (*p == '-') {
          ++p;
          state = S::CommentEnd;
        } else {
          d.push_back('-');
          state = S::Comment;
        }
        break;
      // Extra dashes add one '-' each, so "<!-- a --x -->" gives " a --x ", and "--->" ends the
      // comment leaving a single '-' in the text.
      case S::CommentEnd:
        if (p == end) return emit_comment(t);
        if (*p == '>') {
          ++p;
          return emit_comment(t);
        } else if (*p == '!') {
          ++p;
          state = S::CommentEndBang;
        } else if (*p == '-') {
          ++p;
          d.push_back('-');
        } else {
          d.append("--");
          state = S::Comment;
        }
        break;
      case S::CommentEndBang:
        if (p == end) return emit_comment(t);
        if (*p == '-') {
          ++p;
          d.append("--!");
          state = S::CommentEndDash;
        } else if (*p == '>') {
          ++p;
          return emit_comment(t);
        } else {
          d.append("--!");
          state = S::Comment;
        }
        break;
      default:
        return false;
    }
  }
}

// --- doctype ----------------------------------------------------------------

bool Tokenizer::Impl::doctype_states(Token& t) {
  auto skip_ws = [&] {
    while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  };
  // Marks the identifier as present and empty even when its quotes close at once, and enters the
  // quoted state that matches the opening quote.
  auto open_identifier = [&](char quote, bool is_public) {
    ++p;
    if (is_public) {
      t.public_missing = false;
      t.public_id.clear();
      state = quote == '"' ? S::DoctypePublicIdentifierDoubleQuoted : S::DoctypePublicIdentifierSingleQuoted;
    } else {
      t.system_missing = false;
      t.system_id.clear();
      state = quote == '"' ? S::DoctypeSystemIdentifierDoubleQuoted : S::DoctypeSystemIdentifierSingleQuoted;
    }
  };
  // Returns true when it emitted the doctype: a '>' inside the quotes or the end of the input ends
  // it and forces quirks. Returns false after the closing quote, having set `after` as the state.
  auto identifier = [&](char quote, std::string& id, S after) -> bool {
    for (;;) {
      const char* q = p;
      while (q < end && *q != quote && *q != '>' && *q != '\0') ++q;
      append_range(id, p, q);
      p = q;
      if (p == end) return emit_doctype(t, true);
      const char c = *p++;
      if (c == quote) {
        state = after;
        return false;
      }
      if (c == '>') return emit_doctype(t, true);
      id.append(kReplacement);
    }
  };
  for (;;) {
    switch (state) {
      // At most one white-space byte is consumed here; BeforeDoctypeName skips any others.
      case S::Doctype:
        if (p == end) {
          // begin_doctype has not run yet on this path, so the fields are reset before the token
          // is emitted.
          begin_doctype(t);
          return emit_doctype(t, true);
        }
        if (is_ws(static_cast<unsigned char>(*p))) ++p;
        state = S::BeforeDoctypeName;
        break;
      case S::BeforeDoctypeName:
        skip_ws();
        // This state is entered once per doctype, so the fields are reset here. The first name
        // byte is not consumed; DoctypeName lowercases it together with the rest.
        begin_doctype(t);
        if (p == end) return emit_doctype(t, true);
        if (*p == '>') {
          ++p;
          return emit_doctype(t, true);
        }
        t.name_missing = false;
        state = S::DoctypeName;
        break;
      case S::DoctypeName:
        for (;;) {
          const char* q = p;
          while (q < end && !is_ws(static_cast<unsigned char>(*q)) && *q != '>' && *q != '\0') ++q;
          append_lower(t.doctype_name, p, q);
          p = q;
          if (p == end) return emit_doctype(t, true);
          const char c = *p++;
          if (c == '>') return emit_doctype(t);
          if (c != '\0') break;
          t.doctype_name.append(kReplacement);
        }
        state = S::AfterDoctypeName;
        break;
      case S::AfterDoctypeName:
        skip_ws();
        if (p == end) return emit_doctype(t, true);
        if (*p == '>') {
          ++p;
          return emit_doctype(t);
        }
        // Each keyword needs six bytes left and is matched without regard to case; any other word
        // makes the doctype bogus and forces quirks.
        if (end - p >= 6 && iequals_ascii(p, "public")) {
          p += 6;
          state = S::AfterDoctypePublicKeyword;
        } else if (end - p >= 6 && iequals_ascii(p, "system")) {
          p += 6;
          state = S::AfterDoctypeSystemKeyword;
        } else {
          t.force_quirks = true;
          state = S::BogusDoctype;
        }
        break;
      case S::AfterDoctypePublicKeyword:
      case S::AfterDoctypeSystemKeyword: {
        const bool is_public = state == S::AfterDoctypePublicKeyword;
        if (p == end) return emit_doctype(t, true);
        const char c = *p;
        if (is_ws(static_cast<unsigned char>(c))) {
          ++p;
          state = is_public ? S::BeforeDoctypePublicIdentifier : S::BeforeDoctypeSystemIdentifier;
        } else if (c == '"' || c == '\'') {
          open_identifier(c, is_public);
        } else if (c == '>') {
          ++p;
          return emit_doctype(t, true);
        } else {
          t.force_quirks = true;
          state = S::BogusDoctype;
        }
        break;
      }
      case S::BeforeDoctypePublicIdentifier:
      case S::BeforeDoctypeSystemIdentifier: {
        const bool is_public = state == S::BeforeDoctypePublicIdentifier;
        skip_ws();
        if (p == end) return emit_doctype(t, true);
        const char c = *p;
        if (c == '"' || c == '\'') {
          open_identifier(c, is_public);
        } else if (c == '>') {
          ++p;
          return emit_doctype(t, true);
        } else {
          t.force_quirks = true;
          state = S::BogusDoctype;
        }
        break;
      }
      case S::DoctypePublicIdentifierDoubleQuoted:
        if (identifier('"', t.public_id, S::AfterDoctypePublicIdentifier)) return true;
        break;
      case S::DoctypePublicIdentifierSingleQuoted:
        if (identifier('\'', t.public_id, S::AfterDoctypePublicIdentifier)) return true;
        break;
      case S::DoctypeSystemIdentifierDoubleQuoted:
        if (identifier('"', t.system_id, S::AfterDoctypeSystemIdentifier)) return true;
        break;
      case S::DoctypeSystemIdentifierSingleQuoted:
        if (identifier('\'', t.system_id, S::AfterDoctypeSystemIdentifier)) return true;
        break;
      case S::AfterDoctypePublicIdentifier:
      case S::BetweenDoctypePublicAndSystemIdentifiers: {
        // The state after the public identifier consumes at most one white-space byte before
        // moving to the state between the identifiers, which skips the rest. Both accept '>'
        // without quirks, and a quote opens the system identifier.
        if (state == S::AfterDoctypePublicIdentifier) {
          if (p < end && is_ws(static_cast<unsigned char>(*p))) {
            ++p;
            state = S::BetweenDoctypePublicAndSystemIdentifiers;
            break;
          }
        } else {
          skip_ws();
        }
        if (p == end) return emit_doctype(t, true);
        const char c = *p;
        if (c == '>') {
          ++p;
          return emit_doctype(t);
        }
        if (c == '"' || c == '\'') {
          open_identifier(c, false);
        } else {
          t.force_quirks = true;
          state = S::BogusDoctype;
        }
        break;
      }
      case S::AfterDoctypeSystemIdentifier:
        skip_ws();
        if (p == end) return emit_doctype(t, true);
        if (*p == '>') {
          ++p;
          return emit_doctype(t);
        }
        // Trailing junk does not make the document quirky.
        state = S::BogusDoctype;
        break;
      // Skips to just past the next '>', or to the end. The doctype is emitted with whatever was
      // read; force_quirks is set only where an earlier state set it.
      case S::BogusDoctype: {
        const char* q = find_byte(p, end, '>');
        p = q == end ? end : q + 1;
        return emit_doctype(t);
      }
      default:
        return false;
    }
  }
}

// --- CDATA sections -----------------------------------------------------------

bool Tokenizer::Impl::cdata_states(Token& t) {
  // Text runs up to ']' are copied in bulk. A ']' is held back until it is clear whether it begins
  // "]]>".
  std::string& d = t.data;
  for (;;) {
    switch (state) {
      case S::CdataSection: {
        const char* q = find_byte(p, end, ']');
        append_range(d, p, q);
        p = q;
        // A section left open at the end of the input delivers its text, and the state returns to
        // Data.
        if (p == end) {
          state = S::Data;
          return chars_or_eof(t);
        }
        ++p;
        state = S::CdataSectionBracket;
        break;
      }
      case S::CdataSectionBracket:
        if (p < end && *p == ']') {
          ++p;
          state = S::CdataSectionEnd;
        } else {
          d.push_back(']');
          state = S::CdataSection;
        }
        break;
      // "]]]>" adds one ']' and stays in this state, so only the last two brackets and the '>' end
      // the section.
      case S::CdataSectionEnd:
        if (p < end && *p == ']') {
          ++p;
          d.push_back(']');
        } else if (p < end && *p == '>') {
          ++p;
          // Returning false leaves the section's text in t.data, so data() appends the text that
          // follows and both go out as one character token.
          state = S::Data;
          return false;
        } else {
          d.append("]]");
          state = S::CdataSection;
        }
        break;
      default:
        return false;
    }
  }
}

bool Tokenizer::Impl::next(Token& t) {
  // Once end-of-file has been delivered, every further call returns false without touching `t`.
  if (finished) return false;
  // t.data is cleared once per call, not for each state, so text put back by one state (such as a
  // lone '<') reaches the state that emits it.
  t.data.clear();
  for (;;) {
    bool emitted = false;
    switch (state) {
      case S::Data: emitted = data(t); break;
      case S::RcData: emitted = raw_text<true>(t); break;
      case S::RawText: emitted = raw_text<false>(t); break;
      case S::PlainText: emitted = plaintext(t); break;
      case S::ScriptData:
      case S::ScriptDataEscaped:
      case S::ScriptDataEscapedDash:
      case S::ScriptDataEscapedDashDash:
      case S::ScriptDataDoubleEscaped:
      case S::ScriptDataDoubleEscapedDash:
      case S::ScriptDataDoubleEscapedDashDash: emitted = script_data(t); break;
      case S::TagOpen: emitted = tag_open(t); break;
      case S::EndTagOpen: emitted = end_tag_open(t); break;
      case S::TagName:
      case S::BeforeAttributeName:
      case S::SelfClosingStartTag: emitted = tag(t); break;
      case S::BogusComment: emitted = bogus_comment(t); break;
      case S::MarkupDeclarationOpen: emitted = markup_declaration_open(t); break;
      case S::CommentStart:
      case S::CommentStartDash:
      case S::Comment:
      case S::CommentLessThanSign:
      case S::CommentLessThanSignBang:
      case S::CommentLessThanSignBangDash:
      case S::CommentLessThanSignBangDashDash:
      case S::CommentEndDash:
      case S::CommentEnd:
      case S::CommentEndBang: emitted = comment_states(t); break;
      case S::CdataSection:
      case S::CdataSectionBracket:
      case S::CdataSectionEnd: emitted = cdata_states(t); break;
      // Every state without a case above lands here, including all the doctype states.
      default: emitted = doctype_states(t); break;
    }
    if (emitted) return true;
  }
}

Tokenizer::Tokenizer(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
Tokenizer::~Tokenizer() = default;

bool Tokenizer::next(Token& out) { return impl_->next(out); }

// Takes effect at the next call to next(); emit_tag resets the state to Data, so this must be
// called after the start tag it responds to has been delivered.
void Tokenizer::set_state(TokenizerState state) {
  switch (state) {
    case TokenizerState::Data: impl_->state = S::Data; break;
    case TokenizerState::RcData: impl_->state = S::RcData; break;
    case TokenizerState::RawText: impl_->state = S::RawText; break;
    case TokenizerState::ScriptData: impl_->state = S::ScriptData; break;
    case TokenizerState::PlainText: impl_->state = S::PlainText; break;
  }
}

// Lowercases the name so that appropriate_end_tag, which folds only the input, can compare bytes
// directly.
void Tokenizer::set_last_start_tag(std::string_view name) {
  impl_->last_start_tag.clear();
  append_lower(impl_->last_start_tag, name.data(), name.data() + name.size());
}

void Tokenizer::set_cdata_allowed(bool allowed) { impl_->cdata_allowed = allowed; }

}  // namespace tarnwick::html
