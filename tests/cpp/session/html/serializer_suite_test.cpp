// Runs the html5lib serializer suite (serializer/*.test) against our
// serialiser. The suite's inputs are token streams; each stream is turned
// into the node store it describes (every start tag opens an element under
// the current one, every end tag closes the current element, void elements
// never open), with no parser in between, so what is tested is the
// serialiser alone. The store is then serialised as the children of its
// root and compared with the expectation.
//
// html5lib's own serialiser is not the Standard's algorithm in three ways,
// and tests that depend on them are counted apart as not applicable:
//  - options other than the defaults (the Standard has none);
//  - its default output omits optional tags and writes attribute values
//    unquoted, single-quoted or minimised where it can;
//  - it writes a doctype's public and system identifiers, the Standard only
//    its name.
// Streams with no tree equivalent (an end tag that closes no open element,
// a doctype inside an element) are counted apart too. A stream that leaves
// elements open ends without their end tags; the tree closes them, so their
// end tags are appended to the expectation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "session/html/serialize.h"
#include "test_data.h"

namespace tarnwick::html {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path suite_dir() { return testing_data::dir() / "html5lib-tests"; }

const std::set<std::string> kVoid = {"area", "base",  "basefont", "bgsound", "br",    "col",
                                     "embed", "frame", "hr",       "img",     "input", "keygen",
                                     "link", "meta",  "param",    "source",  "track", "wbr"};

// Tags the Standard's optional-tag rules let a writer leave out.
const std::set<std::string> kOmissibleStart = {"html", "head", "body", "colgroup", "tbody"};
const std::set<std::string> kOmissibleEnd = {"html",     "head",     "body",  "li",    "dt",    "dd",   "p",
                                             "rt",       "rp",       "optgroup", "option", "colgroup", "caption",
                                             "thead",    "tbody",    "tfoot", "tr",    "td",    "th"};

Namespace namespace_of(const json& uri) {
  if (uri == "http://www.w3.org/2000/svg") return Namespace::Svg;
  if (uri == "http://www.w3.org/1998/Math/MathML") return Namespace::MathMl;
  return Namespace::Html;
}

struct StreamTree {
  std::deque<std::string> strings;  // backs every view of the store
  std::vector<Node> nodes;
  std::vector<Attribute> attrs;
  ParsedDoctype doctype;
  std::string not_a_tree;             // why the stream has no tree, if it has none
  std::string closing;                // end tags of the elements the stream left open
  std::map<std::string, int> starts;  // tag name -> start tags in the stream
  std::map<std::string, int> ends;    // tag name -> end tags, written or implied
  struct Attr {
    std::string name, value;
  };
  std::vector<Attr> all_attrs;

  std::string_view keep(std::string s) { return strings.emplace_back(std::move(s)); }
};

StreamTree build(const json& tokens) {
  StreamTree t;
  t.nodes.emplace_back();  // the root whose children are serialised
  std::vector<std::uint32_t> open = {0};
  auto append = [&](Node n) {
    auto i = static_cast<std::uint32_t>(t.nodes.size());
    std::uint32_t p = open.back();
    n.parent = p;
    n.end = i + 1;
    if (t.nodes[p].last_child == kNoNode) {
      t.nodes[p].first_child = i;
    } else {
      t.nodes[t.nodes[p].last_child].next_sibling = i;
      n.prev_sibling = t.nodes[p].last_child;
    }
    t.nodes[p].last_child = i;
    t.nodes.push_back(n);
    return i;
  };
  auto close_top = [&] {
    t.nodes[open.back()].end = static_cast<std::uint32_t>(t.nodes.size());
    open.pop_back();
  };
  for (const json& tok : tokens) {
    const std::string type = tok[0];
    if (type == "StartTag" || type == "EmptyTag") {
      bool empty = type == "EmptyTag";
      Node n;
      n.kind = NodeKind::Element;
      n.ns = empty ? Namespace::Html : namespace_of(tok[1]);
      std::string name = tok[empty ? 1 : 2];
      n.name = t.keep(name);
      n.attr_begin = static_cast<std::uint32_t>(t.attrs.size());
      for (const json& a : tok[empty ? 2 : 3]) {  // a list of attributes, or {} for none
        std::string an = a["name"];
        const json& ans = a["namespace"];
        if (ans == "http://www.w3.org/1999/xlink") an = "xlink:" + an;
        if (ans == "http://www.w3.org/XML/1998/namespace") an = "xml:" + an;
        if (ans == "http://www.w3.org/2000/xmlns/" && an != "xmlns") an = "xmlns:" + an;
        std::string av = a["value"];
        t.attrs.push_back({t.keep(an), t.keep(av)});
        t.all_attrs.push_back({an, av});
      }
      n.attr_count = static_cast<std::uint32_t>(t.attrs.size()) - n.attr_begin;
      ++t.starts[name];
      std::uint32_t i = append(n);
      if (!(n.ns == Namespace::Html && kVoid.contains(name))) open.push_back(i);
    } else if (type == "EndTag") {
      std::string name = tok[2];
      if (open.size() < 2) {
        t.not_a_tree = "window";  // closes an element opened before the stream
        return t;
      }
      if (t.nodes[open.back()].name != name || t.nodes[open.back()].ns != namespace_of(tok[1])) {
        t.not_a_tree = "misnested";  // closes an element that is not the current one
        return t;
      }
      ++t.ends[name];
      close_top();
    } else if (type == "Characters" || type == "SpaceCharacters" || type == "Comment") {
      Node n;
      n.kind = type == "Comment" ? NodeKind::Comment : NodeKind::Text;
      n.data = t.keep(tok[1]);
      append(n);
    } else if (type == "Doctype") {
      if (open.size() > 1 || t.doctype.present) {
        t.not_a_tree = "doctype";  // inside an element, or a second one
        return t;
      }
      t.doctype.present = true;
      t.doctype.name = tok[1];
      if (tok.size() > 2 && tok[2].is_string()) t.doctype.public_id = tok[2];
      if (tok.size() > 3 && tok[3].is_string()) t.doctype.system_id = tok[3];
      std::uint32_t count = 0;
      for (std::uint32_t c = t.nodes[0].first_child; c != kNoNode; c = t.nodes[c].next_sibling) ++count;
      t.doctype.position = count;
    } else {
      t.not_a_tree = "token";  // of a type the suite does not define
      return t;
    }
  }
  while (open.size() > 1) {
    std::string name(t.nodes[open.back()].name);
    t.closing += "</" + name + ">";
    ++t.ends[name];
    close_top();
  }
  t.nodes[0].end = static_cast<std::uint32_t>(t.nodes.size());
  return t;
}

int count_of(std::string_view hay, const std::string& needle, bool start_tag) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (start_tag) {
      // "<p" must be a whole tag name: "<p>" or "<p " but not "<pre".
      char next = at + needle.size() < hay.size() ? hay[at + needle.size()] : '\0';
      if (next != '>' && next != ' ' && next != '/') continue;
    }
    ++n;
  }
  return n;
}

