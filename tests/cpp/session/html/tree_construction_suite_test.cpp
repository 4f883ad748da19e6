// Runs the html5lib tree-construction suite against our tree builder: every
// test of tree-construction/*.dat that applies with scripting off, documents
// and fragments, dumped in the suite's format and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session/html/tree_builder.h"
#include "test_data.h"

namespace fs = std::filesystem;
using namespace tarnwick::html;

namespace {

fs::path suite_dir() { return tarnwick::testing_data::dir() / "html5lib-tests"; }

struct Case {
  std::string file;
  int index = 0;
  std::string data;
  std::string fragment;  // context, empty for documents
  bool script_on = false;
  std::string expected;
};

std::vector<Case> read_dat(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::vector<Case> out;
  std::size_t i = 0;
  int index = 0;
  while (i < lines.size()) {
    if (lines[i] != "#data") {
      ++i;
      continue;
    }
    Case c;
    c.file = path.filename().string();
    c.index = index++;
    ++i;
    std::string data;
    bool first = true;
    while (i < lines.size() && lines[i] != "#errors") {
      if (!first) data += '\n';
      data += lines[i++];
      first = false;
    }
    c.data = data;
    std::string section;
    std::vector<std::string> doc;
    for (; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (section == "#document") {
        // A test ends at a blank line followed by the next #data.
        if (l.empty() && (i + 1 >= lines.size() || lines[i + 1] == "#data")) break;
        doc.push_back(l);
        continue;
      }
      if (l == "#errors" || l == "#new-errors" || l == "#document") {
        section = l;
      } else if (l == "#document-fragment") {
        c.fragment = lines[++i];
      } else if (l == "#script-on") {
        c.script_on = true;
      } else if (l == "#script-off") {
        c.script_on = false;
      }
    }
    for (const auto& d : doc) c.expected += d + "\n";
    out.push_back(std::move(c));
  }
  return out;
}

bool adjusted_foreign_attribute(std::string_view name) {
  static const std::set<std::string_view> names = {
      "xlink:actuate", "xlink:arcrole", "xlink:href", "xlink:role", "xlink:show", "xlink:title",
      "xlink:type",    "xml:lang",      "xml:space",  "xmlns:xlink"};
  return names.contains(name);
}

// Writes the suite's "| " tree format from the arena. Node 0 is the document and is never printed,
// so top-level nodes sit at depth 0. Each line is two spaces deeper per level.
std::string dump(const BuildResult& r) {
  std::string out;
  const auto& nodes = r.nodes;
  // Depths are filled in node order. This relies on every parent having a lower index than its
  // children, which store_fault checks, so a parent's depth is always set before its children read
  // it.
  std::vector<int> indent(nodes.size(), 0);
  auto line = [&](int depth, const std::string& text) {
    out += "| ";
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += text;
    out += '\n';
  };
  auto doctype_line = [&] {
    const ParsedDoctype& d = r.doctype;
    std::string s = "<!DOCTYPE " + d.name;
    if (!d.public_id.empty() || !d.system_id.empty()) s += " \"" + d.public_id + "\" \"" + d.system_id + "\"";
    line(0, s + ">");
  };
  std::uint32_t top_children = 0;
  bool doctype_done = !r.doctype.present;
  for (std::uint32_t i = 1; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    const Node& p = nodes[n.parent];
    // Children of a template go one level deeper because they are shown under its "content" line.
    // A template at depth 2 puts its children at depth 4.
    indent[i] = n.parent == 0 ? 0 : indent[n.parent] + 1 + (p.is_template ? 1 : 0);
    if (n.parent == 0) {
      // The doctype is not a node. Its position is how many top-level nodes come before it. With
      // position 1, it is printed after the first top-level comment and before the next top-level
      // node.
      if (!doctype_done && top_children == r.doctype.position) {
        doctype_line();
        doctype_done = true;
      }
      ++top_children;
    }
    switch (n.kind) {
      case NodeKind::Element: {
        std::string prefix = n.ns == Namespace::Svg ? "svg " : n.ns == Namespace::MathMl ? "math " : "";
        line(indent[i], "<" + prefix + std::string(n.name) + ">");
        std::vector<std::pair<std::string, std::string>> attrs;
        for (std::uint32_t a = n.attr_begin; a < n.attr_begin + n.attr_count; ++a) {
          std::string name(r.attrs[a].name);
          // Only listed names on foreign elements change, with the colon becoming a space:
          // "xlink:href" becomes "xlink href". On HTML elements the name stays as it is.
          if (n.ns != Namespace::Html && adjusted_foreign_attribute(name)) name[name.find(':')] = ' ';
          attrs.emplace_back(name, std::string(r.attrs[a].value));
        }
        // The suite lists attributes in name order, so they are sorted by name (then by value)
        // before printing.
        std::sort(attrs.begin(), attrs.end());
        for (const auto& [k, v] : attrs) line(indent[i] + 1, k + "=\"" + v + "\"");
        if (n.is_template) line(indent[i] + 1, "content");
        break;
      }
      case NodeKind::Text:
        line(indent[i], "\"" + std::string(n.data) + "\"");
        break;
      case NodeKind::Comment:
        line(indent[i], "<!-- " + std::string(n.data) + " -->");
        break;
      case NodeKind::Document:
        break;
    }
  }
  // A doctype whose position is at or past the number of top-level nodes comes last. This includes
  // a store with no top-level nodes.
  if (!doctype_done) doctype_line();
  return out;
}

// The first way in which the store disagrees with its parent links (node
// numbering in pre-order, sibling links, subtree ends, element positions and
// counts, template flags); empty when it agrees throughout.
std::string store_fault(const BuildResult& r) {
  const auto& nodes = r.nodes;
  const std::uint32_t n = static_cast<std::uint32_t>(nodes.size());
  // Each child list is filled in ascending index order, so front() is the first child and back()
  // is the last.
  std::vector<std::vector<std::uint32_t>> kids(n);
  for (std::uint32_t i = 1; i < n; ++i) {
    // This also rejects a node that is its own parent. It guarantees that parents come before
    // children, which the reverse pass below needs.
    if (nodes[i].parent >= i) return "node " + std::to_string(i) + " precedes its parent";
    kids[nodes[i].parent].push_back(i);
  }
  std::vector<std::uint32_t> end(n);
  // Going backwards computes every child's subtree end before its parent's. For doc 0 with
  // children 1 (holding 2) and 3: end[2]=3, end[1]=3, end[3]=4, end[0]=4.
  for (std::uint32_t i = n; i-- > 0;) {
    end[i] = kids[i].empty() ? i + 1 : end[kids[i].back()];
    // In pre-order, a first child comes right after its parent, and each later sibling starts
    // where the previous sibling's subtree ended.
    if (!kids[i].empty() && kids[i].front() != i + 1) return "children of " + std::to_string(i) + " not next";
    for (std::size_t k = 1; k < kids[i].size(); ++k)
      if (kids[i][k] != end[kids[i][k - 1]]) return "gap between siblings under " + std::to_string(i);
  }
  if (end[0] != n) return "the document does not span the store";
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& x = nodes[i];
    const auto& c = kids[i];
    std::string at = " of node " + std::to_string(i);
    if (x.end != end[i]) return "end" + at;
    if (x.first_child != (c.empty() ? kNoNode : c.front()) || x.last_child != (c.empty() ? kNoNode : c.back()))
      return "child links" + at;
    std::uint32_t elements = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      const Node& y = nodes[c[k]];
      if (y.prev_sibling != (k == 0 ? kNoNode : c[k - 1]) || y.next_sibling != (k + 1 == c.size() ? kNoNode : c[k + 1]))
        return "sibling links" + at;
      // Element positions are 1-based and count only element children. For children text, element,
      // comment, element, the two elements must hold indices 1 and 2.
      if (y.kind == NodeKind::Element && y.element_index != ++elements) return "element index" + at;
      // A child is inert exactly when its parent is inert or is a template, so everything inside
      // template contents is inert.
      if (y.inert != (x.inert || x.is_template)) return "inert flag" + at;
    }
    if (x.element_count != elements) return "element count" + at;
    // Only an HTML-namespace element named "template" may carry the flag. An SVG "template" must
    // not.
    bool is_template = x.kind == NodeKind::Element && x.ns == Namespace::Html && x.name == "template";
    if (x.is_template != is_template) return "template flag" + at;
  }
  return "";
}

