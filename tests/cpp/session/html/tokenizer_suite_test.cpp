// The tokenizer against the html5lib tokenizer suite, plus what the suite
// cannot reach: input preprocessing of bytes, the hand-off to the tree
// builder between tokens, and inputs too large for a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "session/html/tokenizer.h"
#include "test_data.h"

namespace tarnwick::html {
namespace {

using nlohmann::json;

std::filesystem::path suite_dir() { return testing_data::dir() / "html5lib-tests"; }

// The suite's second round of unescaping ("\\uHHHH") is JSON's own escape
// once more. nullopt when the text holds a lone surrogate: such input has
// no UTF-8 form.
std::optional<std::string> unescape(const std::string& s) {
  std::string dumped = json(s).dump();
  for (std::size_t at = 0; (at = dumped.find("\\\\u", at)) != std::string::npos; at += 2) dumped.erase(at, 1);
  try {
    return json::parse(dumped).get<std::string>();
  } catch (const json::parse_error&) {
    return std::nullopt;
  }
}

std::optional<json> unescape_output(const json& tokens) {
  json out = json::array();
  for (const auto& tok : tokens) {
    json t = tok;
    for (auto& field : t) {
      if (!field.is_string()) continue;
      auto text = unescape(field.get<std::string>());
      if (!text) return std::nullopt;
      field = *text;
    }
    out.push_back(t);
  }
  return out;
}

// Adjacent character tokens as one, as the suite writes them.
json coalesce(const json& tokens) {
  json out = json::array();
  for (const auto& tok : tokens) {
    if (tok[0] == "Character" && !out.empty() && out.back()[0] == "Character") {
      out.back()[1] = out.back()[1].get<std::string>() + tok[1].get<std::string>();
    } else {
      out.push_back(tok);
    }
  }
  return out;
}

json nullable(bool missing, const std::string& s) { return missing ? json(nullptr) : json(s); }

json run(const std::string& input, const std::string& initial_state, const json& last_start_tag) {
  std::string text = input;
  // The CDATA section state is entered the way a document enters it.
  if (initial_state == "CDATA section state") text = "<![CDATA[" + text;
  Tokenizer tok(text);
  if (initial_state == "PLAINTEXT state") tok.set_state(TokenizerState::PlainText);
  else if (initial_state == "RCDATA state") tok.set_state(TokenizerState::RcData);
  else if (initial_state == "RAWTEXT state") tok.set_state(TokenizerState::RawText);
  else if (initial_state == "Script data state") tok.set_state(TokenizerState::ScriptData);
  else if (initial_state == "CDATA section state") tok.set_cdata_allowed(true);
  if (last_start_tag.is_string()) tok.set_last_start_tag(last_start_tag.get<std::string>());
  json out = json::array();
  Token t;
  while (tok.next(t)) {
    switch (t.kind) {
      case TokenKind::Doctype:
        out.push_back({"DOCTYPE", nullable(t.name_missing, t.doctype_name), nullable(t.public_missing, t.public_id),
                       nullable(t.system_missing, t.system_id), !t.force_quirks});
        break;
      case TokenKind::StartTag: {
        json attrs = json::object();
        for (std::size_t i = 0; i < t.attribute_count; ++i) attrs[t.attributes[i].name] = t.attributes[i].value;
        json tag = {"StartTag", t.tag_name, attrs};
        if (t.self_closing) tag.push_back(true);
        out.push_back(tag);
        break;
      }
      case TokenKind::EndTag: out.push_back({"EndTag", t.tag_name}); break;
      case TokenKind::Comment: out.push_back({"Comment", t.data}); break;
      case TokenKind::Character: out.push_back({"Character", t.data}); break;
      case TokenKind::EndOfFile: break;
    }
  }
  return coalesce(out);
}

TEST(TokenizerSuite, EveryTokenizerTest) {
  const auto dir = suite_dir() / "tokenizer";
  if (!std::filesystem::is_directory(dir)) FAIL() << "html5lib suite not found at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".test") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  int passed = 0, failed = 0, not_applicable = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    const json suite = json::parse(in);
    // xmlViolationTests cover the coercion to an XML infoset, which this
    // parser does not do.
    if (!suite.contains("tests")) continue;
    for (const auto& test : suite["tests"]) {
      bool lone_surrogate = false;
      std::string input = test["input"].get<std::string>();
      json expected = test["output"];
      if (test.value("doubleEscaped", false)) {
        auto in = unescape(input);
        auto out = unescape_output(expected);
        lone_surrogate = !in || !out;
        if (!lone_surrogate) {
          input = *in;
          expected = *out;
        }
      }
      json states = test.contains("initialStates") ? test["initialStates"] : json::array({"Data state"});
      for (const auto& state : states) {
        if (lone_surrogate) {
          // A lone surrogate has no UTF-8 form: our input is bytes.
          ++not_applicable;
          continue;
        }
        const json got = run(input, state.get<std::string>(), test.value("lastStartTag", json()));
        if (got == coalesce(expected)) {
          ++passed;
        } else {
          ++failed;
          ADD_FAILURE() << file.filename().string() << ": " << test["description"].get<std::string>() << " ["
                        << state.get<std::string>() << "]\n  input:    " << json(input).dump()
                        << "\n  expected: " << coalesce(expected).dump() << "\n  got:      " << got.dump();
        }
      }
    }
  }
  std::printf("html5lib tokenizer: %d passed, %d failed, %d not applicable (lone surrogates)\n", passed, failed,
              not_applicable);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(passed, 0);
}

// --- beyond the suite ----------------------------------------------------------

std::vector<std::string> tokens_of(std::string_view input) {
  // An exact-size heap copy, so a read past the end is a sanitizer error.
  auto buf = std::make_unique<char[]>(input.size());
  std::copy(input.begin(), input.end(), buf.get());
  Tokenizer tok(std::string_view(buf.get(), input.size()));
  std::vector<std::string> out;
  Token t;
  while (tok.next(t)) {
    std::string s;
    switch (t.kind) {
      case TokenKind::Character:
        if (!out.empty() && out.back()[0] == 'C') {
          out.back() += t.data;
          continue;
        }
        s = "C" + t.data;
        break;
      case TokenKind::StartTag:
        s = "S" + t.tag_name;
        for (std::size_t i = 0; i < t.attribute_count; ++i) s += " " + t.attributes[i].name + "=" + t.attributes[i].value;
        break;
      case TokenKind::EndTag: s = "E" + t.tag_name; break;
      case TokenKind::Comment: s = "#" + t.data; break;
      case TokenKind::Doctype: s = "D" + t.doctype_name; break;
      case TokenKind::EndOfFile: s = "$"; break;
    }
    out.push_back(s);
  }
  return out;
}

TEST(Tokenizer, PreprocessesBytes) {
  struct Case {
    std::string input;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", {"$"}},
      {"a\r\nb\rc\r\r\nd\r", {"Ca\nb\nc\n\nd\n", "$"}},
      {"<a x='1\r\n2'>\r", {"Sa x=1\n2", "C\n", "$"}},
      {"<!--\r-->", {"#\n", "$"}},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\x80" "b", {"Ca\xEF\xBF\xBD" "b", "$"}},
      {"\xE0\x80", {"C\xEF\xBF\xBD\xEF\xBF\xBD", "$"}},               // overlong lead, then a lone continuation
      {"\xED\xA0\x80", {"C\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "$"}},  // an encoded surrogate
      {"\xF0\x9F\x98", {"C\xEF\xBF\xBD", "$"}},                        // truncated at the end
      {"\xF0\x9F\x98<b>", {"C\xEF\xBF\xBD", "Sb", "$"}},
      {"<p t=\"\xC3\">", {"Sp t=\xEF\xBF\xBD", "$"}},
      {"\xF4\x90\x80\x80", {"C\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "$"}},  // above U+10FFFF
      // Controls and noncharacters are kept.
      {"\x01\x7F\xC2\x80\xEF\xB7\x90", {"C\x01\x7F\xC2\x80\xEF\xB7\x90", "$"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.input), c.tokens) << json(c.input).dump();
}

TEST(Tokenizer, NulPerState) {
  using namespace std::string_literals;
  // Data keeps U+0000 for the tree builder; everywhere else it is U+FFFD.
  EXPECT_EQ(tokens_of("a\0b"s), (std::vector<std::string>{"Ca\0b"s, "$"}));
  EXPECT_EQ(tokens_of("<a\0 b\0=\"\0\" c=\0>"s),
            (std::vector<std::string>{"Sa\xEF\xBF\xBD b\xEF\xBF\xBD=\xEF\xBF\xBD c=\xEF\xBF\xBD", "$"}));
  EXPECT_EQ(tokens_of("<!--\0--><?\0>"s), (std::vector<std::string>{"#\xEF\xBF\xBD", "#?\xEF\xBF\xBD", "$"}));
}

// Drives the tokenizer the way the tree builder does: the state and the CDATA
// permission change between tokens, and text before markup arrives before
// the markup is read.
TEST(Tokenizer, TreeBuilderHandOff) {
  Tokenizer tok("x<svg>a<![CDATA[<b>]]>c</svg><![CDATA[d]]><title>t</b></title>e");
  Token t;
  std::vector<std::string> seen;
  while (tok.next(t)) {
    switch (t.kind) {
      case TokenKind::StartTag:
        seen.push_back("<" + t.tag_name + ">");
        if (t.tag_name == "svg") tok.set_cdata_allowed(true);
        if (t.tag_name == "title") tok.set_state(TokenizerState::RcData);
        break;
      case TokenKind::EndTag:
        seen.push_back("</" + t.tag_name + ">");
        if (t.tag_name == "svg") tok.set_cdata_allowed(false);
        break;
      case TokenKind::Character: seen.push_back(t.data); break;
      case TokenKind::Comment: seen.push_back("<!--" + t.data + "-->"); break;
      default: break;
    }
  }
  // The title's end tag is recognised from the start tag the tokenizer itself emitted.
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "<svg>", "a", "<b>c", "</svg>", "<!--[CDATA[d]]-->", "<title>", "t</b>",
                                            "</title>", "e"}));
}

TEST(Tokenizer, ReusesTokenAcrossTags) {
  Tokenizer tok("<a x=1 y=2 z=3><b q><c x=1 x=2 X=3>");
  Token t;
  std::vector<std::size_t> counts;
  while (tok.next(t) && t.kind != TokenKind::EndOfFile) counts.push_back(t.attribute_count);
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 1, 1}));
  EXPECT_EQ(t.attributes[0].value, "1");  // the first of the duplicates wins
}