// Why an expectation shows a form of html5lib's own, or empty when it shows
// none: a tag the stream has and the optional-tag rules allow leaving out
// is missing, or an attribute is not written as name="value" with the
// Standard's escaping.
std::string html5lib_form(const StreamTree& t, const std::string& expected) {
  for (const auto& [name, n] : t.starts)
    if (kOmissibleStart.contains(name) && count_of(expected, "<" + name, true) < n)
      return "omits optional start tag <" + name + ">";
  for (const auto& [name, n] : t.ends)
    if (kOmissibleEnd.contains(name) && count_of(expected, "</" + name + ">", false) < n)
      return "omits optional end tag </" + name + ">";
  for (const auto& a : t.all_attrs) {
    std::string standard = " " + a.name + "=\"";
    for (char c : a.value) {
      if (c == '&') standard += "&amp;";
      else if (c == '"') standard += "&quot;";
      else if (c == '<') standard += "&lt;";
      else if (c == '>') standard += "&gt;";
      else standard += c;
    }
    standard += '"';
    if (expected.find(standard) == std::string::npos) return "writes attribute " + a.name + " unquoted, single-quoted or minimised";
  }
  return {};
}

TEST(SerializerSuite, DefaultOptionTestsMatchTheStandard) {
  fs::path dir = suite_dir() / "serializer";
  if (!fs::is_directory(dir)) FAIL() << "html5lib tests not found at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".test") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  int total = 0, passed = 0, options = 0, identifiers = 0, html5lib_forms = 0;
  std::map<std::string, int> no_tree;  // by reason
  std::vector<std::string> failures;
  const bool verbose = std::getenv("TARNWICK_SUITE_VERBOSE") != nullptr;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    json suite = json::parse(in);
    for (const json& test : suite["tests"]) {
      ++total;
      std::string label = file.filename().string() + ": " + test["description"].get<std::string>();
      // "encoding" only names the output's byte encoding, UTF-8 here as ours.
      json opts = test.value("options", json::object());
      opts.erase("encoding");
      if (!opts.empty()) {
        ++options;
        continue;
      }
      StreamTree t = build(test["input"]);
      if (!t.not_a_tree.empty()) {
        ++no_tree[t.not_a_tree];
        continue;
      }
      if (t.doctype.present && (!t.doctype.public_id.empty() || !t.doctype.system_id.empty())) {
        ++identifiers;
        continue;
      }
      std::string got;
      serialize_inner(t.nodes, t.attrs, 0, got, &t.doctype);
      std::vector<std::string> expected;
      for (const json& e : test["expected"]) expected.push_back(e.get<std::string>() + t.closing);
      if (std::find(expected.begin(), expected.end(), got) != expected.end()) {
        ++passed;
        continue;
      }
      // Not applicable only when every accepted answer shows one of
      // html5lib's own forms.
      bool all_html5lib = std::all_of(expected.begin(), expected.end(),
                                      [&](const std::string& e) { return !html5lib_form(t, e).empty(); });
      if (all_html5lib) {
        ++html5lib_forms;
        if (verbose)
          std::cout << "not applicable: " << label << ": " << html5lib_form(t, expected.front()) << "\n  got:      " << got
                    << "\n  expected: " << expected.front() << "\n";
        continue;
      }
      failures.push_back(label + "\n      got:      " + got + "\n      expected: " + expected.front());
    }
  }
  const int applicable = passed + static_cast<int>(failures.size());
  std::cout << "html5lib serializer: " << passed << " of " << applicable << " applicable tests pass (" << total
            << " in the suite; not applicable: " << options << " with non-default options, " << html5lib_forms
            << " expecting omitted optional tags or minimised attribute quoting, " << identifiers
            << " expecting doctype identifiers; streams with no tree:";
  for (const auto& [why, n] : no_tree) std::cout << " " << n << " " << why;
  std::cout << ")\n";
  for (const auto& f : failures) std::cout << "  failing: " << f << "\n";
  EXPECT_TRUE(failures.empty());
  EXPECT_GT(passed, 0);
}

}  // namespace
}  // namespace tarnwick::html
