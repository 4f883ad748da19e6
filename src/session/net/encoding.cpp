#include "session/net/encoding.h"

#include <unicode/uchar.h>
#include <unicode/ucsdet.h>
#include <unicode/utf8.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "session/net/decoder.h"
#include "settings/text.h"
#include "support/utf8.h"

namespace tarnwick::net {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > 64) return std::nullopt;
  // Lower-cased on the stack: every response with a charset comes here.
  char buf[64];
  for (std::size_t i = 0; i < label.size(); ++i) buf[i] = text::ascii_lower(label[i]);
  const std::string_view key(buf, label.size());
  const EncodingLabel* end = kEncodingLabels + kEncodingLabelCount;
  const EncodingLabel* it =
      std::lower_bound(kEncodingLabels, end, key, [](const EncodingLabel& l, std::string_view k) { return l.label < k; });
  if (it != end && it->label == key) return std::string_view(it->name);
  return std::nullopt;
}

std::string decode_with_encoding(std::string_view enc, std::string_view s) {
  if (enc == "utf-8") return repair_utf8(s);
  auto decoder = Decoder::of(enc);
  if (!decoder) return repair_utf8(s);
  std::string out;
  decoder->decode(s, true, out);
  return out;
}

namespace {

// The WHATWG encoding a detector names; none for a name the label table
// lacks, the replacement encoding or UTF-16, which no page without a mark
// is read as. uchardet has two names of its own.
std::optional<std::string_view> detected_encoding(std::string_view name) {
  if (text::ascii_iequals(name, "uhc")) return "euc-kr";
  if (text::ascii_iequals(name, "mac-cyrillic")) return "x-mac-cyrillic";
  auto encoding = encoding_for_label(name);
  if (!encoding || *encoding == "replacement" || *encoding == "utf-16be" || *encoding == "utf-16le") return std::nullopt;
  return encoding;
}

// ICU names the ISO or the windows member of these pairs by whether C1
// bytes occur, and uchardet need not agree on which: either confirms the
// other. KOI8-U is KOI8-R with Ukrainian letters.
std::string_view encoding_family(std::string_view enc) {
  if (enc == "iso-8859-2") return "windows-1250";
  if (enc == "iso-8859-6") return "windows-1256";
  if (enc == "iso-8859-7") return "windows-1253";
  if (enc == "iso-8859-8" || enc == "iso-8859-8-i") return "windows-1255";
  if (enc == "gb18030") return "gbk";
  if (enc == "koi8-u") return "koi8-r";
  return enc;
}

// The encodings ICU's detector has a recognizer for, by family.
bool icu_recognizes(std::string_view family) {
  static constexpr std::string_view kFamilies[] = {
      "utf-8",        "shift_jis",    "euc-jp",       "iso-2022-jp",  "gbk",          "big5",
      "euc-kr",       "windows-1252", "windows-1250", "windows-1251", "windows-1253", "windows-1254",
      "windows-1255", "windows-1256", "iso-8859-5",   "koi8-r"};
  return std::ranges::find(kFamilies, family) != std::end(kFamilies);
}

bool is_multibyte(std::string_view enc) {
  return enc == "shift_jis" || enc == "euc-jp" || enc == "iso-2022-jp" || enc == "gbk" || enc == "gb18030" ||
         enc == "big5" || enc == "euc-kr" || enc == "utf-8";
}

// Single-byte encodings of scripts other than Latin: their text is bytes
// above 0x7F word after word.
bool is_other_script(std::string_view enc) {
  static constexpr std::string_view kEncodings[] = {
      "windows-1251", "koi8-r",      "koi8-u",       "ibm866",       "iso-8859-5",   "x-mac-cyrillic", "windows-1253",
      "iso-8859-7",   "windows-1255", "iso-8859-8",  "iso-8859-8-i", "windows-1256", "iso-8859-6",     "windows-874"};
  return std::ranges::find(kEncodings, enc) != std::end(kEncodings);
}

bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// What detection reads: the first 64 KB, or, when those are all ASCII (a
// long inline script, say), 64 KB from the markup just before the first
// byte above 0x7F. Like Chromium, it looks for that byte in the first
// 256 KB only.
std::string_view detection_sample(std::string_view bytes) {
  constexpr std::size_t kSample = 64 * 1024, kLookAhead = 256 * 1024, kLead = 1024;
  const std::string_view ahead = bytes.substr(0, kLookAhead);
  const std::size_t first = std::ranges::find_if(ahead, is_high) - ahead.begin();
  if (first < kSample || first == ahead.size()) return bytes.substr(0, kSample);
  std::size_t start = first - kLead;
  if (const std::size_t tag = bytes.find('<', start); tag < first) start = tag;
  return bytes.substr(start, kSample);
}

std::size_t count_high_bytes(std::string_view bytes) { return std::ranges::count_if(bytes, is_high); }

// What a single-byte encoding makes of each byte above 0x7F.
std::array<char32_t, 128> high_half(std::string_view enc) {
  std::string bytes(128, '\0');
  for (std::size_t i = 0; i < 128; ++i) bytes[i] = static_cast<char>(0x80 + i);
  const std::string text = decode_with_encoding(enc, bytes);
  std::array<char32_t, 128> out;
  out.fill(0xFFFD);
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::size_t i = 0; i < 128 && at < length; ++i) {
    UChar32 c;
    U8_NEXT(text.data(), at, length, c);
    out[i] = c < 0 ? 0xFFFD : char32_t(c);
  }
  return out;
}

