// Mutation run for the static-document road: random byte flips,
// truncations and splices of the html5lib suite's inputs, each parsed,
// serialised and queried. Meant for a sanitizer build (see the README's
// developer section); it is not part of the default test run.
//
//   mutation_html [seconds=60] [seed=1] [suite dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "session/html/document.h"

namespace {

// Binary mode keeps every byte, including "\r" and NUL, as the file holds it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The #data sections of the tree-construction files, plus the tokenizer
// files cut into pieces (their inputs sit inside JSON strings).
std::vector<std::string> load_corpus(const std::filesystem::path& suite) {
  std::vector<std::string> corpus;
  for (const auto& e : std::filesystem::recursive_directory_iterator(suite / "tree-construction")) {
    if (!e.is_regular_file() || e.path().extension() != ".dat") continue;
    std::istringstream in(read_file(e.path()));
    std::string line, data;
    bool in_data = false;
    while (std::getline(in, line)) {
      // A "#data" line opens a section and the next line starting with "#" closes it: lines are
      // joined with "\n" and the last newline is dropped, so the lines "<p>" and "x" give
      // "<p>\nx".
      if (line == "#data") {
        in_data = true;
        data.clear();
      } else if (in_data && line.starts_with("#")) {
        in_data = false;
        if (!data.empty()) data.pop_back();
        corpus.push_back(data);
      } else if (in_data) {
        data += line + "\n";
      }
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(suite / "tokenizer")) {
    if (!e.is_regular_file() || e.path().extension() != ".test") continue;
    std::string s = read_file(e.path());
    // Pieces of up to 600 bytes start every 300, so neighbours overlap by half: a 1000-byte file
    // gives pieces at 0, 300, 600 and 900 with lengths 600, 600, 400 and 100.
    for (std::size_t i = 0; i < s.size(); i += 300) corpus.push_back(s.substr(i, 600));
  }
  return corpus;
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  static const std::string kPieces[] = {"<",      "</",      "&",         "&#x",   "<!--",        "-->",    "<script>",
                                        "</script>", "<!",   "]]>",       "<![CDATA[", "\r",      std::string(1, '\0'),
                                        "\xF0\x9F", "\xED\xA0\x80", "'", "\"",       "=",           "&notin", "<table>",
                                        "<svg>",  "<math>",  "<template>", "</p>", "<select>",    "<b><i></b>"};
  // Between zero and seven mutations are applied, so some inputs reach the parser unchanged.
  const int n = static_cast<int>(rng() % 8);
  for (int m = 0; m < n; ++m) {
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // truncate
        // The new length is below the old one, so at least one byte goes: a 10-byte input keeps
        // between 0 and 9.
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 2: {  // splice in a piece of another input
        const std::string& o = corpus[rng() % corpus.size()];
        // The start may equal the other input's size, which splices in nothing, and a splice is
        // under 128 bytes long.
        std::size_t at = rng() % (o.size() + 1);
        s.insert(rng() % (s.size() + 1), o.substr(at, rng() % 128));
        break;
      }
      case 3: {  // insert a token that changes the parser's state
        const std::string& p = kPieces[rng() % std::size(kPieces)];
        s.insert(rng() % (s.size() + 1), p);
        break;
      }
      default:  // repeat a slice, for depth and long runs
        if (!s.empty()) {
          // A slice of 1 to 16 bytes is repeated 0 to 63 times and inserted before its own
          // position: "<b>" taken 40 times adds 120 bytes, and zero repeats adds nothing.
          std::size_t at = rng() % s.size(), len = 1 + rng() % 16;
          std::string slice = s.substr(at, len);
          std::string rep;
          for (int k = static_cast<int>(rng() % 64); k > 0; --k) rep += slice;
          s.insert(at, rep);
        }
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const std::filesystem::path suite = argc > 3 ? argv[3] : TARNWICK_TEST_DATA_DIR "/html5lib-tests";
  std::vector<std::string> corpus = load_corpus(suite);
  // Exiting with 2 stops the run before rng() % corpus.size() would divide by zero.
  if (corpus.empty()) {
    std::fprintf(stderr, "no inputs under %s\n", suite.c_str());
    return 2;
  }
  // A given seed replays the same input sequence over the same corpus, though the time limit
  // decides how far it gets.
  std::mt19937_64 rng(seed);
  const char* queries[] = {"css:*", "css:p > b, div:has(span) ~ a, [id], td:nth-child(2n+1)",
                           "css:svg *, math|*, :is(b, i) :not(p)", "xpath://*[@id] | //text()",
                           "xpath://body//*[last()]", "xpath:count(//node())",
                           "css::valid, :invalid, :default, :indeterminate, :dir(rtl), :read-only",
                           "xpath://DIV[@ID] | //*[@viewBox] | //svg | //*[local-name()='svg']"};
  // Pairs that must find the same elements: a check of the CSS matcher's
  // remembered combinator answers against libxml2's XPath.
  const std::pair<const char*, const char*> same[] = {
      {"css:div p", "xpath://div//p"},
      {"css:ul li li", "xpath://ul//li//li"},
      {"css:p ~ b", "xpath://b[preceding-sibling::p]"},
      {"css:li + li", "xpath://li[preceding-sibling::*[1][self::li]]"},
      {"css:div:has(p)", "xpath://div[.//p]"},
      {"css:td:has(~ td b)", "xpath://td[following-sibling::td[.//b]]"},
      {"css:table tr > td ~ td", "xpath://td[parent::tr[ancestor::table]][preceding-sibling::td]"},
      {"css:b:has(~ i ~ u)", "xpath://b[following-sibling::i[following-sibling::u]]"},
      // Deep enough that the answers of nested levels are worked out ahead.
      {"css::is(:is(:is(:is(:is(:is(:is(:is(:is(:is(div p))))))))))", "xpath://div//p"},
      {"css::not(:not(:not(:not(:not(:not(:not(:not(:not(:not(b))))))))))", "xpath://b"},
  };
  unsigned long mismatches = 0, agreed = 0;
  const auto start = std::chrono::steady_clock::now();
  unsigned long runs = 0, bytes = 0, found = 0, output = 0;
  // The clock is checked once per document, so the run can overshoot by one document's work.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string input = mutate(corpus[rng() % corpus.size()], corpus, rng);
    bytes += input.size();
    Document doc{std::move(input)};
    for (const char* q : queries) {
      auto all = doc.find_all(q);
      // A query the engine rejects is skipped, not counted.
      if (!all) continue;
      found += all->size();
      // Up to four elements are picked at random indexes, repeats allowed, and each is serialised,
      // read as text and located by its own CSS path, that path then fed back as a query.
      for (std::size_t k = 0; k < all->size() && k < 4; ++k) {
        const DocumentElement& e = (*all)[rng() % all->size()];
        if (auto h = e.html()) output += h->size();
        if (auto h = e.inner_html()) output += h->size();
        if (auto t = e.text(); t && *t) output += (*t)->size();
        if (auto p = e.css_path()) output += doc.find_all("css:" + *p) ? 1 : 0;
      }
    }
    for (auto [css, xpath] : same) {
      auto a = doc.find_all(css);
      auto b = doc.find_all(xpath);
      if (!a || !b) continue;
      bool equal = a->size() == b->size();
      // Equal means the same count and the same node ids in the same order, so two correct sets
      // returned in different orders would also count as a disagreement.
      for (std::size_t k = 0; equal && k < a->size(); ++k) equal = (*a)[k].node_id() == (*b)[k].node_id();
      if (equal) {
        agreed += a->size();
      } else {
        ++mismatches;
        // The serialised document is printed so that the disagreement can be reproduced, and any
        // mismatch makes the exit status 1.
        std::fprintf(stderr, "%s (%zu) and %s (%zu) disagree on:\n%s\n", css, a->size(), xpath, b->size(),
                     doc.html()->c_str());
      }
    }
    ++runs;
  }
  // The seconds printed are the requested limit, not the measured time.
  std::printf("%lu documents, %lu input bytes, %lu matches, %lu output bytes, %lu elements found alike by CSS and "
              "XPath, %lu disagreements in %.0f s (seed %lu)\n",
              runs, bytes, found, output, agreed, mismatches, seconds, seed);
  return mismatches == 0 ? 0 : 1;
}
