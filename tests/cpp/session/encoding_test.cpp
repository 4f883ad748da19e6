// Label lookup and decoding of response text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "session/net/encoding.h"
#include "settings/text.h"
#include "support/utf8.h"
#include "test_data.h"

namespace net = tarnwick::net;

namespace {

std::filesystem::path shared_data_dir() { return tarnwick::testing_data::dir(); }

}  // namespace

TEST(Encoding, LabelTableMatchesTheStandardsData) {
  std::filesystem::path json = shared_data_dir() / "encoding-standard" / "encodings.json";
  std::ifstream in(json);
  if (!in) FAIL() << "no " << json;
  auto data = nlohmann::json::parse(in);
  std::size_t labels = 0;
  for (const auto& group : data)
    for (const auto& enc : group["encodings"]) {
      // The Standard spells some names with capitals ("Shift_JIS"); ours are lower case.
      const std::string name = tarnwick::text::ascii_lower(enc["name"].get<std::string>());
      for (const auto& label : enc["labels"]) {
        ++labels;
        EXPECT_EQ(net::encoding_for_label(label.get<std::string>()), name) << label;
      }
    }
  EXPECT_EQ(labels, net::kEncodingLabelCount);
}

TEST(Encoding, LabelLookupTrimsAndIgnoresCase) {
  EXPECT_EQ(net::encoding_for_label("  UTF8\t"), "utf-8");
  EXPECT_EQ(net::encoding_for_label("Latin1"), "windows-1252");
  EXPECT_EQ(net::encoding_for_label("GB2312"), "gbk");
  EXPECT_EQ(net::encoding_for_label("x-sjis"), "shift_jis");
  EXPECT_EQ(net::encoding_for_label("utf-8x"), std::nullopt);
  EXPECT_EQ(net::encoding_for_label(""), std::nullopt);
}

