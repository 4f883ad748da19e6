// CSS selector matching over static documents.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <sstream>

#include "session/html/selector.h"

#include "html_test_util.h"
#include "support/on_stack.h"

namespace tarnwick {
namespace {

using testing_html::labels;

// The page for the first table and the invalid-selector table: labels are the ids, so elements
// without one (html, head, body, title) show by tag name, which is why ":root" expects "html". The
// list #list has five items with only l2 marked .odd, which the nth-child and :has cases lean on;
// #tpl's content stays out of every search, and #fp sits inside SVG's foreignObject.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><title>T</title></head>
<body>
<div id="main" class="box Wide" data-x="a-b c">
  <p id="p1" class="lead">one <a id="a1" href="/x">link</a></p>
  <p id="p2" lang="fr-CA">two</p>
  <span id="s1"></span>
  <p id="p3" title="Hello World">three<!-- c --></p>
  <ul id="list"><li id="l1">1</li><li id="l2" class="odd">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
</div>
<form id="f">
  <input id="i1" type="checkbox" checked required>
  <input id="i2" type="TEXT" disabled placeholder="n">
  <fieldset id="fs" disabled><legend id="lg"><input id="i3"></legend><input id="i4"></fieldset>
  <select id="sel"><option id="o1" selected>a</option><optgroup id="og" disabled><option id="o2">b</option></optgroup></select>
  <textarea id="ta" readonly></textarea>
</form>
<div id="1abc">escaped</div><div id="a b">space</div><div id="x.y">dot</div>
<svg id="svg" viewBox="0 0 1 1"><linearGradient id="grad"/><foreignObject id="fo"><p id="fp">in</p></foreignObject></svg>
<template id="tpl"><p id="tp">hidden</p></template>
<div id="empty"></div><div id="ws"> </div>
</body></html>)";

// One row of a selector table: `selector` goes after "css:" and `expected` is the labels of the
// matches joined by single spaces in document order, or "" when nothing matches.
struct Case {
  const char* selector;
  const char* expected;
};

// Parameterised over Case; each value in the matching INSTANTIATE_TEST_SUITE_P becomes its own
// test, named by index.
class SelectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(SelectorTable, MatchesInDocumentOrder) {
  // A function-local static, so kPage is parsed once on the first case and every later case of
  // this suite reuses that same document.
  static const Document doc{std::string(kPage)};
  const Case& c = GetParam();
  // labels() turns an error into "ERR: ..." text, so a selector refused as invalid fails here by
  // mismatch with its expected labels rather than by a crash; the selector is streamed to name the
  // failing row.
  EXPECT_EQ(labels(doc, std::string("css:") + c.selector), c.expected) << c.selector;
}

// Each row is checked on its own against kPage. For example "li:nth-child(2n+1)" takes n = 0, 1, 2
// to positions 1, 3, 5 and so l1 l3 l5, while "li:nth-child(-n+2)" gives 2, 1, 0, ... of which
// only 1 and 2 exist, so l1 l2. "#l1,#l1" lists l1 once: a duplicate in a list does not duplicate
// the match.
INSTANTIATE_TEST_SUITE_P(
    Selectors, SelectorTable,
    ::testing::Values(
        // Type, universal and namespaces; template contents are not searched.
        Case{"p", "p1 p2 p3 fp"}, Case{"P", "p1 p2 p3 fp"}, Case{"*|p", "p1 p2 p3 fp"}, Case{"|p", ""},
        Case{"template", "tpl"}, Case{"template p", ""}, Case{"#main > *", "p1 p2 s1 p3 list"},
        // Combinators.
        Case{"#main > p", "p1 p2 p3"}, Case{"#main p", "p1 p2 p3"}, Case{"body a", "a1"},
        Case{"#p1 + p", "p2"}, Case{"#p1 ~ p", "p2 p3"}, Case{"#p2 + p", ""}, Case{"#p1 ~ *", "p2 s1 p3 list"},
        Case{"div > p > a", "a1"}, Case{"html > a", ""}, Case{"li/* comment */.odd", "l2"},
        // Ids and classes (case-sensitive outside quirks mode), compounds, lists.
        Case{"#main", "main"}, Case{"#MAIN", ""}, Case{".lead", "p1"}, Case{".box.Wide", "main"}, Case{".wide", ""},
        Case{"div#main.box[data-x]", "main"}, Case{"#l3, #l1", "l1 l3"}, Case{"#l1,#l1", "l1"},
        // Escapes.
        Case{"#\\31 abc", "1abc"}, Case{"#\\000031abc", "1abc"}, Case{"#a\\ b", "a b"}, Case{"#x\\.y", "x.y"},
        Case{"[id='a b']", "a b"}, Case{"[id=\"x\\2e y\"]", "x.y"}, Case{"#\\70 1", "p1"},
        Case{"#x\\\xC3", ""},  // an escape cut short at the end of the text
        // Attribute selectors.
        Case{"[title]", "p3"}, Case{"[TITLE]", "p3"}, Case{"[title='Hello World']", "p3"},
        Case{"[title='hello world']", ""}, Case{"[title='hello world' i]", "p3"}, Case{"[title~=World]", "p3"},
        Case{"[title~='o W']", ""}, Case{"[lang|=fr]", "p2"}, Case{"[lang|=fr-CA]", "p2"}, Case{"[lang|=f]", ""},
        Case{"[href^='/']", "a1"}, Case{"[title$=rld]", "p3"}, Case{"[title*='o W']", "p3"},
        Case{"[title^='']", ""}, Case{"[data-x~='a-b']", "main"}, Case{"[type=text]", "i2"},
        Case{"[type=text s]", ""}, Case{"[type=TEXT s]", "i2"}, Case{"[ title = \"Hello World\" ]", "p3"},
        // Structural pseudo-classes.
        Case{":root", "html"}, Case{":scope", "html"}, Case{"li:first-child", "l1"}, Case{"li:last-child", "l5"},
        Case{"li:nth-child(2n+1)", "l1 l3 l5"}, Case{"li:nth-child(odd)", "l1 l3 l5"},
        Case{"li:nth-child(even)", "l2 l4"}, Case{"li:nth-child(-n+2)", "l1 l2"}, Case{"li:nth-child(n+4)", "l4 l5"},
        Case{"li:nth-child(-2n+5)", "l1 l3 l5"}, Case{"li:nth-child( 2n + 1 )", "l1 l3 l5"},
        Case{"li:nth-child(2n- 1)", "l1 l3 l5"}, Case{"li:nth-child(+3)", "l3"}, Case{"li:nth-child(0n+2)", "l2"},
        Case{"li:nth-child(n)", "l1 l2 l3 l4 l5"}, Case{"li:nth-child(-n-1)", ""}, Case{"li:nth-last-child(2)", "l4"},
        Case{"li:nth-child(1 of .odd)", "l2"}, Case{"li:nth-child(2 of .odd)", ""},
        Case{"li:nth-last-child(1 of :not(.odd))", "l5"}, Case{"#main > p:nth-of-type(2)", "p2"},
        Case{"#main > p:last-of-type", "p3"}, Case{"#main > :nth-last-of-type(1)", "s1 p3 list"},
        Case{"p:first-of-type", "p1 fp"}, Case{"span:only-of-type", "s1"}, Case{"a:only-child", "a1"},
        Case{"#list :only-child", ""}, Case{"div:empty", "empty"}, Case{"#main > span:empty", "s1"},
        // Logical pseudo-classes.
        Case{"#main > :not(p)", "s1 list"}, Case{"#main > :not(p, ul)", "s1"},
        Case{"li:not(:first-child):not(:last-child)", "l2 l3 l4"}, Case{"li:not(ul > :nth-child(n+2))", "l1"},
        Case{":is(#p2, #p1)", "p1 p2"}, Case{":where(#s1)", "s1"}, Case{":is(:unknown, #s1)", "s1"},
        Case{":is()", ""}, Case{"#main :is(p, li):not(.odd)", "p1 p2 p3 l1 l3 l4 l5"},
        // :has with every leading combinator.
        Case{":has(> a)", "p1"}, Case{"div:has(li.odd)", "main"}, Case{"p:has(+ span)", "p2"},
        Case{"p:has(~ ul)", "p1 p2 p3"}, Case{"div:has(> p, > ul)", "main"}, Case{"li:has(*)", ""},
        Case{"p:has(+ span + p)", "p2"}, Case{"#main > :has(~ span)", "p1 p2"}, Case{"p:not(:has(a))", "p2 p3 fp"},
        Case{":has(> li:nth-child(5))", "list"}, Case{"body > :has(#fp)", "svg"},
        // Links, forms and language.
        Case{":link", "a1"}, Case{":any-link", "a1"}, Case{":visited", ""}, Case{"a:hover", ""},
        Case{":checked", "i1 o1"}, Case{":disabled", "i2 fs i4 og o2"}, Case{"form :enabled", "i1 i3 sel o1 ta"},
        Case{":required", "i1"}, Case{"input:optional", "i2 i3 i4"}, Case{"textarea:read-only", "ta"},
        Case{"input:read-write", "i3"}, Case{":placeholder-shown", "i2"}, Case{":lang(fr)", "p2"},
        Case{"#main > :lang(en)", "p1 s1 p3 list"}, Case{"p:lang(de, fr)", "p2"},
        // Foreign elements keep their case, but type and attribute selectors
        // ignore it as they do for HTML elements.
        Case{"linearGradient", "grad"}, Case{"lineargradient", "grad"}, Case{"LINEARGRADIENT", "grad"},
        Case{"[viewBox]", "svg"}, Case{"[viewbox]", "svg"}, Case{"[VIEWBOX='0 0 1 1']", "svg"},
        Case{"foreignObject > p", "fp"}, Case{"svg p", "fp"},
        // Pseudo-elements are valid and match nothing.
        Case{"p::before", ""}, Case{"p:after", ""}));

// An option's checkedness follows its select's selectedness: a select
// showing one option always has one selected, the last marked or else the
// first that can be chosen.
TEST(Selector, CheckedOptionsFollowTheSelect) {
  // No doctype-free quirks here: the doctype keeps standards mode. Each select covers one rule:
  // none selected with disabled leaders, several selected without `multiple`, `multiple`, a list
  // box by size, size 1, only disabled options, and a datalist that is no select at all.
  const Document doc{std::string(R"(<!doctype html>
<select id=none><option id=n1 disabled>a</option><optgroup disabled><option id=n2>b</option></optgroup><option id=n3>c</option><option id=n4>d</option></select>
<select id=many><option id=m1 selected>a</option><option id=m2 selected>b</option><option id=m3>c</option></select>
<select id=multi multiple><option id=x1 selected>a</option><option id=x2 selected>b</option><option id=x3>c</option></select>
<select id=rows size=3><option id=r1>a</option><option id=r2>b</option></select>
<select id=one size=1><option id=s1>a</option></select>
<select id=off><option id=d1 disabled>a</option></select>
<datalist><option id=dl selected>x</option><option id=dl2>y</option></datalist>)")};
  // Traced: in #none, n1 is disabled and n2 sits in a disabled optgroup, so n3 is the first that
  // can be chosen; #many keeps only the last marked, m2; #multi keeps both x1 and x2; #rows (size
  // 3, none marked) gets none; #one takes s1; #off has nothing choosable; the datalist's marked dl
  // counts and dl2 does not.
  EXPECT_EQ(labels(doc, "css:option:checked"), "n3 m2 x1 x2 s1 dl");
  // The same answer through a descendant combinator, so the checked state holds however the option
  // is reached.
  EXPECT_EQ(labels(doc, "css:#none :checked"), "n3");
}

// The checked options of one select by its size, `multiple` and each
// option's flags (S selected, D disabled, - neither), as Chromium gives
// them: without `multiple` only the last selected option is, whatever the
// size, and with none selected a select of display size 1 takes the first
// enabled one while a list box takes none.
TEST(Selector, CheckedOptionsBySizeMultipleAndFlags) {
  // One select built from a row; the expected list is compared against the option ids, which equal
  // their 1-based positions.
  struct Row {
    // A null size writes no size attribute at all, unlike "0", "x" or "2x", which are written and
    // then read by the select.
    const char* size;  // nullptr: no attribute
    bool multiple;
    // Space-separated tokens, one per option: a token containing S adds `selected`, one containing
    // D adds `disabled`, and "-" adds neither, so "SD - S" is three options.
    const char* options;
    // Space-separated positions of the checked options, "" for none, e.g. "1 3" with `multiple`.
    const char* checked;  // 1-based positions
  } rows[] = {
      {nullptr, false, "- - -", "1"},      {nullptr, false, "D - -", "2"},     {nullptr, false, "S S -", "2"},
      {nullptr, false, "SD - S", "3"},     {nullptr, false, "SD SD -", "2"},   {nullptr, false, "D D D", ""},
      {"0", false, "- - -", "1"},          {"1", false, "S - S", "3"},         {"-1", false, "D - -", "2"},
      {"x", false, "- - -", "1"},          {"2", false, "- - -", ""},          {"2", false, "D - -", ""},
      {"3", false, "S S -", "2"},          {"3", false, "S - SD", "3"},        {"3", false, "- S S", "3"},
      {"3", false, "SD - -", "1"},         {"+3", false, "- - -", ""},         {" 2", false, "S S -", "2"},
      {"2x", false, "- - -", ""},          {nullptr, true, "- - -", ""},       {nullptr, true, "S S -", "1 2"},
      {"1", true, "D - -", ""},            {"3", true, "S - SD", "1 3"},
  };
  // Example: {"3", false, "S - SD", "3"} builds <select size='3'> with option 1 selected, option 2
  // plain and option 3 selected and disabled; without `multiple` only the last selected counts, so
  // "3" even though it is disabled.
  for (const Row& r : rows) {
    std::string html = "<!doctype html><select";
    if (r.size) html += std::string(" size='") + r.size + "'";
    if (r.multiple) html += " multiple";
    html += ">";
    // operator>> on the stream skips whitespace, so each f is one flag token and the loop ends
    // when the tokens run out.
    std::istringstream flags(r.options);
    int k = 0;
    for (std::string f; flags >> f;) {
      // Pre-increment numbers the options from 1, making each id the option's position that
      // `checked` names.
      html += "<option id=" + std::to_string(++k);
      if (f.find('S') != std::string::npos) html += " selected";
      if (f.find('D') != std::string::npos) html += " disabled";
      html += ">o</option>";
    }
    // A fresh Document per row; on a mismatch the generated HTML is printed so the failing select
    // can be read directly.
    EXPECT_EQ(labels(Document{html}, "css:option:checked"), r.checked) << html;
  }
}

// Form states, direction and the read-only split, each answer taken from
// Chromium on the same document.
constexpr const char* kForms = R"~(<!doctype html><html><head><title>t</title></head><body>
<form id="f1">
<input id="t_plain">
<input id="t_req" required>
<input id="t_req_val" required value="x">
<input id="t_req_ro" required readonly>
<input id="t_req_dis" required disabled>
<input id="t_pat_ok" pattern="[a-z]+" value="abc">
<input id="t_pat_bad" pattern="[a-z]+" value="abc1">
<input id="t_pat_empty" pattern="[a-z]+">
<input id="e_ok" type="email" value="a@b.c">
<input id="e_bad" type="email" value="nope">
<input id="e_multi" type="email" multiple value="a@b.c, d@e.f">
<input id="e_multi_bad" type="email" multiple value="a@b.c, x">
<input id="u_ok" type="url" value="https://x.test/">
<input id="u_bad" type="url" value="not a url">
<input id="n_ok" type="number" value="5" min="1" max="10">
<input id="n_low" type="number" value="0" min="1">
<input id="n_high" type="number" value="11" max="10">
<input id="n_step" type="number" value="2" min="1" step="2">
<input id="n_step_any" type="number" value="2.5" min="1" step="any">
<input id="n_junk_req" type="number" value="abc" required>
<input id="r_range" type="range" value="500" max="10">
<input id="h_req" type="hidden" required>
<input id="c_req" type="checkbox" required>
<input id="c_req_on" type="checkbox" required checked>
<input id="c_def" type="checkbox" checked>
<input id="f_req" type="file" required>
<input id="col_req" type="color" required>
<input id="s1" type="submit">
<input id="s2" type="submit">
<button id="b_reset" type="reset">r</button>
<button id="b_btn" type="button">b</button>
<input id="img" type="image">
<input id="rad_a1" type="radio" name="a">
<input id="rad_a2" type="radio" name="a">
<input id="rad_b1" type="radio" name="b" checked>
<input id="rad_b2" type="radio" name="b">
<input id="rad_c1" type="radio" name="c" required>
<input id="rad_c2" type="radio" name="c">
<input id="rad_none" type="radio">
<input id="rad_none_on" type="radio" checked>
<input id="cb_plain" type="checkbox">
<textarea id="ta_req" required></textarea>
<textarea id="ta_req_full" required>x</textarea>
<textarea id="ta_ro" readonly required></textarea>
<select id="sel_req" required><option value="">choose</option><option id="opt_b">b</option></select>
<select id="sel_req_ok" required><option value="">choose</option><option id="opt_c" selected>c</option></select>
<select id="sel_plain"><option id="opt_d">d</option><option id="opt_e" selected>e</option></select>
<datalist id="dl"><input id="in_dl" required></datalist>
<fieldset id="fs_bad"><input id="fs_in" required></fieldset>
<fieldset id="fs_ok"><input id="fs_in2"></fieldset>
<fieldset id="fs_dis" disabled><input id="fs_in3" required></fieldset>
<output id="out">o</output>
<progress id="pr"></progress>
<progress id="pr_v" value="1"></progress>
<meter id="me"></meter>
</form>
<form id="f2"><button id="b_def">go</button><button id="b_def2">go2</button><input id="f2_ok" value="x"></form>
<form id="f3"><input id="f3_in"></form>
<button id="b_out" form="f3">outside</button>
<button id="b_nof">no form</button>
<input id="t_noform_req" required>
<div id="d_ltr">plain</div>
<div id="d_rtl" dir="rtl"><p id="p_in_rtl">x</p><span id="sp_ltr" dir="ltr">y</span><span id="sp_bad" dir="up">z</span></div>
<div id="d_auto_he" dir="auto">שלום world</div>
<div id="d_auto_en" dir="auto">hello שלום</div>
<div id="d_auto_nested" dir="auto"><span dir="ltr">abc</span>שלום</div>
<div id="d_auto_none" dir="auto">123</div>
<div id="d_RTL" dir="RTL">caps</div>
<bdi id="bdi_he">שלום</bdi>
<bdi id="bdi_en">abc</bdi>
<input id="in_auto" dir="auto" value="שלום">
<textarea id="ta_auto" dir="auto">مرحبا</textarea>
<svg id="sv"><circle id="circ"/></svg>
<math id="mt"><mi id="mi">x</mi></math>
<div dir="rtl"><svg id="sv_rtl"><text id="svtext">t</text></svg></div>
<div contenteditable id="ce"><span id="ce_span">e</span><svg id="ce_svg"></svg></div>
<div id="more">
<form id="g1"><input id="ga1" type="radio" name="r" checked><input id="ga2" type="radio" name="r" checked></form>
<form id="g2"><input id="gb1" type="radio" name="r"><input id="gb3" type="radio" name="r" form="g1"></form>
<input id="gc1" type="radio" name="R" checked><input id="gc2" type="radio" name="r">
<select id="sm_req" multiple required><option id="smo">a</option></select>
<select id="sz_req" size="3" required><option value="" id="szo" selected>a</option></select>
<select id="og_req" required><optgroup><option value="" id="ogo">a</option></optgroup></select>
<select id="empty_req" required></select>
<input id="n_nomin" type="number" value="2.5" step="2">
<input id="n_minstep" type="number" value="1.5" min="0.5" step="0.5">
<input id="n_exp" type="number" value="1e2" max="50">
<input id="n_plus" type="number" value="+5" required>
<input id="e_ws" type="email" value="  a@b.c  ">
<input id="e_ws_req" type="email" value="   " required>
<input id="u_rel" type="url" value="/path">
<input id="p_uni" pattern="\w+" value="abc_1">
<input id="p_alt" pattern="a|b" value="ab">
<input id="p_bad" pattern="[" value="x">
<input id="t_type_junk" type="junk" required>
<input id="ro_cb" type="checkbox" readonly required>
<textarea id="ta_nl" required>
</textarea>
<button id="btn_dis" disabled>x</button><select id="sel_ro" readonly required><option value="">a</option></select><button id="btn_ro" readonly>r</button><textarea id="ta_ro2" readonly></textarea>
<fieldset id="fs_nested"><fieldset id="fs_inner"><input id="fsi" required></fieldset></fieldset>
<fieldset id="fs_legend" disabled><legend><input id="leg_in" required></legend></fieldset>
<p id="p_dir_auto_ws" dir="auto">   </p>
<div dir="rtl"><bdi id="bdi_empty"></bdi><input id="in_tel" type="tel"><span id="sp_inh">x</span></div>
<div dir="auto" id="auto_script"><script>var x="א";</script><style>/*א*/</style>abc</div>
<div dir="auto" id="auto_bdi"><bdi>שלום</bdi>abc</div>
<div dir="auto" id="auto_deep"><p><b>١٢٣ שלום</b></p></div>
<input id="d_ok" type="date" value="2020-02-29">
<input id="d_bad_req" type="date" value="2021-02-29" required>
<input id="d_low" type="date" value="2020-01-05" min="2020-02-01">
<input id="d_step" type="date" value="2020-01-04" min="2020-01-01" step="2">
<input id="m_high" type="month" value="2020-05" max="2020-04">
<input id="w_ok" type="week" value="2020-W53">
<input id="w_bad_req" type="week" value="2021-W53" required>
<input id="w_low" type="week" value="2020-W01" min="2020-W02">
<input id="w_step" type="week" value="2020-W04" min="2020-W01" step="2">
<input id="tm_step" type="time" value="10:00:30" min="10:00">
<input id="tm_ok" type="time" value="10:01" min="10:00">
<input id="tm_high" type="time" value="23:00" max="22:00">
<input id="dt_low" type="datetime-local" value="2020-01-01T10:00" min="2020-01-01T11:00">
<input id="dt_ok" type="datetime-local" value="2020-01-01 10:00">
<input id="dt_junk_req" type="datetime-local" value="2020-01-01" required>
</div>
</body></html>
)~";


// The second table, over kForms, whose expectations may also be the marker "ERR" for a selector
// that must be refused.
class FormSelectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormSelectorTable, MatchesAsChromiumDoes) {
  // kForms parsed once, on the first case, and shared by every case of this suite.
  static const Document doc{std::string(kForms)};
  const Case& c = GetParam();
  std::string found = labels(doc, std::string("css:") + c.selector);
  // "ERR" is a marker, not a label: any refusal passes as long as labels() produced its "ERR: "
  // prefix; the error text itself is not compared here.
  if (std::string_view(c.expected) == "ERR") {
    EXPECT_TRUE(found.starts_with("ERR: ")) << c.selector << ": " << found;
  } else {
    EXPECT_EQ(found, c.expected) << c.selector;
  }
}