// Letters, and the marks Thai and Hebrew write their vowels with.
bool is_letter(char32_t c) { return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

// Whether the text holds a word of three letters or more above 0x7F, as
// `enc` reads them: a word of a script of its own. Runs of signs (a
// no-break space, a dash and a euro sign) say nothing.
bool holds_high_word(std::string_view enc, std::string_view bytes) {
  const std::array<char32_t, 128> half = high_half(enc);
  std::size_t run = 0;
  for (char c : bytes) {
    const bool letter = is_high(c) && is_letter(half[static_cast<unsigned char>(c) - 0x80]);
    run = letter ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

// The letters, lower-cased, that `enc` makes of the bytes above 0x7F that
// occur in the text; with `unlike`, only those of bytes that `unlike` reads
// otherwise.
std::u32string high_letters(std::string_view enc, std::string_view bytes, std::string_view unlike = {}) {
  std::array<bool, 128> seen{};
  for (char c : bytes)
    if (is_high(c)) seen[static_cast<unsigned char>(c) - 0x80] = true;
  const std::array<char32_t, 128> half = high_half(enc);
  std::array<char32_t, 128> other{};
  if (!unlike.empty()) other = high_half(unlike);
  std::u32string out;
  for (std::size_t i = 0; i < 128; ++i)
    if (seen[i] && is_letter(half[i]) && half[i] != other[i]) out.push_back(char32_t(u_tolower(UChar32(half[i]))));
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool written_in(const std::u32string& letters, std::u32string_view alphabet) {
  return std::ranges::all_of(letters, [&](char32_t c) { return alphabet.find(c) != std::u32string_view::npos; });
}

// The letters beyond ASCII of Lithuanian, Latvian and Estonian, and of the
// languages written in windows-1252.
constexpr std::u32string_view kBalticAlphabets[] = {
    U"ąčęėįšųūž",    // Lithuanian
    U"āčēģīķļņšūž",  // Latvian
    U"äõöüšž",       // Estonian
};
constexpr std::u32string_view kWesternAlphabets[] = {
    U"àâæçéèêëîïôœùûüÿ",  // French
    U"äöüß",              // German
    U"áéíñóúü",           // Spanish
    U"àáâãçéêíóôõúü",     // Portuguese
    U"àèéìíîòóùú",        // Italian
    U"áàéèëíïóöúü",       // Dutch
    U"äåéö",              // Swedish
    U"åæéøó",             // Danish and Norwegian
    U"äåöšž",             // Finnish
    U"áæéíðóöúýþ",        // Icelandic
    U"àçéèíïòóúü",        // Catalan
};

// Whether the letters `enc` makes of the text's bytes above 0x7F, where
// windows-1252 reads them otherwise, are all letters of one Baltic language
// (a name such as "José" reads alike in both).
bool baltic_letters(std::string_view enc, std::string_view bytes) {
  const std::u32string letters = high_letters(enc, bytes, "windows-1252");
  return !letters.empty() && std::ranges::any_of(kBalticAlphabets, [&](auto a) { return written_in(letters, a); });
}

// Whether windows-1252 makes of the text's bytes above 0x7F letters that one
// language it serves writes together.
bool western_letters(std::string_view bytes) {
  const std::u32string letters = high_letters("windows-1252", bytes);
  return std::ranges::any_of(kWesternAlphabets, [&](auto a) { return written_in(letters, a); });
}

// uchardet's answer as Chromium reads such text. Latin-2 (and Romanian,
// which uchardet calls ISO-8859-16) is windows-1250, unless the bytes are
// ISO-8859-2's: no C1 bytes (windows-1250 letters, ISO controls), and a
// byte that ISO-8859-2 reads as a common letter and windows-1250 as a sign
// (ą ś Ą Ś Š Ž Ź for ± ¶ ˇ ¦ © ® ¬). KOI8-R is KOI8-U where a byte holds
// a Ukrainian letter, which KOI8-R spends on box drawing.
std::string_view as_chromium_reads(std::string_view enc, std::string_view bytes) {
  auto holds_any = [&](std::string_view of) { return bytes.find_first_of(of) != std::string_view::npos; };
  if (enc == "iso-8859-2" || enc == "windows-1250" || enc == "iso-8859-16") {
    const bool c1 = std::ranges::any_of(bytes, [](char c) { return is_high(c) && static_cast<unsigned char>(c) < 0xA0; });
    return !c1 && holds_any("\xA1\xA6\xA9\xAC\xAE\xB1\xB6") ? "iso-8859-2" : "windows-1250";
  }
  if (enc == "koi8-r" && holds_any("\xA4\xA6\xA7\xAD\xB4\xB6\xB7\xBD")) return "koi8-u";
  // Chromium has no reading of its own for either: it reads Baltic text as
  // windows-1257 and Mac Cyrillic as windows-1251.
  if (enc == "iso-8859-13") return "windows-1257";
  if (enc == "x-mac-cyrillic") return "windows-1251";
  return enc;
}

}  // namespace

std::optional<std::string_view> detect_html_encoding(std::string_view bytes) {
  bytes = detection_sample(bytes);
  // uchardet proposes: on short pages and on Cyrillic and Central European
  // text it reads what Chromium reads where ICU's confidence is low.
  std::string proposal;
  {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> ud(uchardet_new(), &uchardet_delete);
    if (!ud || uchardet_handle_data(ud.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
    uchardet_data_end(ud.get());
    if (const char* name = uchardet_get_charset(ud.get())) proposal = name;
  }
  std::optional<std::string_view> proposed = detected_encoding(proposal);
  if (!proposed) return std::nullopt;
  proposed = as_chromium_reads(*proposed, bytes);
  if (*proposed == "windows-1252") return proposed;
  // Text in a script of its own is no Latin text, whatever the English of a
  // page frame around it would make ICU think: one word of it is enough.
  if (is_other_script(*proposed) && holds_high_word(*proposed, bytes)) return proposed;
  // ICU vetoes. Its own best guess is not taken: it is sure of wrong
  // answers on a few bytes (KOI8-R at 60 for "<p>" and one accented
  // letter) and unsure of right ones.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
  if (U_FAILURE(status) || !detector) return std::nullopt;
  ucsdet_enableInputFilter(detector.get(), true);  // markup is skipped
  ucsdet_setText(detector.get(), bytes.data(), std::int32_t(bytes.size()), &status);
  std::int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  if (U_FAILURE(status) || !matches) return std::nullopt;
  std::int32_t proposal_confidence = -1, latin_confidence = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    UErrorCode st = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &st);
    const std::int32_t confidence = ucsdet_getConfidence(matches[i], &st);
    if (U_FAILURE(st) || !name) continue;
    auto enc = detected_encoding(name);
    if (!enc) continue;
    if (encoding_family(*enc) == encoding_family(*proposed)) proposal_confidence = std::max(proposal_confidence, confidence);
    if (*enc == "windows-1252") latin_confidence = std::max(latin_confidence, confidence);
  }
  // A multibyte proposal needs only to be possible.
  if (is_multibyte(*proposed)) return proposal_confidence >= 0 ? proposed : std::nullopt;
  // An encoding ICU has no recognizer for (Thai, say) it can only veto by
  // finding the text plausible as windows-1252: ICU gives that under 20 to
  // text in other scripts and 40 and more to Latin text of a sentence. On a
  // few letters it may say nothing of windows-1252, which tells nothing.
  const bool latin_unlikely = latin_confidence >= 0 && latin_confidence < 20;
  // ICU has no recognizer for Baltic text either, and finds a sentence of
  // Latin letters plausible as windows-1252 whatever they are. The reading
  // tells from windows-1252's by its letters: where the two differ, they must
  // be one Baltic language's, and windows-1252's letters no one language's
  // it serves ("aikštė" as "aikðtë"); where windows-1252 reads a language
  // too (Latvian "ā" and "ē" as French "â" and "ç", Lithuanian "š" as
  // Icelandic "ð"), ICU must find windows-1252 unlikely.
  if (*proposed == "windows-1257" || *proposed == "iso-8859-4") {
    if (!baltic_letters(*proposed, bytes)) return std::nullopt;
    return !western_letters(bytes) || latin_unlikely ? proposed : std::nullopt;
  }
  if (!icu_recognizes(encoding_family(*proposed))) return latin_unlikely ? proposed : std::nullopt;
  if (proposal_confidence < 0) return std::nullopt;
  // ICU counts a page's ASCII words too, so an English frame around a few
  // lines of Central European text puts windows-1252 ahead. Given four
  // letters or more above 0x7F, uchardet's reading stands while
  // windows-1252 leads it by less than 25 points (Catalan and Dutch
  // sentences that uchardet takes for Latin-2 trail by 25); on fewer, where
  // uchardet guesses wrong, windows-1252 must trail.
  const std::int32_t lead = count_high_bytes(bytes) >= 4 ? 25 : 0;
  return proposal_confidence > latin_confidence - lead ? proposed : std::nullopt;
}

std::optional<ByteOrderMark> sniff_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark{"utf-8", 3};
  if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark{"utf-16be", 2};
  if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark{"utf-16le", 2};
  return std::nullopt;
}

namespace {

constexpr std::size_t kPrescanBytes = 1024;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view lit) {
  if (s.size() - at < lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i)
    if (text::ascii_lower(s[at + i]) != lit[i]) return false;
  return true;
}

struct PrescanAttribute {
  std::string name, value;
};

// "Get an attribute". None at a '>' or when the bytes run out (then `pos`
// is at the end, which ends the whole scan).
std::optional<PrescanAttribute> get_attribute(std::string_view b, std::size_t& pos) {
  while (pos < b.size() && (is_ascii_space(b[pos]) || b[pos] == '/')) ++pos;
  if (pos >= b.size() || b[pos] == '>') return std::nullopt;
  PrescanAttribute a;
  bool has_value = false;
  for (;; ++pos) {
    if (pos >= b.size()) return std::nullopt;
    const char c = b[pos];
    if (c == '=' && !a.name.empty()) {
      ++pos;
      has_value = true;
      break;
    }
    if (is_ascii_space(c)) break;
    if (c == '/' || c == '>') return a;
    a.name.push_back(text::ascii_lower(c));
  }
  if (!has_value) {
    while (pos < b.size() && is_ascii_space(b[pos])) ++pos;
    if (pos >= b.size()) return std::nullopt;
    if (b[pos] != '=') return a;
    ++pos;
  }
  while (pos < b.size() && is_ascii_space(b[pos])) ++pos;
  if (pos >= b.size()) return std::nullopt;
  if (b[pos] == '"' || b[pos] == '\'') {
    const char quote = b[pos];
    for (++pos; pos < b.size(); ++pos) {
      if (b[pos] == quote) {
        ++pos;
        return a;
      }
      a.value.push_back(text::ascii_lower(b[pos]));
    }
    return std::nullopt;
  }
  if (b[pos] == '>') return a;
  for (; pos < b.size(); ++pos) {
    if (is_ascii_space(b[pos]) || b[pos] == '>') return a;
    a.value.push_back(text::ascii_lower(b[pos]));
  }
  return std::nullopt;
}

// "Extracting a character encoding from a meta element" (the content
// attribute's value, already lower case).
std::optional<std::string_view> charset_from_content(std::string_view s) {
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find("charset", pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 7;
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '"' || s[pos] == '\'') {
      std::size_t end = s.find(s[pos], pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return encoding_for_label(s.substr(pos + 1, end - pos - 1));
    }
    std::size_t end = pos;
    while (end < s.size() && !is_ascii_space(s[end]) && s[end] != ';') ++end;
    return encoding_for_label(s.substr(pos, end - pos));
  }
}

// Elements that may stand in a document's head: past the first 1024 bytes
// only these (and comments) keep the scan going.
bool is_head_element(std::string_view name) {
  static constexpr std::string_view kNames[] = {"html",  "head",   "meta",     "title",   "base",
                                                "link",  "style",  "script",   "noscript", "template"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

// Elements whose content is text to the tokenizer: their text and any
// '<' inside them say nothing about where the head ends.
bool is_raw_text_element(std::string_view name) {
  return name == "title" || name == "style" || name == "script" || name == "noscript" || name == "template";
}

}  // namespace

std::optional<std::string_view> prescan_html_encoding(std::string_view b) {
  if (b.starts_with(std::string_view("<\0?\0x\0", 6))) return "utf-16le";
  if (b.starts_with(std::string_view("\0<\0?\0x", 6))) return "utf-16be";
  bool only_head = true;
  std::string raw_text;  // the raw-text element the scan is inside, if any
  std::size_t pos = 0;
  while (pos < b.size()) {
    if (pos >= kPrescanBytes && !only_head) return std::nullopt;
    if (b.substr(pos, 4) == "<!--") {
      // The comment ends at the first '>' preceded by "--" ("<!-->" counts).
      std::size_t end = b.find("-->", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
      continue;
    }
    if (starts_with_nocase(b, pos, "<meta") && pos + 5 < b.size() && (is_ascii_space(b[pos + 5]) || b[pos + 5] == '/')) {
      pos += 6;
      // Only the first of each name counts, and only three names matter:
      // remembering just those finds a repeat at once, however many other
      // attributes the tag has.
      bool seen_http_equiv = false, seen_content = false, seen_charset = false;
      bool got_pragma = false;
      std::optional<bool> need_pragma;
      bool charset_known = false;  // the charset is no longer null
      std::optional<std::string_view> charset;
      while (auto a = get_attribute(b, pos)) {
        if (a->name == "http-equiv") {
          if (!std::exchange(seen_http_equiv, true) && a->value == "content-type") got_pragma = true;
        } else if (a->name == "content") {
          if (std::exchange(seen_content, true)) continue;
          auto found = charset_from_content(a->value);
          if (found && !charset_known) {
            charset = found;
            charset_known = true;
            need_pragma = true;
          }
        } else if (a->name == "charset") {
          if (std::exchange(seen_charset, true)) continue;
          charset = encoding_for_label(a->value);
          charset_known = true;
          need_pragma = false;
        }
      }
      if (pos >= b.size()) return std::nullopt;
      if (need_pragma && (!*need_pragma || got_pragma) && charset) {
        if (*charset == "utf-16be" || *charset == "utf-16le") return "utf-8";
        if (*charset == "x-user-defined") return "windows-1252";
        return charset;
      }
      ++pos;
      continue;
    }
    if (b[pos] == '<' && pos + 1 < b.size() &&
        (is_alpha(b[pos + 1]) || (b[pos + 1] == '/' && pos + 2 < b.size() && is_alpha(b[pos + 2])))) {
      const bool end_tag = b[pos + 1] == '/';
      const std::size_t name_start = pos + (end_tag ? 2 : 1);
      pos = name_start;
      while (pos < b.size() && !is_ascii_space(b[pos]) && b[pos] != '>') ++pos;
      std::string name;
      for (char c : b.substr(name_start, pos - name_start)) {
        if (c == '/') break;
        name.push_back(text::ascii_lower(c));
      }
      if (!raw_text.empty()) {
        if (end_tag && name == raw_text) raw_text.clear();
      } else if (!is_head_element(name)) {
        only_head = false;
      } else if (!end_tag && is_raw_text_element(name)) {
        raw_text = std::move(name);
      }
      while (get_attribute(b, pos)) {
      }
      if (pos >= b.size()) return std::nullopt;
      ++pos;
      continue;
    }
    if (b[pos] == '<' && pos + 1 < b.size() && (b[pos + 1] == '!' || b[pos + 1] == '/' || b[pos + 1] == '?')) {
      std::size_t end = b.find('>', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 1;
      continue;
    }
    if (raw_text.empty() && !is_ascii_space(b[pos])) only_head = false;
    ++pos;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view label, std::string_view bytes) {
  auto enc = encoding_for_label(label);
  if (!enc) return repair_utf8(bytes);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return repair_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_with_encoding("utf-16le", bytes.substr(2));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_with_encoding("utf-16be", bytes.substr(2));
  return decode_with_encoding(*enc, bytes);
}

}  // namespace tarnwick::net