TEST(Encoding, DecodesByLabel) {
  struct {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"utf-8", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three invalid bytes
      // latin1 and friends decode as windows-1252: 0x80 is the euro sign, 0x81 passes through.
      {"iso-8859-1", "\x80\x81\xE9", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},
      {"windows-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      // gbk decodes as gb18030, which includes four-byte sequences.
      {"gbk", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gb2312", "\x81\x30\x81\x30", "\xC2\x80"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-jp", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
      {"big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"koi8-r", "\xC1", "\xD0\xB0"},
      {"iso-8859-16", "\xA4\xAA", "\xE2\x82\xAC\xC8\x98"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16be", std::string("\0h\xD8\x3D\xDE\x00", 6), "h\xF0\x9F\x98\x80"},
      {"utf-16le", std::string("\x00\xD8h", 3), "\xEF\xBF\xBD"},  // a lone surrogate and a lone byte: one error
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},  // the replacement encoding
      {"hz-gb-2312", "", ""},
      {"no-such-label", "ok\xFF", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::decode_body(c.label, c.bytes), c.text) << c.label;
}

TEST(Encoding, ByteOrderMarkWinsOverKnownLabel) {
  EXPECT_EQ(net::decode_body("utf-8", std::string("\xFF\xFEh\0i\0", 6)), "hi");
  EXPECT_EQ(net::decode_body("windows-1252", "\xEF\xBB\xBF\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(net::decode_body("shift_jis", std::string("\xFE\xFF\0A", 4)), "A");
  // An unknown label ignores marks and decodes lossily.
  EXPECT_EQ(net::decode_body("bogus", "\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(Encoding, Utf8Validity) {
  EXPECT_TRUE(tarnwick::is_valid_utf8(""));
  EXPECT_TRUE(tarnwick::is_valid_utf8("\xF0\x9F\x98\x80 ok"));
  EXPECT_FALSE(tarnwick::is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(tarnwick::is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(tarnwick::is_valid_utf8("\xE2\x82"));
}

TEST(Encoding, EveryEncodingHasAWorkingDecoder) {
  // 0xE1 is a letter in every single-byte encoding; a missing converter would
  // fall back to UTF-8 and give U+FFFD.
  const char* single_byte[] = {"ibm866",      "iso-8859-2",  "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
                               "iso-8859-7",  "iso-8859-8",  "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
                               "iso-8859-15", "iso-8859-16", "koi8-r",       "koi8-u",       "macintosh",    "windows-874",
                               "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
                               "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"};
  for (const char* enc : single_byte) {
    std::string out = net::decode_with_encoding(enc, "a\xE1");
    EXPECT_TRUE(out.starts_with("a") && out.size() > 1 && out != "a\xEF\xBF\xBD") << enc;
  }
  EXPECT_EQ(net::decode_with_encoding("gb18030", "\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(net::decode_with_encoding("iso-2022-jp", "\x1B$B;z\x1B(B!"), "\xE5\xAD\x97!");
}

namespace {

struct PrescanCase {
  std::string file, data, expected;
};

// html5lib's encoding tests: "#data" then the bytes, "#encoding" then the
// expected encoding's label.
std::vector<PrescanCase> read_prescan_suite(const std::filesystem::path& dir) {
  std::vector<PrescanCase> out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".dat") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line, section;
    PrescanCase c{f.filename().string(), "", ""};
    auto flush = [&] {
      if (!c.expected.empty()) out.push_back(c);
      c = PrescanCase{f.filename().string(), "", ""};
    };
    while (std::getline(in, line)) {
      if (line == "#data") {
        flush();
        section = "data";
      } else if (line == "#encoding") {
        section = "encoding";
      } else if (section == "data") {
        c.data += line + "\n";
      } else if (section == "encoding" && c.expected.empty() && !line.empty()) {
        c.expected = line;
      }
    }
    flush();
  }
  return out;
}

}  // namespace

TEST(Encoding, PrescanSuite) {
  const auto dir = shared_data_dir() / "html5lib-tests" / "encoding";
  if (!std::filesystem::is_directory(dir)) FAIL() << "no " << dir;
  auto cases = read_prescan_suite(dir);
  ASSERT_FALSE(cases.empty());
  std::size_t passed = 0;
  for (const auto& c : cases) {
    // A few cases start with a byte-order mark, which decides before the
    // prescan runs. The suite expects windows-1252 where nothing is
    // declared; decoding keeps UTF-8 there, so that mapping is for this
    // comparison only.
    auto bom = net::sniff_bom(c.data);
    std::string_view found = bom ? bom->encoding : net::prescan_html_encoding(c.data).value_or("windows-1252");
    auto expected = net::encoding_for_label(c.expected);
    if (expected && *expected == found) ++passed;
    else ADD_FAILURE() << c.file << ": expected " << c.expected << ", found " << found << " for\n" << c.data.substr(0, 300);
  }
  std::printf("html5lib encoding prescan: %zu of %zu pass\n", passed, cases.size());
}

TEST(Encoding, PrescanRules) {
  struct {
    std::string bytes;
    std::optional<std::string_view> found;
  } cases[] = {
      {"<meta charset=\"ISO-8859-2\">", "iso-8859-2"},
      {"<META CHARSET=koi8-r>", "koi8-r"},
      {"<meta charset=nonsense><meta charset=gbk>", "gbk"},
      {"<meta content='text/html; charset=gbk'>", std::nullopt},  // no http-equiv
      {"<meta content='text/html; charset=gbk' http-equiv=content-type>", "gbk"},
      {"<meta http-equiv=content-type content='charset=\"big5'>", std::nullopt},  // unmatched quote
      {"<meta charset=gbk charset=big5>", "gbk"},                                  // the first of a name counts
      {"<!-- <meta charset=gbk> --><meta charset=big5>", "big5"},
      {"<!--><meta charset=gbk>", "gbk"},
      {"<p title='<meta charset=gbk>'><meta charset=big5>", "big5"},
      {"<meta charset=utf-16be>", "utf-8"},
      {"<meta charset=gbk", std::nullopt},  // cut short
      {std::string("<\0?\0x\0", 6), "utf-16le"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::prescan_html_encoding(c.bytes), c.found) << c.bytes;
}

// A hostile head must not hold a thread: each shape's prescan work grows
// with its size. A <meta> of 64,000 attributes once cost seconds, each name
// compared with every one before it. The time is this thread's own, so a
// busy machine does not count; linear work takes a few milliseconds here.
TEST(Encoding, PrescanWorkGrowsLinearly) {
  constexpr int n = 64000;
  auto repeat = [](int count, auto&& item) {
    std::string out;
    for (int i = 0; i < count; ++i) out += item(std::to_string(i));
    return out;
  };
  const struct {
    const char* shape;
    std::string page;
  } shapes[] = {
      {"meta attributes", "<meta" + repeat(n, [](const std::string& i) { return " a" + i + "=x"; }) + " charset=gbk>"},
      {"content words", "<meta http-equiv=content-type content=\"" + repeat(n, [](const std::string&) { return "charset "; }) +
                            "charset=gbk\">"},
      {"head links", "<head>" + repeat(n, [](const std::string& i) { return "<link rel=stylesheet href=/s" + i + ".css>"; }) +
                         "<meta charset=gbk>"},
  };
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (const auto& s : shapes) {
    const auto start = thread_cpu();
    // The declaration at the end shows the scan went all the way.
    EXPECT_EQ(net::prescan_html_encoding(s.page), "gbk") << s.shape;
    EXPECT_LT(thread_cpu() - start, std::chrono::milliseconds(250)) << s.shape;
  }
}

namespace {

std::string unlabelled_page(const std::string& file) {
  std::ifstream in(shared_data_dir() / "sniffing" / "unlabelled" / file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Pages that declare no encoding: the detection reads each as Chromium does,
// except where noted. The floor of a single detector does not work: ICU is
// unsure of short pages and of Cyrillic and Central European text however
// right it is, and sure of wrong answers on a few bytes.
TEST(Encoding, UndeclaredPagesAreReadAsChromiumReadsThem) {
  struct {
    const char* file;
    std::string_view encoding;
  } cases[] = {
      {"ru.windows-1251.short.html", "windows-1251"},  // ICU: 16
      {"ru.windows-1251.long.html", "windows-1251"},
      {"ru.windows-1251.mixed.html", "windows-1251"},  // with English navigation; ICU: 48
      {"ru.koi8-r.short.html", "koi8-r"},
      // Chromium reads Latin-2 as windows-1250.
      {"cs.iso-8859-2.short.html", "windows-1250"},
      {"cs.iso-8859-2.long.html", "windows-1250"},
      {"cs.iso-8859-2.mixed.html", "windows-1250"},  // ICU: 36
      {"cs.windows-1250.short.html", "windows-1250"},
      {"cs.windows-1250.long.html", "windows-1250"},
      {"pl.windows-1250.short.html", "windows-1250"},
      {"hu.iso-8859-2.long.html", "windows-1250"},  // ICU: 69
      {"el.windows-1253.short.html", "iso-8859-7"},
      // ICU names this ISO-8859-8-I, uchardet windows-1255.
      {"he.windows-1255.long.html", "windows-1255"},
      {"tr.windows-1254.long.html", "windows-1254"},  // ICU: 46
      // Encodings ICU has no recognizer for.
      {"th.windows-874.short.html", "windows-874"},
      {"th.windows-874.long.html", "windows-874"},
      {"ru.ibm866.long.html", "ibm866"},  // ICU: windows-1252 at 18
      {"fr.windows-1252.short.html", "windows-1252"},
      {"fr.windows-1252.long.html", "windows-1252"},
      {"de.windows-1252.short.html", "windows-1252"},
      {"de.windows-1252.long.html", "windows-1252"},
      {"es.windows-1252.short.html", "windows-1252"},
      {"pt.windows-1252.short.html", "windows-1252"},
      {"en.windows-1252.footer.html", "windows-1252"},
      // uchardet says Latin-2, ICU finds Latin-1 likelier.
      {"en.windows-1252.one.html", "windows-1252"},
      // "tiny": fewer than ten characters, where ICU's best guess is a
      // single-byte encoding below 30.
      {"ja.shift_jis.tiny.html", "shift_jis"},
      {"ja.shift_jis.short.html", "shift_jis"},
      {"ja.shift_jis.long.html", "shift_jis"},
      {"ja.euc-jp.long.html", "euc-jp"},
      // Chromium reads these two as gbk, into nonsense.
      {"ja.euc-jp.tiny.html", "euc-jp"},
      {"ja.euc-jp.short.html", "euc-jp"},
      {"zh.gb18030.tiny.html", "gb18030"},
      {"zh.gb18030.short.html", "gb18030"},
      {"zh.gb18030.long.html", "gb18030"},
      {"tw.big5.tiny.html", "big5"},
      {"tw.big5.short.html", "big5"},
      {"tw.big5.long.html", "big5"},
      {"ko.euc-kr.tiny.html", "euc-kr"},
      {"ko.euc-kr.short.html", "euc-kr"},
      {"ko.euc-kr.long.html", "euc-kr"},
      // Text inside an English page frame, whose words make ICU find
      // windows-1252 likelier: Cyrillic is read by its runs of letters,
      // Central European text stands on four letters or more.
      {"bg.windows-1251.framed.html", "windows-1251"},
      {"ru.windows-1251.framed.html", "windows-1251"},
      {"ru.ibm866.framed.html", "ibm866"},
      {"uk.koi8-u.framed.html", "koi8-u"},
      {"sk.windows-1250.framed.html", "windows-1250"},
      {"hr.windows-1250.framed.html", "windows-1250"},
      {"pl.windows-1250.framed.html", "windows-1250"},
      // A sentence of Slovak, for which ICU has no model.
      {"sk.windows-1250.short.html", "windows-1250"},
      // uchardet says KOI8-R; the Ukrainian letters are KOI8-U's.
      {"uk.koi8-u.long.html", "koi8-u"},
      // Latin-2 with letters that windows-1250 reads as signs (ą as ±).
      {"pl.iso-8859-2.long.html", "iso-8859-2"},
      // uchardet says ISO-8859-16.
      {"ro.windows-1250.long.html", "windows-1250"},
      // Baltic text, which ICU has no recognizer for: uchardet's ISO-8859-13
      // is read as windows-1257, as Chromium reads it, short, long and
      // inside an English page ("aikštė" as "aikðtë" is no Western word).
      {"lt.windows-1257.short.html", "windows-1257"},
      {"lt.windows-1257.long.html", "windows-1257"},
      {"lt.windows-1257.framed.html", "windows-1257"},
      {"lv.windows-1257.short.html", "windows-1257"},
      {"lv.iso-8859-13.long.html", "windows-1257"},
      {"et.windows-1257.short.html", "windows-1257"},
      // One word or a few of another script in an English page.
      {"ru.windows-1251.word.html", "windows-1251"},  // five letters
      {"bg.windows-1251.phrase.html", "windows-1251"},
      {"el.windows-1253.phrase.html", "iso-8859-7"},
      {"he.windows-1255.phrase.html", "windows-1255"},
      {"th.windows-874.phrase.html", "windows-874"},
      // uchardet says Mac Cyrillic, which Chromium reads as windows-1251.
      {"ru.windows-1251.phrase.html", "windows-1251"},
  };
  for (const auto& c : cases) {
    const std::string bytes = unlabelled_page(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_EQ(net::detect_html_encoding(bytes).value_or("windows-1252"), c.encoding) << c.file;
  }
  // Wrong guesses are refused: ICU's KOI8-R at 60 for one byte, uchardet's
  // Greek for two accented letters in English (Chromium: windows-1255).
  EXPECT_EQ(net::detect_html_encoding("<p>\xE9").value_or("windows-1252"), "windows-1252");
  EXPECT_EQ(net::detect_html_encoding("<html><body><p>A short page \xE9\xE8 here.</p></body></html>"), std::nullopt);
  EXPECT_EQ(net::detect_html_encoding("plain ASCII").value_or("windows-1252"), "windows-1252");
  // And uchardet's windows-1250 for French ("à" as "ŕ"), its ISO-8859-10
  // for a "²" that ICU says nothing about, and its windows-1250 for English
  // and French where ICU's windows-1252 leads by 28 points.
  const std::string_view refused[] = {
      "<html><body><p>Le match s'est termin\xE9 sur un score de deux \xE0 un.</p></body></html>",
      "<p>20 m\xB2).</p>",
      "<html><body><p>The city\x92s new museum wing opened on Saturday \x96 and the queue stretched around the block. "
      "Le match s'est termin\xE9 sur un score de deux \xE0 un.</p></body></html>",
  };
  for (std::string_view page : refused) EXPECT_EQ(net::detect_html_encoding(page), std::nullopt) << page;
}

// Each threshold of the detection, with a page on either side of it (ICU's
// scores as ICU 72 gives them). Where the rule refuses a reading Chromium
// takes, it does so to keep windows-1252 pages from being misread.
TEST(Encoding, UndeclaredDetectionThresholds) {
  struct {
    const char* why;
    std::string page;
    std::optional<std::string_view> encoding;
  } cases[] = {
      // A word of another script stands on three letters; two are left to
      // ICU, which finds the English around them likelier (Chromium:
      // windows-1251).
      {"two Cyrillic letters", "<html><body><h1>Signs we saw</h1>\n<p>The word on the door was \xE4\xE0, so we went in.</p>\n</body></html>\n",
       std::nullopt},
      {"three Cyrillic letters",
       "<html><body><h1>Signs we saw</h1>\n<p>The word on the door was \xEC\xE8\xF0, so we went in.</p>\n</body></html>\n",
       "windows-1251"},
      // uchardet says Greek; the four bytes in a row are a no-break space, a
      // dash, a no-break space and a euro sign: signs, not a word.
      {"signs in a row", "<html><body><p>\x91\xDC" "ber\x92\x85 \xA3" "5\xA0\x96\xA0\x80" "7</p></body></html>", std::nullopt},
      // uchardet says ISO-8859-13 for both: "ó" is no Baltic letter, and
      // "æ" (Lithuanian "ę") is Danish.
      {"a letter no Baltic language has", "<html><body><p>Assignaci\xF3 t\xE0" "ctil</p></body></html>", std::nullopt},
      {"Danish letters", "<html><body><p>Vi skal l\xE6se bogen</p></body></html>", std::nullopt},
      // Where both readings are letters of no one language: Latvian "ņ" and
      // Lithuanian "į", against "Aruá" and "José", which read alike in both.
      {"letters of two Baltic languages", "<html><body><p>eseguir\xF2 Aru\xE1</p></body></html>", std::nullopt},
      {"a name both readings spell alike",
       "<html><body><p>Katedros aik\xF0t\xEBje koncertavo Jos\xE9 Carreras.</p></body></html>", "windows-1257"},
      // Latvian "ā" and "ē" are French "â" and "ç" in windows-1252: the
      // reading stands while ICU gives windows-1252 under 20 (Chromium:
      // windows-1257 for both).
      {"Latvian, windows-1252 at 19", "<html><body><p>Liel\xE2 z\xE2l\xE7 ir daudz jaunu \xE7ku.</p></body></html>", "windows-1257"},
      {"Latvian, windows-1252 at 20", "<html><body><p>T\xE7va m\xE2j\xE2 ir daudz jaunu \xE7ku.</p></body></html>", std::nullopt},
      // A Central European reading stands on four bytes above 0x7F even
      // where ICU finds windows-1252 likelier (Chromium: ISO-8859-2 and
      // windows-1250).
      {"Polish, three letters", "<p>Ksi\xB9\xBFka le\xBFy na stole.</p>", std::nullopt},
      {"Polish, four letters", "<p>Ksi\xB9\xBFka le\xBFy na stole. Wczoraj pada\xB3 deszcz.</p>", "windows-1250"},
      // ... while windows-1252 leads it by less than 25 points (Chromium:
      // windows-1250 for both).
      {"Czech, windows-1252 ahead by 24",
       "<html><body><p>V\xE8" "era ve\xE8" "er pr\x9A" "elo. Na n\xE1m\xECst\xED je trh in the book.</p></body></html>", "windows-1250"},
      {"Czech, windows-1252 ahead by 25",
       "<html><body><p>Na n\xE1m\xECst\xED je trh. D\xF9m stoj\xED u \xF8" "eky in the book.</p></body></html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::detect_html_encoding(c.page), c.encoding) << c.why;
}

// Legacy text after more than 64 KB of ASCII script: detection reads on to
// the first byte above 0x7F, if that is within the first 256 KB.
TEST(Encoding, UndeclaredTextAfterALongAsciiPrefix) {
  auto script = [](std::size_t size) {
    std::string prefix = "<!DOCTYPE html><html><head><script>\n";
    for (int i = 0; prefix.size() < size - 64; ++i) prefix += "var v" + std::to_string(i) + " = [" + std::to_string(i) + "];\n";
    prefix += "</script></head>\n";
    return prefix.append(size - prefix.size(), '\n');
  };
  const std::string prefix = script(70 * 1024);
  EXPECT_EQ(net::detect_html_encoding(prefix + unlabelled_page("ru.windows-1251.short.html")), "windows-1251");
  EXPECT_EQ(net::detect_html_encoding(prefix + unlabelled_page("ja.shift_jis.short.html")), "shift_jis");
  // The page's first byte above 0x7F is the last of the first 256 KB, or
  // the one after them.
  const std::string russian = "<p>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xC7\xE4\xE5\xF1\xFC \xED\xE5\xF2 \xED\xE8\xF7\xE5\xE3\xEE.</p>";
  EXPECT_EQ(net::detect_html_encoding(script(256 * 1024 - 4) + russian), "windows-1251");
  EXPECT_EQ(net::detect_html_encoding(script(256 * 1024 - 3) + russian).value_or("windows-1252"), "windows-1252");
}

TEST(Encoding, ByteOrderMarkSniff) {
  EXPECT_EQ(net::sniff_bom("\xEF\xBB\xBFx")->encoding, "utf-8");
  EXPECT_EQ(net::sniff_bom("\xFE\xFF")->encoding, "utf-16be");
  EXPECT_EQ(net::sniff_bom("\xFF\xFE")->length, 2u);
  EXPECT_FALSE(net::sniff_bom("\xEF\xBB"));
}