// Expected lists use ids where elements have them and tag names otherwise, so entries such as
// "option", "div", "b" or "legend" are unnamed elements of kForms. A tag name can repeat, as
// "option" does twice under :checked. The three quoted or malformed :dir() arguments must be
// refused, while :dir(foo) is valid and matches nothing.
INSTANTIATE_TEST_SUITE_P(
    FormsAndDirection, FormSelectorTable,
    ::testing::Values(
        Case{R"~(:default)~", R"~(c_req_on c_def s1 rad_b1 rad_none_on opt_c opt_e b_def b_out ga1 ga2 gc1 szo)~"},
        Case{R"~(#more :default)~", R"~(ga1 ga2 gc1 szo)~"},
        Case{R"~(:DEFAULT:is(input))~", R"~(c_req_on c_def s1 rad_b1 rad_none_on ga1 ga2 gc1)~"},
        Case{R"~(:valid)~", R"~(t_plain t_req_val t_pat_ok t_pat_empty e_ok e_multi u_ok n_ok n_step_any r_range c_req_on c_def col_req s1 s2 rad_a1 rad_a2 rad_b1 rad_b2 rad_none rad_none_on cb_plain ta_req_full sel_req_ok sel_plain fs_ok fs_in2 fs_dis f2 b_def b_def2 f2_ok f3 f3_in b_out b_nof in_auto ta_auto g1 ga1 ga2 g2 gb1 gb3 gc1 gc2 sz_req og_req n_nomin n_minstep e_ws p_uni p_bad btn_ro in_tel d_ok w_ok tm_ok dt_ok)~"},
        Case{R"~(:invalid)~", R"~(f1 t_req t_pat_bad e_bad e_multi_bad u_bad n_low n_high n_step n_junk_req c_req f_req rad_c1 rad_c2 ta_req sel_req fs_bad fs_in t_noform_req sm_req empty_req n_exp n_plus e_ws_req u_rel p_alt t_type_junk ta_nl sel_ro fs_nested fs_inner fsi fs_legend leg_in d_bad_req d_low d_step m_high w_bad_req w_low w_step tm_step tm_high dt_low dt_junk_req)~"},
        Case{R"~(:not(:valid):not(:invalid):is(input, select, textarea, button, form, fieldset))~", R"~(t_req_ro t_req_dis h_req b_reset b_btn img ta_ro in_dl fs_in3 ro_cb btn_dis ta_ro2)~"},
        Case{R"~(form:valid)~", R"~(f2 f3 g1 g2)~"},
        Case{R"~(form:invalid)~", R"~(f1)~"},
        Case{R"~(fieldset:valid)~", R"~(fs_ok fs_dis)~"},
        Case{R"~(fieldset:invalid)~", R"~(fs_bad fs_nested fs_inner fs_legend)~"},
        Case{R"~(:indeterminate)~", R"~(rad_a1 rad_a2 rad_c1 rad_c2 rad_none pr gb1 gc2)~"},
        Case{R"~(:checked)~", R"~(c_req_on c_def rad_b1 rad_none_on option opt_c opt_e ga2 gc1 szo ogo option)~"},
        Case{R"~(:dir(rtl))~", R"~(d_rtl p_in_rtl sp_bad d_auto_he d_auto_nested d_RTL bdi_he in_auto ta_auto div sv_rtl svtext div sp_inh bdi auto_deep p b)~"},
        Case{R"~(#more :dir(ltr))~", R"~(g1 ga1 ga2 g2 gb1 gb3 gc1 gc2 sm_req smo sz_req szo og_req optgroup ogo empty_req n_nomin n_minstep n_exp n_plus e_ws e_ws_req u_rel p_uni p_alt p_bad t_type_junk ro_cb ta_nl btn_dis sel_ro option btn_ro ta_ro2 fs_nested fs_inner fsi fs_legend legend leg_in p_dir_auto_ws bdi_empty in_tel auto_script script style auto_bdi d_ok d_bad_req d_low d_step m_high w_ok w_bad_req w_low w_step tm_step tm_ok tm_high dt_low dt_ok dt_junk_req)~"},
        Case{R"~(div:dir(LTR))~", R"~(d_ltr d_auto_en d_auto_none ce more auto_script auto_bdi)~"},
        Case{R"~(:dir(foo))~", R"~()~"},
        Case{R"~(:dir())~", "ERR"},
        Case{R"~(:dir(ltr rtl))~", "ERR"},
        Case{R"~(:dir("ltr"))~", "ERR"},
        Case{R"~(:optional)~", R"~(t_plain t_pat_ok t_pat_bad t_pat_empty e_ok e_bad e_multi e_multi_bad u_ok u_bad n_ok n_low n_high n_step n_step_any r_range h_req c_def col_req s1 s2 b_reset b_btn img rad_a1 rad_a2 rad_b1 rad_b2 rad_c2 rad_none rad_none_on cb_plain sel_plain fs_in2 b_def b_def2 f2_ok f3_in b_out b_nof in_auto ta_auto ga1 ga2 gb1 gb3 gc1 gc2 n_nomin n_minstep n_exp e_ws u_rel p_uni p_alt p_bad btn_dis btn_ro ta_ro2 in_tel d_ok d_low d_step m_high w_ok w_low w_step tm_step tm_ok tm_high dt_low dt_ok)~"},
        Case{R"~(:required)~", R"~(t_req t_req_val t_req_ro t_req_dis n_junk_req c_req c_req_on f_req rad_c1 ta_req ta_req_full ta_ro sel_req sel_req_ok in_dl fs_in fs_in3 t_noform_req sm_req sz_req og_req empty_req n_plus e_ws_req t_type_junk ro_cb ta_nl sel_ro fsi leg_in d_bad_req w_bad_req dt_junk_req)~"},
        Case{R"~(button:optional)~", R"~(b_reset b_btn b_def b_def2 b_out b_nof btn_dis btn_ro)~"},
        Case{R"~(:read-only:is(svg, svg *, math, math *, #ce, #ce *, input, textarea, select))~", R"~(t_req_ro t_req_dis r_range h_req c_req c_req_on c_def f_req col_req s1 s2 img rad_a1 rad_a2 rad_b1 rad_b2 rad_c1 rad_c2 rad_none rad_none_on cb_plain ta_ro sel_req sel_req_ok sel_plain fs_in3 ga1 ga2 gb1 gb3 gc1 gc2 sm_req sz_req og_req empty_req ro_cb sel_ro ta_ro2)~"},
        Case{R"~(:read-write)~", R"~(t_plain t_req t_req_val t_pat_ok t_pat_bad t_pat_empty e_ok e_bad e_multi e_multi_bad u_ok u_bad n_ok n_low n_high n_step n_step_any n_junk_req ta_req ta_req_full in_dl fs_in fs_in2 f2_ok f3_in t_noform_req in_auto ta_auto ce ce_span n_nomin n_minstep n_exp n_plus e_ws e_ws_req u_rel p_uni p_alt p_bad t_type_junk ta_nl fsi leg_in in_tel d_ok d_bad_req d_low d_step m_high w_ok w_bad_req w_low w_step tm_step tm_ok tm_high dt_low dt_ok dt_junk_req)~"}));

