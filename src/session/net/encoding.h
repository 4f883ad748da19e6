// Response text decoding: the WHATWG label table, byte-order marks, the
// detection of undeclared encodings and the decoders (decoder.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

struct EncodingLabel {
  const char* label;
  const char* name;
};
// Every WHATWG label with its encoding name, sorted by label.
extern const EncodingLabel kEncodingLabels[];
extern const std::size_t kEncodingLabelCount;

// The WHATWG encoding name of a label (ASCII white space trimmed, ASCII case
// ignored), or none for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes with the named WHATWG encoding (a name such as "gbk", not a
// label) as the Encoding Standard does; malformed input becomes U+FFFD. An
// unknown name decodes as UTF-8.
std::string decode_with_encoding(std::string_view encoding, std::string_view bytes);
// The Encoding Standard's BOM sniff: the encoding a byte-order mark names
// (utf-8, utf-16le or utf-16be) and the mark's length.
struct ByteOrderMark {
  std::string_view encoding;
  std::size_t length;
};
std::optional<ByteOrderMark> sniff_bom(std::string_view bytes);

// The HTML Standard's prescan of a byte stream for its encoding (<meta
// charset> and <meta http-equiv=content-type content="...charset=...">),
// giving the encoding's name after the prescan's own adjustments (utf-16 is
// utf-8, x-user-defined is windows-1252), or none when nothing is declared.
// Past the first 1024 bytes the scan goes on only while nothing but
// comments, doctypes and head elements has been seen, as browsers do: long
// heads put their declaration late.
std::optional<std::string_view> prescan_html_encoding(std::string_view bytes);

// The encoding of an HTML body that declares none, as a WHATWG encoding
// name, read from its first 64 KB (or, past an ASCII start, from its first
// byte above 0x7F within 256 KB). uchardet proposes, named as Chromium
// reads such text (Latin-2 as windows-1250 unless the bytes are
// ISO-8859-2's, KOI8-R with Ukrainian letters as KOI8-U, ISO-8859-13 as
// windows-1257, Mac Cyrillic as windows-1251), and ICU's detector may
// refuse: a multibyte proposal it must find possible; a single-byte one for
// a script other than Latin stands where the text has a word of three such
// letters or more; a Baltic one stands where its letters are one Baltic
// language's and windows-1252's for the same bytes no one Western
// language's, or else where the text is unlikely as windows-1252, as for any
// other it has no recognizer for; any other it must find likelier than
// windows-1252, or, given four bytes above 0x7F or more, less likely by
// under 25 points. None when uchardet has no answer, ICU refuses it, or the
// answer is UTF-16, the replacement encoding or a name the label table lacks.
std::optional<std::string_view> detect_html_encoding(std::string_view bytes);

// Body decoding under a label: for a known label a UTF-8 or UTF-16 byte-order
// mark decides first, then the label's encoding; an unknown label decodes as
// lossy UTF-8.
std::string decode_body(std::string_view label, std::string_view bytes);

}  // namespace tarnwick::net