// Documents are built without a context. A fragment context like "svg path" gives ns Svg and name
// "path". Without a prefix, ctx.ns keeps its default. ctx.name views c.fragment, which outlives
// the build_tree call.
BuildResult parse_case(const Case& c, HtmlTree::Arena& arena) {
  if (c.fragment.empty()) return build_tree(c.data, arena);
  FragmentContext ctx;
  std::string_view f = c.fragment;
  if (f.starts_with("svg ")) {
    ctx.ns = Namespace::Svg;
    f.remove_prefix(4);
  } else if (f.starts_with("math ")) {
    ctx.ns = Namespace::MathMl;
    f.remove_prefix(5);
  }
  ctx.name = f;
  return build_tree(c.data, arena, &ctx);
}

}  // namespace

TEST(TreeConstructionSuite, EveryScriptOffTestMatches) {
  fs::path dir = suite_dir() / "tree-construction";
  // A missing suite counts as a failure, not a pass.
  if (!fs::is_directory(dir)) FAIL() << "html5lib tests not found at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".dat") files.push_back(e.path());
  // Sorting fixes the file order, so failures are listed in the same order on every run.
  std::sort(files.begin(), files.end());
  int total = 0, passed = 0;
  std::vector<std::string> failures;
  // Only whether the variable is set matters; its value is ignored.
  const bool verbose = std::getenv("TARNWICK_SUITE_VERBOSE") != nullptr;
  for (const auto& file : files) {
    for (const Case& c : read_dat(file)) {
      // Script-on cases are not counted in total, so they cannot fail the test.
      if (c.script_on) continue;
      ++total;
      // Each case gets a fresh arena.
      HtmlTree::Arena arena;
      BuildResult built = parse_case(c, arena);
      std::string fault = store_fault(built);
      std::string got = dump(built);
      // A store fault is added to the dump, so the case can never match its expected tree and the
      // fault is shown in verbose output.
      if (!fault.empty()) got += "store: " + fault + "\n";
      if (got == c.expected) {
        ++passed;
        continue;
      }
      // The label names the file, the case's 0-based index within it, the fragment context if
      // there is one, and the input.
      std::string label = c.file + "#" + std::to_string(c.index) + (c.fragment.empty() ? "" : " [" + c.fragment + "]") +
                          ": " + c.data;
      failures.push_back(label);
      if (verbose) std::cout << "FAIL " << label << "\n--- expected\n" << c.expected << "--- got\n" << got << "\n";
    }
  }
  std::cout << "html5lib tree construction: " << passed << " of " << total << " pass\n";
  for (const auto& f : failures) std::cout << "  failing: " << f << "\n";
  // All cases run before this single check, so every failing case is listed, not just the first.
  EXPECT_EQ(passed, total);
}