// Ranges, disabled options and placeholders, each answer taken from
// Chromium on the same document.
constexpr const char* kStates = R"~(<!doctype html><html><head><title>t</title></head><body>
<form id="ranges">
<input id="n_bare" type="number">
<input id="n_plain" type="number" value="5">
<input id="n_in" type="number" value="5" min="1" max="10">
<input id="n_at_min" type="number" value="1" min="1" max="10">
<input id="n_at_max" type="number" value="10" min="1" max="10">
<input id="n_low" type="number" value="0" min="1">
<input id="n_high" type="number" value="11" max="10">
<input id="n_exp" type="number" value="1e2" max="50">
<input id="n_junk" type="number" value="abc" min="1">
<input id="n_offstep" type="number" value="4" min="1" step="2">
<input id="n_crossed" type="number" value="5" min="10" max="1">
<input id="n_badmin" type="number" value="5" min="x" max="10">
<input id="n_badmax" type="number" value="3" max="abc">
<input id="n_caps" type="NUMBER" value="0" min="1">
<input id="n_ro" type="number" value="0" min="1" readonly>
<input id="n_dis" type="number" value="0" min="1" disabled>
<datalist><input id="n_dl" type="number" value="0" min="1"></datalist>
<fieldset disabled><input id="n_fs" type="number" value="0" min="1"></fieldset>
<input id="r_plain" type="range">
<input id="r_over" type="range" value="150" max="100">
<input id="r_dis" type="range" disabled>
<input id="d_bare" type="date">
<input id="d_plain" type="date" value="2020-01-01">
<input id="d_low" type="date" value="2020-01-01" min="2021-01-01">
<input id="d_in" type="date" value="2021-06-01" min="2021-01-01" max="2021-12-31">
<input id="d_at_min" type="date" value="2021-01-01" min="2021-01-01" max="2021-12-31">
<input id="d_at_max" type="date" value="2021-12-31" min="2021-01-01" max="2021-12-31">
<input id="d_bad" type="date" value="2020-13-01" min="2021-01-01">
<input id="d_crossed" type="date" min="2022-01-01" max="2021-01-01" value="2021-06-01">
<input id="m_high" type="month" value="2022-05" max="2022-04">
<input id="w_in" type="week" value="2022-W10" min="2022-W01">
<input id="t_night_in" type="time" min="22:00" max="06:00" value="23:00">
<input id="t_night_edge" type="time" min="22:00" max="06:00" value="06:00">
<input id="t_night_min" type="time" min="22:00" max="06:00" value="22:00">
<input id="t_night_out" type="time" min="22:00" max="06:00" value="12:00">
<input id="t_high" type="time" max="06:00" value="12:00">
<input id="dt_low" type="datetime-local" min="2021-01-01T00:00" value="2020-01-01T10:00">
<input id="x_text" type="text" value="0" min="1">
<input id="x_hidden" type="hidden" value="0" min="1">
<input id="x_checkbox" type="checkbox" value="0" min="1">
<p id="x_p" min="1"></p>
</form>
<div id="options">
<select disabled id="s_dis"><option id="o_sel_dis">a</option><optgroup id="g_sel_dis"><option id="o_grp_sel_dis">b</option></optgroup></select>
<fieldset disabled><select id="s_fs"><option id="o_fs">a</option><optgroup id="g_fs"><option id="o_grp_fs">b</option></optgroup></select>
<legend><select id="s_leg"><option id="o_leg">a</option></select></legend></fieldset>
<fieldset disabled><legend>first</legend><legend><select id="s_leg2"><option id="o_leg2">a</option></select></legend></fieldset>
<select id="s_plain"><optgroup disabled id="g_dis"><option id="o_grp_dis">a</option></optgroup><option id="o_plain">b</option><option disabled id="o_own">c</option></select>
<select disabled id="s_div"><div><option id="o_div">x</option></div></select>
<select disabled id="s_dl"><datalist><option id="o_sel_dl">x</option></datalist></select>
<fieldset disabled><datalist><option id="o_dl_fs">x</option></datalist><option id="o_bare_fs">y</option></fieldset>
</div>
<div id="placeholders">
<input id="p_num_junk" type="number" value="abc" placeholder="P">
<input id="p_num" type="number" value="5" placeholder="P">
<input id="p_num_space" type="number" value=" 5" placeholder="P">
<input id="p_text_nl" value="&#10;" placeholder="P">
<input id="p_text_space" value=" " placeholder="P">
<input id="p_email_space" type="email" value="  " placeholder="P">
<input id="p_email_multi" type="email" multiple value=" , " placeholder="P">
<input id="p_url_space" type="url" value=" " placeholder="P">
<input id="p_tel_cr" type="tel" value="&#13;" placeholder="P">
<input id="p_unknown" type="foo" placeholder="P">
<input id="p_pass" type="password" placeholder="P">
<input id="p_empty_ph" placeholder="">
<input id="p_date" type="date" placeholder="P">
<input id="p_range" type="range" placeholder="P">
<input id="p_checkbox" type="checkbox" placeholder="P">
<input id="p_hidden" type="hidden" placeholder="P">
<input id="p_color" type="color" placeholder="P">
<input id="p_file" type="file" placeholder="P">
<input id="p_submit" type="submit" placeholder="P">
<textarea id="p_ta" placeholder="P"></textarea>
<textarea id="p_ta_full" placeholder="P">x</textarea>
</div>
</body></html>)~";