TEST(Tokenizer, ManyAttributesDuplicatesDropped) {
  // 100,000 attributes, every name twice: the later copies go, in linear time.
  std::string doc = "<div";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 50000; ++i) doc += " a" + std::to_string(i) + "=" + std::to_string(round);
  doc += ">";
  Tokenizer tok(doc);
  Token t;
  ASSERT_TRUE(tok.next(t));
  ASSERT_EQ(t.kind, TokenKind::StartTag);
  ASSERT_EQ(t.attribute_count, 50000u);
  for (std::size_t i = 0; i < t.attribute_count; ++i) {
    ASSERT_EQ(t.attributes[i].name, "a" + std::to_string(i));
    ASSERT_EQ(t.attributes[i].value, "0");
  }
}

TEST(Tokenizer, EveryPrefixStaysInBounds) {
  // Each cut ends the input inside a different state; with the exact-size
  // copy in tokens_of a sanitizer build flags any read past the end.
  const std::string doc =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD\" 'sys'><html a=b c='d' e=\"f&amp;g\" h=&notin;&#x1F600;&#128>"
      "<!-- c -- ! --!><![CDATA[x]]><?pi?></p foo><script><!--<script>x</script>--></script>"
      "<title>&ampx</title><textarea></textarea></x ><plaintext>&lt;";
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    const auto tokens = tokens_of(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back(), "$") << n;
  }
}

}  // namespace
}  // namespace tarnwick::html
