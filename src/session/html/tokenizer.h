// The HTML tokenizer: turns the bytes of one document into doctype, tag,
// comment and character tokens. The tree builder drives it: it switches the
// state for raw text elements, tells it the last start tag and whether the
// adjusted current node is foreign (CDATA sections are only allowed there).
//
//   Tokenizer tok(text);
//   Token t;
//   while (tok.next(t)) { ... if (t.kind == TokenKind::EndOfFile) break; }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::html {

enum class TokenKind : std::uint8_t { Doctype, StartTag, EndTag, Comment, Character, EndOfFile };

// The states the tree builder may set. Every other state is internal.
enum class TokenizerState : std::uint8_t { Data, RcData, RawText, ScriptData, PlainText };

struct TokenAttribute {
  std::string name;   // lower-cased as the tokenizer produced it
  std::string value;  // UTF-8
};

// One token. next() reuses the object: strings keep their capacity between
// tokens, so a caller that needs a value after the next call copies it.
struct Token {
  TokenKind kind = TokenKind::EndOfFile;

  // Doctype.
  std::string doctype_name;
  std::string public_id;
  std::string system_id;
  bool name_missing = true;
  bool public_missing = true;
  bool system_missing = true;
  bool force_quirks = false;

  // Start and end tags: lower-cased name; attributes in source order with
  // later duplicates already dropped.
  std::string tag_name;
  bool self_closing = false;
  std::vector<TokenAttribute> attributes;
  std::size_t attribute_count = 0;  // attributes[0, attribute_count) are this tag's

  // Comment text, or a run of characters (UTF-8). A character token may hold
  // many characters; the tree builder splits runs where it needs to (white
  // space, U+0000). U+0000 is delivered as the byte 0 where the Standard
  // keeps it for the tree builder (data state), already replaced by U+FFFD
  // elsewhere.
  std::string data;
};

class Tokenizer {
 public:
  // `input` is UTF-8 (invalid sequences read as U+FFFD); it must outlive the
  // tokenizer. CR and CRLF read as LF.
  explicit Tokenizer(std::string_view input);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Fills `out` with the next token. Returns false after the EndOfFile token
  // has been delivered once.
  bool next(Token& out);

  void set_state(TokenizerState state);
  // The name an end tag must carry to be "appropriate" in the RCDATA, raw
  // text and script data states.
  void set_last_start_tag(std::string_view name);
  // Whether `<![CDATA[` opens a CDATA section (the adjusted current node is
  // not in the HTML namespace).
  void set_cdata_allowed(bool allowed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::html