// The third table, over kStates: ranges, disabled options and placeholders.
class StateSelectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(StateSelectorTable, MatchesAsChromiumDoes) {
  // kStates parsed once on the first case and shared by all cases of this suite.
  static const Document doc{std::string(kStates)};
  const Case& c = GetParam();
  EXPECT_EQ(labels(doc, std::string("css:") + c.selector), c.expected) << c.selector;
}

// Worked example from the rows: t_night_in has min 22:00 above max 06:00, a range that wraps
// midnight, so 23:00, 06:00 and 22:00 are in range and 12:00 is out. Inputs whose type takes no
// range (x_text, x_hidden, x_checkbox) and the <p> with a min appear under neither :in-range nor
// :out-of-range.
INSTANTIATE_TEST_SUITE_P(
    RangesOptionsPlaceholders, StateSelectorTable,
    ::testing::Values(
        Case{":in-range", "n_bare n_in n_at_min n_at_max n_junk n_offstep n_badmin r_plain r_over d_bare d_in d_at_min d_at_max d_bad w_in t_night_in t_night_edge t_night_min p_num_junk p_num_space p_date p_range"},
        Case{":out-of-range", "n_low n_high n_exp n_crossed n_caps d_low d_crossed m_high t_night_out t_high dt_low"},
        Case{"#ranges :valid", "n_bare n_plain n_in n_at_min n_at_max n_junk n_badmin n_badmax fieldset r_plain r_over d_bare d_plain d_in d_at_min d_at_max d_bad w_in t_night_in t_night_edge t_night_min x_text x_checkbox"},
        Case{"#ranges :invalid", "n_low n_high n_exp n_offstep n_crossed n_caps d_low d_crossed m_high t_night_out t_high dt_low"},
        Case{"option:disabled", "o_sel_dis o_grp_sel_dis o_fs o_grp_fs o_leg2 o_grp_dis o_own o_div"},
        Case{"optgroup:disabled", "g_sel_dis g_fs g_dis"},
        Case{"#options :enabled", "s_leg o_leg s_plain o_plain o_sel_dl o_dl_fs o_bare_fs"},
        Case{":placeholder-shown", "p_num_junk p_num_space p_text_nl p_email_space p_url_space p_tel_cr p_unknown p_pass p_empty_ph p_ta"},
        // :enabled is the complement among form controls.
        Case{"#options :is(select, optgroup, option):not(:enabled):not(:disabled)", ""},
        Case{":IN-RANGE:is(#r_plain)", "r_plain"}));

// A selector that compiling must refuse; the rows run against kPage.
struct Invalid {
  const char* selector;
};

class InvalidSelector : public ::testing::TestWithParam<Invalid> {};

// Checks how a refusal is reported, not just that one happens: the root error variant is
// ElementNotFound and the detail begins with the quoted selector followed by ": ".
TEST_P(InvalidSelector, IsElementNotFoundNamingTheSelector) {
  static const Document doc{std::string(kPage)};
  std::string sel = GetParam().selector;
  // The "css:" prefix is added here, so each row holds only the selector text.
  auto r = doc.find_all("css:" + sel);
  ASSERT_FALSE(r) << sel;
  EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
  // On failure the whole detail is printed, showing which part of the prefix differs.
  EXPECT_TRUE(r.error().detail().starts_with("invalid css selector `" + sel + "`: ")) << r.error().detail();
  // The one-element find reports the same error, not "no match".
  auto one = doc.find("css:" + sel);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().detail(), r.error().detail());
}

// Each row is a different kind of refusal: a dangling combinator or comma, an id starting with a
// digit unescaped, unknown pseudo-classes and pseudo-elements, broken attribute selectors,
// malformed An+B, empty functional arguments, a namespace prefix, "of S" on an -of-type, a
// compound after a pseudo-element, a stray ')' and an unknown item inside :not.
INSTANTIATE_TEST_SUITE_P(Selectors, InvalidSelector,
                         ::testing::Values(Invalid{"p >"}, Invalid{"> p"}, Invalid{"p,"}, Invalid{",p"},
                                           Invalid{"#1abc"}, Invalid{"p:unknown"}, Invalid{"p::unknown"},
                                           Invalid{"[a=]"}, Invalid{"[a"}, Invalid{"[a=b x]"},
                                           Invalid{"p:nth-child(2 n)"}, Invalid{"p:nth-child(+ 2)"},
                                           Invalid{"p:nth-child()"}, Invalid{"p:not()"}, Invalid{":has()"},
                                           Invalid{"svg|rect"}, Invalid{"a..b"}, Invalid{"p:nth-of-type(1 of p)"},
                                           Invalid{"p::before span"}, Invalid{"div:lang()"}, Invalid{"p)"},
                                           Invalid{"p:not(:unknown, a)"}, Invalid{"{}"}, Invalid{"p >> a"}));

// Builds `depth` copies of `open`, then `inner`, then `depth` closing parentheses; each `open`
// must bring exactly one '('. For example nested(":is(", 2, "a") is ":is(:is(a))" and
// nested(":nth-child(1 of ", 2, "a") is ":nth-child(1 of :nth-child(1 of a))".
std::string nested(std::string_view open, std::size_t depth, std::string_view inner) {
  // Empty when depth is 0 except for `inner`, so nested(x, 0, "a") is just "a".
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  out.append(depth, ')');
  return out;
}

// Parsing and matching keep a few levels of frames whatever the nesting: at
// the limit they fit a small stack, past it the selector is refused before
// either starts.
TEST(Selectors, NestingIsBoundedAndFitsASmallStack) {
  // A 64 KB stack, smaller than threads come.
  testing::run_on_stack(64 * 1024, [] {
    // Static and built inside the lambda, so kPage is parsed on the 64 KB stack as well, before
    // the lookups.
    static const Document doc{std::string(kPage)};
    // 256 nested :not around .odd: an even count of negations cancels out, so the li that is .odd,
    // l2, is the only match.
    EXPECT_EQ(testing_html::labels(doc, "css:li" + nested(":not(", 256, ".odd")), "l2");
    // The innermost list holds two ids, so the answer is both elements in document order, p1
    // before a1.
    EXPECT_EQ(testing_html::labels(doc, "css:" + nested(":is(", 256, "#p1, #a1")), "p1 a1");
    // Each level of "of S" tests S on every sibling: without its answers
    // remembered this would cost siblings^256.
    auto p1 = doc.find("css:#p1");
    ASSERT_TRUE(p1);
    // Searched within p1, whose only child is a1; at every level a1 is the first among its
    // siblings matching the next level, so a1 is the only match through all 256.
    EXPECT_EQ(testing_html::labels(*p1, "css:" + nested(":nth-child(1 of ", 256, "a")), "a1");
    // "n of S" with n alone matches every position, so at each level every li passes and the
    // answer must equal a plain "css:li".
    EXPECT_EQ(testing_html::labels(doc, "css:" + nested(":nth-last-child(n of ", 256, "li")),
              testing_html::labels(doc, "css:li"));
    // 255 :is levels inside :has make 256, the deepest nesting allowed, so this stays at the limit
    // rather than past it.
    EXPECT_EQ(testing_html::labels(doc, "css:ul:has(" + nested(":is(", 255, "li.odd") + ")"), "list");
    // Each repetition of ":is(:not(:not(:where(" opens four levels, so 64 repetitions reach the
    // limit of 256.
    std::string mixed;
    for (int i = 0; i < 64; ++i) mixed += ":is(:not(:not(:where(";
    // The paired :not cancels, so the whole prefix reduces to matching ".odd, #p3" on an li; p3 is
    // no li, leaving only l2. 256 ')' close all four levels per repetition.
    EXPECT_EQ(testing_html::labels(doc, "css:li" + mixed + ".odd, #p3" + std::string(256, ')')), "l2");
    // Dropping one repetition leaves 63, that is 252 levels, plus one for :has in the next
    // selector.
    mixed.resize(mixed.size() - std::string_view(":is(:not(:not(:where(").size());
    // No leading type here, so any element can match: l1 is the one li with a later .odd sibling,
    // and nothing in kPage is right-to-left, so :dir(rtl) adds nothing.
    EXPECT_EQ(testing_html::labels(doc, "css:" + mixed + "li:has(~ .odd), :dir(rtl)" + std::string(252, ')')), "l1");
    // A long chain of compounds is no nesting: it matches with no frame per
    // compound.
    std::string chain;
    // 20000 compounds joined by descendant combinators, alternating ":not(p)" and "*". One :not
    // level each is no deeper nesting, but the chain itself would need 20000 ancestors of #a1, so
    // nothing matches and the stack must still hold.
    for (int i = 0; i < 20000; ++i) chain += i % 2 ? "* " : ":not(p) ";
    EXPECT_EQ(testing_html::labels(doc, "css:" + chain + "#a1"), "");
    // A mixed chain of child, descendant and sibling combinators still finds l2: ul#list follows
    // non-form siblings inside #main, under body.
    EXPECT_EQ(testing_html::labels(doc, "css:html > body * :not(form) ~ ul > li:is(.odd)"), "l2");
    // Nor is a long chain of sibling combinators over many siblings, also
    // walked forward inside :has().
    std::string items;
    // 2000 sibling li elements in one ul, to walk sibling combinators over a long row.
    for (int i = 0; i < 2000; ++i) items += "<li>";
    const Document list{"<!doctype html><ul>" + items + "</ul>"};
    // Joins n copies of "li" with `sep`, e.g. joined(" + ", 3) is "li + li + li".
    auto joined = [](std::string_view sep, int n) {
      std::string out = "li";
      for (int i = 1; i < n; ++i) (out += sep) += "li";
      return out;
    };
    for (const char* sep : {" ~ ", " + "}) {
      auto found = list.find_all("css:" + joined(sep, 1500));
      ASSERT_TRUE(found);
      // With 1500 compounds, an li matches only when 1499 li siblings precede it, so positions
      // 1500 through 2000 match: 501 for both " ~ " and " + ".
      EXPECT_EQ(found->size(), 501u) << sep;
    }
    // Walked forward inside :has: an li needs at least 1500 li after it to start the chain, so
    // positions 1 through 500 match, 500 in all.
    auto before = list.find_all("css:li:has(~ " + joined(" ~ ", 1500) + ")");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 500u);
    // 6000 levels of each nesting form, far past the limit: each must be refused with the same
    // error, before parsing or matching uses up the small stack.
    for (const char* open : {":not(", ":is(", ":where(", ":has("}) {
      auto r = doc.find_all("css:" + nested(open, 6000, "a"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
      // The detail ends with the selector's closing quote and the fixed reason, so only the ending
      // is compared and the long selector text is not.
      EXPECT_TRUE(r.error().detail().ends_with("`: selector nests deeper than 256 levels"));
    }
  });
}

// Arguments are parsed where they lie: copying them for each level made a
// wide selector under a deep one cost depth x width.
TEST(Selectors, ParsingTakesLinearTime) {
  // 20001 ids in one list, repeated under 256 levels of :is: if each level copied its argument the
  // work would grow as depth times width.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "#p1, ";
  wide += "#p2";
  // The clock covers both compiles, the one accepted and the one refused.
  const auto start = std::chrono::steady_clock::now();
  // Calls compile directly, with no "css:" prefix, and must succeed.
  auto compiled = html::Selector::compile(nested(":is(", 256, wide));
  ASSERT_TRUE(compiled) << compiled.error().text();
  // 100000 levels must be refused early, within the same one second budget as the wide compile.
  auto refused = html::Selector::compile(nested(":not(", 100000, "a"));
  ASSERT_FALSE(refused);
  // A coarse bound across both compiles, not a benchmark: it catches quadratic growth without
  // flaking on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Without a doctype the document is in quirks mode, where ids and classes match ignoring case;
// with one they match only as written.
TEST(Selectors, QuirksModeMatchesIdsAndClassesIgnoringCase) {
  // No doctype: quirks mode.
  Document quirks{std::string("<div id=Foo class=Bar>q</div>")};
  // "#foo" finds the id Foo only because of quirks mode; the label keeps the id's own case.
  EXPECT_EQ(labels(quirks, "css:#foo"), "Foo");
  EXPECT_EQ(labels(quirks, "css:.bar"), "Foo");
  Document standard{std::string("<!doctype html><div id=Foo class=Bar>s</div>")};
  // The same lookups in standards mode find nothing, while the exact case on the next line still
  // matches.
  EXPECT_EQ(labels(standard, "css:#foo"), "");
  EXPECT_EQ(labels(standard, "css:.bar"), "");
  EXPECT_EQ(labels(standard, "css:#Foo.Bar"), "Foo");
}

// A lookup from an element: :scope is that element, matches are only its descendants, and the
// element itself is never returned even when it matches.
TEST(Selectors, ScopedFindUsesTheScopeForScopeAndNeverReturnsIt) {
  Document doc{std::string(
      "<div id=outer><div id=inner><p id=a></p></div><p id=b></p></div><p id=c></p>")};
  auto outer = doc.find("css:#outer");
  ASSERT_TRUE(outer);
  // Only inner, not outer itself, although outer is a div as well.
  EXPECT_EQ(labels(*outer, "css:div"), "inner");
  // :scope anchors the child combinator at outer, so b matches but not a, which is a grandchild.
  EXPECT_EQ(labels(*outer, "css::scope > p"), "b");
  EXPECT_EQ(labels(*outer, "css::scope > *"), "inner b");
  // Ancestors outside the scope still count for combinators, as in the DOM.
  EXPECT_EQ(labels(*outer, "css:body p"), "a b");
  // :scope matches only the scope element, which is never returned, so the answer is empty.
  EXPECT_EQ(labels(*outer, "css::scope"), "");
  auto inner = doc.find("css:#inner");
  ASSERT_TRUE(inner);
  // From inner, the chain climbs through outer above the scope to find a.
  EXPECT_EQ(labels(*inner, "css:#outer > div > p"), "a");
  // a has no later sibling inside inner (b is inner's sibling, not a's), so nothing matches, and
  // inner itself is not returned.
  EXPECT_EQ(labels(*inner, "css:p:has(~ p)"), "");
}

}  // namespace
}  // namespace tarnwick
