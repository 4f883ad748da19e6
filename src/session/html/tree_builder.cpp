/*
 * Turns one HTML text into the flat node store. build_tree makes a Builder, whose run pulls tokens
 * from the tokenizer and sends each one either to the foreign-content rules or to the handler of
 * the current insertion mode, until end of file stops parsing. Those handlers share the stack of
 * open elements (each entry records its scope boundaries, and an archive takes entries once the
 * stack passes kMaxOpen), the list of active formatting elements, the insertion mode and a few
 * pointers and flags. Nodes are appended to one array and linked by parent and sibling indices,
 * while names, attribute values and text are copied into the caller's arena, whose fixed-size
 * blocks come from a process-wide pool and go back to it. finish then either adopts that array as
 * the store, when creation order is already pre-order, or copies the tree out in pre-order.
 */
#include "session/html/tree_builder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "session/html/tokenizer.h"
#include "settings/text.h"

namespace tarnwick::html {

namespace {

// Blocks freed by parses, kept for the next ones. Giving blocks back runs in
// the arena's destructor, also while a parse that ran out of memory unwinds:
// it allocates nothing (a fixed shelf), where a growing list would throw
// there and end the process.
class BlockPool {
 public:
  // Capacity of the fixed shelf. give_back frees every returned block that finds the shelf full,
  // so the pool never holds more than this many idle blocks.
  static constexpr std::size_t kKeep = 64;  // blocks kept at most (16 MB)

  // Made on first use and never destroyed, so an arena that is destroyed late in the process still
  // has a pool to give its blocks back to.
  static BlockPool& instance() {
    static BlockPool* pool = new BlockPool();  // used until exit
    return *pool;
  }

  // A block of HtmlTree::Arena::kBlock bytes; null when memory is short.
  void* take() {
    {
      // The lock covers only the shelf. When the shelf is empty, the malloc below runs outside it,
      // so parses that need fresh blocks do not wait on one another's allocations.
      std::lock_guard lock(mutex_);
      if (kept_ > 0) return shelf_[--kept_];
    }
    // May return null. The caller, Arena::allocate, turns that into std::bad_alloc after it has
    // already reserved room to record the block.
    return std::malloc(HtmlTree::Arena::kBlock);
  }

  // Empties the arena's block list: blocks fill the shelf up to kKeep and the rest go back to the
  // system. Neither step allocates, and clear keeps the vector's capacity, so this can run while a
  // std::bad_alloc unwinds.
  void give_back(std::vector<void*>& blocks) {
    std::lock_guard lock(mutex_);
    for (void* b : blocks) {
      if (kept_ < kKeep) shelf_[kept_++] = b;
      else std::free(b);
    }
    blocks.clear();
  }

 private:
  std::mutex mutex_;
  // A fixed array rather than a container, so putting a block on the shelf can never need memory.
  void* shelf_[kKeep] = {};
  std::size_t kept_ = 0;
};

// Room for one more entry in `v`, made before the memory it will record is
// taken: once taken, recording it cannot fail and lose it.
void room_for_one(std::vector<void*>& v) {
  // Grows capacity to 8 for an empty vector and doubles it after that. For example, a vector
  // holding 8 of 8 goes to 16. If reserve throws, nothing has been taken yet, so nothing leaks,
  // and the push_back that follows cannot reallocate.
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : 2 * v.size());
}

}  // namespace

// Large allocations have their own mallocs and are freed one by one. Bump blocks go back to the
// pool whole, because the parse tree's views point into them only while this arena lives.
HtmlTree::Arena::~Arena() {
  for (void* b : large) std::free(b);
  // No block taken, no pool to make.
  if (!blocks.empty()) BlockPool::instance().give_back(blocks);
}

namespace {
// Rounds a request up to a multiple of 8 so every allocation stays 8-byte aligned. A zero-byte
// request still takes 8 bytes so it gets its own address. Examples: 13 becomes 16, 16 stays 16, 0
// becomes 8.
std::size_t arena_size(std::size_t n) { return n == 0 ? 8 : (n + 7) & ~std::size_t{7}; }
}  // namespace

// Bump allocation from the current block. A request larger than a quarter of a block gets its own
// malloc, so a block never wastes more than that quarter on a tail it cannot use.
void* HtmlTree::Arena::allocate(std::size_t n) {
  n = arena_size(n);
  if (n > kBlock / 4) {
    room_for_one(large);
    void* p = std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    large.push_back(p);
    // Clearing last means no earlier block allocation can be grown in place after a large
    // allocation. grow_last only extends the allocation that last still names.
    last = nullptr;
    return p;
  }
  // Whatever is left of the old block is abandoned, not kept for later requests. For example, with
  // 40 bytes left, a 64-byte request starts a fresh block and those 40 bytes stay unused.
  if (n > left) {
    // Room in the list is made before the block is taken. If take then fails, nothing is lost, and
    // once a block is taken the push_back cannot throw and leak it.
    room_for_one(blocks);
    void* b = BlockPool::instance().take();
    if (b == nullptr) throw std::bad_alloc();
    blocks.push_back(b);
    cur = static_cast<char*>(b);
    left = kBlock;
  }
  // The block pointer moves forward and the returned memory is remembered as the latest
  // allocation, which lets append_text grow a text run in place.
  void* p = cur;
  cur += n;
  left -= n;
  last = p;
  return p;
}

// Extends the latest allocation without moving it. This works only when p is the allocation last
// names and it ends exactly at cur. Sizes are compared after rounding, so growing 10 to 14 bytes
// (both round to 16) succeeds at no cost, while 10 to 20 takes 8 more bytes from left. Returning
// false means the caller must copy to fresh memory.
bool HtmlTree::Arena::grow_last(void* p, std::size_t old_n, std::size_t new_n) {
  std::size_t o = arena_size(old_n), n = arena_size(new_n);
  if (p == nullptr || p != last || static_cast<char*>(p) + o != cur) return false;
  // A request that does not grow past the rounded size needs no bytes, including a shrink.
  if (n <= o) return true;
  if (n - o > left) return false;
  cur += n - o;
  left -= n - o;
  return true;
}

// Copies into the arena with a trailing NUL, as Attribute and Node promise. An empty input returns
// a view of a string literal, which is NUL-terminated without taking arena space.
std::string_view HtmlTree::Arena::copy(std::string_view s) {
  if (s.empty()) return std::string_view("", 0);
  char* p = static_cast<char*>(allocate(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return {p, s.size()};
}

namespace {

// Tag names the tree builder treats specially. Names of foreign elements are
// the lower-cased token names ("foreignobject").
#define TW_TAGS(X)                                                                                                  \
  X(a, "a") X(address, "address") X(annotation_xml, "annotation-xml") X(applet, "applet") X(area, "area")             \
  X(article, "article") X(aside, "aside") X(b, "b") X(base, "base") X(basefont, "basefont") X(bgsound, "bgsound")      \
  X(big, "big") X(blockquote, "blockquote") X(body, "body") X(br, "br") X(button, "button") X(caption, "caption")      \
  X(center, "center") X(code, "code") X(col, "col") X(colgroup, "colgroup") X(dd, "dd") X(desc, "desc")               \
  X(details, "details") X(dialog, "dialog") X(dir, "dir") X(div, "div") X(dl, "dl") X(dt, "dt") X(em, "em")           \
  X(embed, "embed") X(fieldset, "fieldset") X(figcaption, "figcaption") X(figure, "figure") X(font, "font")           \
  X(footer, "footer") X(foreignobject, "foreignobject") X(form, "form") X(frame, "frame") X(frameset, "frameset")     \
  X(h1, "h1") X(h2, "h2") X(h3, "h3") X(h4, "h4") X(h5, "h5") X(h6, "h6") X(head, "head") X(header, "header")         \
  X(hgroup, "hgroup") X(hr, "hr") X(html, "html") X(i, "i") X(iframe, "iframe") X(image, "image") X(img, "img")       \
  X(input, "input") X(keygen, "keygen") X(li, "li") X(link, "link") X(listing, "listing") X(main, "main")             \
  X(malignmark, "malignmark") X(marquee, "marquee") X(math, "math") X(menu, "menu") X(meta, "meta")                   \
  X(mglyph, "mglyph") X(mi, "mi") X(mn, "mn") X(mo, "mo") X(ms, "ms") X(mtext, "mtext") X(nav, "nav")                 \
  X(nobr, "nobr") X(noembed, "noembed") X(noframes, "noframes") X(noscript, "noscript") X(object, "object")          \
  X(ol, "ol") X(optgroup, "optgroup") X(option, "option") X(p, "p") X(param, "param") X(plaintext, "plaintext")      \
  X(pre, "pre") X(rb, "rb") X(rp, "rp") X(rt, "rt") X(rtc, "rtc") X(ruby, "ruby") X(s, "s") X(script, "script")      \
  X(search, "search") X(section, "section") X(select, "select") X(selectedcontent, "selectedcontent") X(small, "small") X(source, "source")                 \
  X(span, "span") X(strike, "strike") X(strong, "strong") X(style, "style") X(sub, "sub") X(summary, "summary")      \
  X(sup, "sup") X(svg, "svg") X(table, "table") X(tbody, "tbody") X(td, "td") X(template_, "template")               \
  X(textarea, "textarea") X(tfoot, "tfoot") X(th, "th") X(thead, "thead") X(title, "title") X(tr, "tr")               \
  X(track, "track") X(tt, "tt") X(u, "u") X(ul, "ul") X(var, "var") X(wbr, "wbr") X(xmp, "xmp")

// One atom per known tag, numbered in list order, with kKnownTags as their count. atom_of gives
// names not in the list atoms from kKnownTags upward, one sequence per Builder.
enum Tag : std::uint32_t {
#define TW_ENUM(id, str) T_##id,
  TW_TAGS(TW_ENUM)
#undef TW_ENUM
      kKnownTags
};

// The names of the known atoms, indexed by Tag, so kTagNames[T_div] is "div".
constexpr std::array<std::string_view, kKnownTags> kTagNames = {
#define TW_NAME(id, str) std::string_view(str),
    TW_TAGS(TW_NAME)
#undef TW_NAME
};

// Known tag names by length and first letter: a lookup compares a couple of
// short names instead of hashing every tag of the document.
class KnownTags {
 public:
  // Every known name starts with a lower-case letter and is shorter than this, so buckets indexed
  // by length and first letter cover the whole list.
  static constexpr std::size_t kMaxLen = 16;
  KnownTags() {
    for (std::uint32_t i = 0; i < kKnownTags; ++i) {
      std::string_view n = kTagNames[i];
      // The bucket is chosen by length and first letter. For example, "div" lands in
      // buckets_[3]['d' - 'a'] next to "del"-length names such as "dir".
      buckets_[n.size()][static_cast<unsigned char>(n[0]) - 'a'].push_back(i);
    }
  }
  std::uint32_t find(std::string_view name) const {
    // Names that are empty, too long or start with anything but a lower-case letter return at
    // once. Callers pass lower-cased names, so an upper-case name is never found here.
    if (name.empty() || name.size() >= kMaxLen || name[0] < 'a' || name[0] > 'z') return kNone;
    for (std::uint32_t i : buckets_[name.size()][static_cast<unsigned char>(name[0]) - 'a'])
      if (kTagNames[i] == name) return i;
    return kNone;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // 16 lengths by 26 letters. Most of these buckets stay empty.
  std::vector<std::uint32_t> buckets_[kMaxLen][26];
};

// Built on first use. The function-local static makes that first build happen once even if parses
// on several threads ask for it together.
const KnownTags& known_tags() {
  static const KnownTags* tags = new KnownTags();  // used until exit
  return *tags;
}

// Lookups by string_view into maps keyed by std::string, without a copy.
struct StringHash {
  using is_transparent = void;
  // The transparent hash, together with std::equal_to<>, lets find take a string_view key without
  // building a std::string. A std::string key is built only when a new entry is added.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A lower-cased name as the tokenizer gives it, paired with the mixed-case form that SVG uses.
struct NamePair {
  std::string_view lower;
  std::string_view adjusted;
};

// SVG element names whose DOM form has upper-case letters. Names not listed keep their lower-case
// form.
constexpr NamePair kSvgTagNames[] = {
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
};

// SVG attribute names whose DOM form has upper-case letters, looked up by create_element for SVG
// elements only.
constexpr NamePair kSvgAttributeNames[] = {
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
};

// A linear search over the table that returns an empty view when lower is not listed. Callers
// treat an empty result as "keep the name".
template <std::size_t N>
std::string_view adjusted(const NamePair (&table)[N], std::string_view lower) {
  for (const NamePair& p : table)
    if (p.lower == lower) return p.adjusted;
  return {};
}

// Public identifiers that start one of these put the document in quirks mode.
constexpr std::string_view kQuirksPublicPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

// True when the doctype puts the document in quirks mode. It never reports the limited-quirks
// case, so such documents parse as no-quirks. Public and system identifiers are compared after
// ASCII lower-casing. A missing identifier is told apart from an empty one by the token's flags.
bool quirks_doctype(const Token& t) {
  if (t.force_quirks || t.name_missing || t.doctype_name != "html") return true;
  std::string pub = t.public_missing ? std::string() : text::ascii_lower(t.public_id);
  std::string sys = t.system_missing ? std::string() : text::ascii_lower(t.system_id);
  if (!t.public_missing) {
    if (pub == "-//w3o//dtd w3 html strict 3.0//en//" || pub == "-/w3c/dtd html 4.0 transitional/en" || pub == "html")
      return true;
    for (std::string_view p : kQuirksPublicPrefixes)
      if (pub.starts_with(p)) return true;
    // These two prefixes mean quirks only when there is no system identifier. With one present,
    // the document stays in no-quirks mode.
    if (t.system_missing &&
        (pub.starts_with("-//w3c//dtd html 4.01 frameset//") || pub.starts_with("-//w3c//dtd html 4.01 transitional//")))
      return true;
  }
  // Unlike the public identifier checks, this system identifier must match whole, not as a prefix.
  if (!t.system_missing && sys == "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd") return true;
  return false;
}

// The whitespace set the tree builder uses: tab, line feed, form feed, carriage return and space.
// Other control characters count as text.
bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of the leading whitespace run. The mode handlers use it to split a character token into
// its whitespace head and the rest.
std::size_t ws_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// True for an empty view too, so an empty run never clears frameset_ok_.
bool all_ws(std::string_view s) { return ws_prefix(s) == s.size(); }

// The insertion modes. mode_ holds the current one, and original_mode_ holds the one that Text and
// InTableText return to.
enum class Mode : std::uint8_t {
  Initial,
  BeforeHtml,
  BeforeHead,
  InHead,
  InHeadNoscript,
  AfterHead,
  InBody,
  Text,
  InTable,
  InTableText,
  InCaption,
  InColumnGroup,
  InTableBody,
  InRow,
  InCell,
  InTemplate,
  AfterBody,
  InFrameset,
  AfterFrameset,
  AfterAfterBody,
  AfterAfterFrameset,
};

// Scope kinds whose boundaries the stack of open elements tracks, so scope
// checks cost O(1) whatever the depth.
enum Bound : std::uint8_t { B_Default, B_ListItem, B_Button, B_Table, B_Special, kBounds };
// The archive summarises these kinds too, for the walks that would cross
// it: elements that set the insertion mode when it is reset, the special
// elements that end the walk of <li>, <dd> and <dt> (all but address, div
// and p), and HTML elements, which end the walk of a foreign end tag.
enum ArchiveKind : std::uint8_t { A_Mode = kBounds, A_ListStop, A_Html, kArchiveKinds };

// Same value as kNoNode, so link fields written here read as "none" in the finished store without
// any translation.
constexpr std::uint32_t kNone = UINT32_MAX;

// Chromium caps the depth of the trees it parses: once 513 elements are
// open, a new element goes to the current node's parent instead of the
// current node, so deeper elements become siblings; a comment does so
// from 514 open elements on. Under <body>, 511 nested divs nest and the
// 512th and later are siblings of the 511th. Templates count alike, and
// an element capped inside a template's contents goes to the contents the
// current template sits in. Its stack of open elements keeps growing
// meanwhile, which decides where later text lands: text after a closed
// element goes into the sibling opened before it, not into the shared
// parent.
constexpr std::size_t kDomDepth = 512;
// Chromium's stack of open elements has no limit. Ours keeps at most this
// many entries at hand: a full stack moves a block of entries from its
// middle, just above the first kDomDepth, to an archive, and takes the
// archive's top block back when closing has emptied the part above it.
// Elements there are still open: scope checks, end tags and the walks down
// the stack see them through a summary of the archive, and closing pops
// through them in order, so text after many closing tags lands where
// Chromium puts it. What the archive does not allow is taking an element
// out of its middle: the adoption agency leaves an end tag alone when its
// work would reach into the archive, and an archived element that <a> or
// </form> would take out stays open until closing reaches it. Keeping
// every walk and every rebuild of the stack within kMaxOpen entries, and
// capping the list of active formatting elements, keeps parsing linear in
// the input whatever its shape.
constexpr std::size_t kMaxOpen = 1024;
// How many entries one archiving moves. With kMaxOpen 1024 and kDomDepth 512, a full stack of 1024
// moves entries 512 to 767 to the archive and keeps 768 in stack_, so it can take 256 more pushes
// before archiving again.
constexpr std::size_t kArchiveBlock = 256;
// Cap on the list of active formatting elements. When it is reached, push_formatting drops the
// oldest element that is not a marker.
constexpr std::size_t kMaxFormatting = 512;

// One entry of the stack of open elements. prev_same links entries of equal key so that popping
// restores top_ for that key in O(1). bound[b] is the index of the topmost entry at or below this
// one that is a boundary of kind b, or -1 if there is none. A scope check therefore needs only the
// top entry's bound and the element's top index.
struct Open {
  std::uint32_t node;
  std::uint32_t key;        // atom * 3 + namespace
  std::int32_t prev_same;   // next entry below with the same key
  std::array<std::int32_t, kBounds> bound;  // topmost boundary at or below this entry
};

// A start or end tag as the handlers see it. name and attrs point into the tokenizer's token, so a
// TagTok is used only while that token is being processed. Synthesized tags from fake have no
// attributes.
struct TagTok {
  std::uint32_t atom = kNone;
  std::string_view name;
  const TokenAttribute* attrs = nullptr;
  std::size_t nattrs = 0;
  bool self_closing = false;
};

// Builds one tree from one input and is used for a single run. The builder's own per-node state
// lives in store fields that are not final until finish.
class Builder {
 public:
  // Node 0, the document, is made first, so index 0 is always the document in the builder's array.
  Builder(std::string_view input, HtmlTree::Arena& arena, const FragmentContext* context)
      : tok_(input), arena_(arena), context_(context) {
    // Markup-heavy pages hold about one node per 18 bytes. Reserved space
    // that stays unused is never touched and is trimmed at the end.
    nodes_.reserve(input.size() / 16 + 16);
    make_node(NodeKind::Document);
  }

  BuildResult run();

 private:
  // ---- atoms and names -------------------------------------------------
  std::uint32_t atom_of(std::string_view lower) {
    // Known names resolve through the bucket table with no allocation. Unknown ones get the next
    // free atom: the first new name of a parse gets kKnownTags, the next kKnownTags + 1. Its name
    // is copied into the arena so the view outlives the token.
    if (std::uint32_t known = known_tags().find(lower); known != kNone) return known;
    if (auto it = extra_atoms_.find(lower); it != extra_atoms_.end()) return it->second;
    std::uint32_t a = kKnownTags + static_cast<std::uint32_t>(extra_names_.size());
    std::string_view kept = arena_.copy(lower);
    extra_names_.push_back(kept);
    extra_atoms_.emplace(std::string(lower), a);
    return a;
  }
  // The inverse of atom_of, which returns the lower-cased name the atom was made from.
  std::string_view atom_name(std::uint32_t a) const {
    return a < kKnownTags ? kTagNames[a] : extra_names_[a - kKnownTags];
  }
  // Every distinct attribute name gets one arena copy. Equal names therefore share their bytes,
  // which lets same_attributes compare names by pointer.
  std::string_view intern_attr_name(std::string_view n) {
    auto it = attr_names_.find(n);
    if (it != attr_names_.end()) return it->second;
    std::string_view kept = arena_.copy(n);
    attr_names_.emplace(std::string(n), kept);
    return kept;
  }

  // ---- nodes -----------------------------------------------------------
  std::uint32_t make_node(NodeKind kind) {
    // Fresh nodes start with no atom (element_index kNone) and are off the stack: end kNone reads
    // as stack_pos -1, since UINT32_MAX reinterpreted as int32 is -1. References into nodes_ are
    // invalidated by the next make_node, so callers re-index after making nodes.
    Node& x = nodes_.emplace_back();
    x.kind = kind;
    x.element_index = kNone;  // atom_at: none
    x.end = kNone;            // stack_pos: -1
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // While the tree is built, the store fields that are filled in only at
  // the end hold the builder's own state of each node: element_index the
  // lower-cased tag name's atom; end the position in the stack of open
  // elements (-1: not on it); element_count, for a text node, the bytes of
  // arena space behind its data that it may write (adjacent character
  // tokens append in place; 0: none yet, or the text is shared with a clone
  // and must move before it grows); inert whether an element is an HTML
  // integration point.
  std::uint32_t& atom_at(std::uint32_t n) { return nodes_[n].element_index; }
  std::uint32_t atom_at(std::uint32_t n) const { return nodes_[n].element_index; }
  // The end field reinterpreted as a signed index. Values are -1 for not on the stack, 0 and up
  // for a position in stack_, and -2 - i for entry i of the archive.
  std::int32_t& stack_pos(std::uint32_t n) { return reinterpret_cast<std::int32_t&>(nodes_[n].end); }
  std::int32_t stack_pos(std::uint32_t n) const { return static_cast<std::int32_t>(nodes_[n].end); }
  std::uint32_t& text_room_of(std::uint32_t n) { return nodes_[n].element_count; }
  bool& integration_point(std::uint32_t n) { return nodes_[n].inert; }
  bool integration_point(std::uint32_t n) const { return nodes_[n].inert; }
  // Both the atom and the HTML namespace must match, so an SVG title or a MathML element of the
  // same name is never taken for the HTML tag.
  bool is(std::uint32_t n, Tag t) const { return atom_at(n) == t && nodes_[n].ns == Namespace::Html; }
  bool is_html(std::uint32_t n) const { return nodes_[n].ns == Namespace::Html; }

  // Unlinks n from its parent's child list and fixes the parent's first and last child when n was
  // at either end. A node with no parent is left as it is, so detaching twice does no harm.
  void detach(std::uint32_t n) {
    Node& x = nodes_[n];
    if (x.parent == kNone) return;
    Node& p = nodes_[x.parent];
    if (x.prev_sibling != kNone) nodes_[x.prev_sibling].next_sibling = x.next_sibling;
    else p.first_child = x.next_sibling;
    if (x.next_sibling != kNone) nodes_[x.next_sibling].prev_sibling = x.prev_sibling;
    else p.last_child = x.prev_sibling;
    x.parent = x.prev_sibling = x.next_sibling = kNone;
  }
  // Inserts `n` into `parent` before `before` (kNone: at the end).
  void insert(std::uint32_t parent, std::uint32_t before, std::uint32_t n) {
    // Detaching first lets insert move a node that is already in the tree, which the adoption
    // agency and selectedcontent cloning do. before must be a child of parent.
    detach(n);
    Node& x = nodes_[n];
    Node& p = nodes_[parent];
    x.parent = parent;
    if (before == kNone) {
      x.prev_sibling = p.last_child;
      if (p.last_child != kNone) nodes_[p.last_child].next_sibling = n;
      else p.first_child = n;
      p.last_child = n;
    } else {
      x.next_sibling = before;
      x.prev_sibling = nodes_[before].prev_sibling;
      if (x.prev_sibling != kNone) nodes_[x.prev_sibling].next_sibling = n;
      else p.first_child = n;
      nodes_[before].prev_sibling = n;
    }
  }

  // ---- stack of open elements -------------------------------------------
  std::uint32_t key_of(std::uint32_t n) const { return atom_at(n) * 3 + static_cast<std::uint32_t>(nodes_[n].ns); }
  // The key of an HTML element of tag t. The HTML namespace has value 0, so the key is atom * 3.
  // SVG adds 1 and MathML adds 2.
  static std::uint32_t html_key(Tag t) { return static_cast<std::uint32_t>(t) * 3; }
  // top_ grows on demand, 64 slots past the key asked for, with new slots set to -1. Atoms of
  // unknown names can keep growing within one parse.
  std::int32_t& top_of(std::uint32_t key) {
    if (key >= top_.size()) top_.resize(key + 64, -1);
    return top_[key];
  }
  // Keys past the end of top_ have never been pushed, so -1 is the right answer without growing
  // the table.
  std::int32_t top_index(std::uint32_t key) const { return key < top_.size() ? top_[key] : -1; }

  // Whether an element bounds scopes of kind b. MathML mi, mo, mn, ms, mtext and annotation-xml,
  // and SVG foreignObject, desc and title, bound every kind but table scope. For HTML, table scope
  // stops only at html, table and template. List-item scope adds ol and ul, and button scope adds
  // button, to the default list.
  static bool is_boundary(std::uint32_t a, Namespace ns, Bound b) {
    if (ns == Namespace::MathMl) {
      if (b == B_Table) return false;
      return a == T_mi || a == T_mo || a == T_mn || a == T_ms || a == T_mtext || a == T_annotation_xml;
    }
    if (ns == Namespace::Svg) {
      if (b == B_Table) return false;
      return a == T_foreignobject || a == T_desc || a == T_title;
    }
    switch (b) {
      case B_Table:
        return a == T_html || a == T_table || a == T_template_;
      case B_ListItem:
        if (a == T_ol || a == T_ul) return true;
        [[fallthrough]];
      case B_Default:
      case B_Button:
        if (b == B_Button && a == T_button) return true;
        return a == T_applet || a == T_caption || a == T_html || a == T_table || a == T_td || a == T_th ||
               a == T_marquee || a == T_object || a == T_select || a == T_template_;
      case B_Special:
        return special_html(a);
      default:
        return false;
    }
  }
  // The special category of HTML elements, which ends the walks of the in-body rules for li, dd,
  // dt and any other end tag.
  static bool special_html(std::uint32_t a) {
    switch (a) {
      case T_address: case T_applet: case T_area: case T_article: case T_aside: case T_base: case T_basefont:
      case T_bgsound: case T_blockquote: case T_body: case T_br: case T_button: case T_caption: case T_center:
      case T_col: case T_colgroup: case T_dd: case T_details: case T_dir: case T_div: case T_dl: case T_dt:
      case T_embed: case T_fieldset: case T_figcaption: case T_figure: case T_footer: case T_form: case T_frame:
      case T_frameset: case T_h1: case T_h2: case T_h3: case T_h4: case T_h5: case T_h6: case T_head:
      case T_header: case T_hgroup: case T_hr: case T_html: case T_iframe: case T_img: case T_input:
      case T_keygen: case T_li: case T_link: case T_listing: case T_main: case T_marquee: case T_menu:
      case T_meta: case T_nav: case T_noembed: case T_noframes: case T_noscript: case T_object: case T_ol:
      case T_p: case T_param: case T_plaintext: case T_pre: case T_script: case T_search: case T_section:
      case T_select: case T_source: case T_style: case T_summary: case T_table: case T_tbody: case T_td:
      case T_template_: case T_textarea: case T_tfoot: case T_th: case T_thead: case T_title: case T_tr:
      case T_track: case T_ul: case T_wbr: case T_xmp:
        return true;
      default:
        return false;
    }
  }
  bool is_special(std::uint32_t n) const { return is_boundary(atom_at(n), nodes_[n].ns, B_Special); }

  // The boundary kinds of an element as a bitmask, one bit per Bound. For example, T_table sets
  // all five bits, while T_ol sets only list item and special. Known HTML atoms are read from a
  // table built once, unknown HTML atoms bound nothing, and foreign elements are worked out each
  // time.
  static std::uint8_t boundary_bits(std::uint32_t atom, Namespace ns) {
    if (ns == Namespace::Html && atom >= kKnownTags) return 0;
    if (ns == Namespace::Html) {
      static const auto* table = [] {
        auto* t = new std::array<std::uint8_t, kKnownTags>();
        for (std::uint32_t a = 0; a < kKnownTags; ++a) {
          std::uint8_t bits = 0;
          for (int b = 0; b < kBounds; ++b)
            if (is_boundary(a, Namespace::Html, static_cast<Bound>(b))) bits |= static_cast<std::uint8_t>(1u << b);
          (*t)[a] = bits;
        }
        return t;
      }();
      return (*table)[atom];
    }
    std::uint8_t bits = 0;
    for (int b = 0; b < kBounds; ++b)
      if (is_boundary(atom, ns, static_cast<Bound>(b))) bits |= static_cast<std::uint8_t>(1u << b);
    return bits;
  }
  // O(kBounds) per push. The entry takes this index for each kind it bounds and inherits the entry
  // below for the rest, and it links into its key's chain so pop_raw can restore the previous top.
  void push_entry(std::uint32_t n) {
    Open e;
    e.node = n;
    e.key = key_of(n);
    std::int32_t idx = static_cast<std::int32_t>(stack_.size());
    std::int32_t& top = top_of(e.key);
    e.prev_same = top;
    top = idx;
    std::uint8_t bits = boundary_bits(atom_at(n), nodes_[n].ns);
    for (int b = 0; b < kBounds; ++b) {
      if (bits & (1u << b)) e.bound[b] = idx;
      else e.bound[b] = stack_.empty() ? -1 : stack_.back().bound[b];
    }
    stack_pos(n) = idx;
    stack_.push_back(e);
  }
  void push(std::uint32_t n) { push_entry(n); }
  // Pops foreign elements until the current node is HTML, a MathML text
  // integration point or an HTML integration point.
  void pop_out_of_foreign_content() {
    while (!stack_.empty()) {
      std::uint32_t c = current();
      const Node& n = nodes_[c];
      const std::uint32_t atom = atom_at(c);
      bool mathml_text = n.ns == Namespace::MathMl &&
                         (atom == T_mi || atom == T_mo || atom == T_mn || atom == T_ms || atom == T_mtext);
      if (is_html(c) || mathml_text || integration_point(c)) break;
      pop();
    }
  }

  // After the entry goes, closed may bring an archive block back. An option's pop drives
  // selectedcontent mirroring only once a selectedcontent element has been seen.
  void pop() {
    std::uint32_t n = stack_.back().node;
    pop_raw();
    closed();
    if (!selectedcontents_.empty() && is(n, T_option)) option_popped(n);
  }
  // Removes the top entry with none of pop's follow-ups. unwind_to uses it to lift entries off
  // temporarily without treating them as closed.
  void pop_raw() {
    const Open& e = stack_.back();
    top_of(e.key) = e.prev_same;
    stack_pos(e.node) = -1;
    stack_.pop_back();
  }
  // How many elements Chromium would have open.
  std::size_t depth() const { return stack_.size() + archive_.size(); }
  // Rebuilds the bookkeeping of entries from `from` up after a change in the
  // middle of the stack (the adoption agency); callers first undo them.
  void unwind_to(std::size_t from, std::vector<std::uint32_t>& saved) {
    // Pops every entry from index from up, with pop_raw, so nothing counts as closed. saved ends
    // up bottom-up after the reverse: saved[0] is the node that was at index from.
    saved.clear();
    while (stack_.size() > from) {
      saved.push_back(stack_.back().node);
      pop_raw();
    }
    std::reverse(saved.begin(), saved.end());
  }
  // An archived element stays where it is (see kMaxOpen).
  void remove_from_stack(std::uint32_t n) {
    // A negative position covers both "not open" (-1) and "archived" (-2 and below), so archived
    // elements stay put. Taking out an entry below the archive shrinks the lower part, so split_
    // moves down by one.
    std::int32_t i = stack_pos(n);
    if (i < 0) return;
    if (!archive_.empty() && i < split_) --split_;
    std::vector<std::uint32_t> saved;
    unwind_to(static_cast<std::size_t>(i), saved);
    // Starting at 1 skips saved[0], which is n itself. Every entry above it is pushed back one
    // position lower, with fresh bounds and chains.
    for (std::size_t k = 1; k < saved.size(); ++k) push_entry(saved[k]);
    closed();
  }
  // Once closing has emptied the part of the stack above the archive, the
  // archive's top block comes back.
  void closed() {
    // The archive is reached only when closing has taken the stack down to split_ entries or
    // fewer, so entries come back in the order the stack would have popped them.
    if (!archive_.empty() && stack_.size() <= static_cast<std::size_t>(split_)) restore_block();
  }
  // Puts `n` into the stack just above the entry at `index` (position index+1).
  void insert_in_stack_after(std::size_t index, std::uint32_t n) {
    // An insertion below the archive grows the lower part, so split_ moves up by one to keep the
    // archive above it.
    if (!archive_.empty() && static_cast<std::int32_t>(index) < split_) ++split_;
    std::vector<std::uint32_t> saved;
    unwind_to(index + 1, saved);
    push_entry(n);
    for (std::uint32_t s : saved) push_entry(s);
  }
  void replace_in_stack(std::uint32_t old_node, std::uint32_t new_node) {
    // old_node must be in stack_ at a non-negative position, because saved[0] is overwritten with
    // the replacement. The adoption agency calls this only for nodes it reads from stack_.
    std::int32_t i = stack_pos(old_node);
    std::vector<std::uint32_t> saved;
    unwind_to(static_cast<std::size_t>(i), saved);
    saved[0] = new_node;
    for (std::uint32_t s : saved) push_entry(s);
  }

  // ---- the archive ---------------------------------------------------------
  // The archive holds a run of entries that lies between the first split_
  // entries of stack_ and the rest. Its entries keep their own chains of
  // equal keys and, per block, the topmost entry of each kind at or below
  // the block's top; an archived node's stack_pos is -2 - its index. The
  // entries of stack_ keep theirs as if the archive were not there, so
  // questions about the whole stack look at the part above the archive,
  // then the archive, then the part below. Ranks number the whole stack.
  std::int32_t archived_count() const { return static_cast<std::int32_t>(archive_.size()); }
  // Archived nodes store -2 - index, so any value at or below -2 means archived.
  bool archived(std::uint32_t n) const { return stack_pos(n) <= -2; }
  // Each key's topmost archived entry, kept apart from top_. Chains in archive_prev_ link equal
  // keys inside the archive only.
  std::int32_t& archive_top_of(std::uint32_t key) {
    if (key >= archive_top_.size()) archive_top_.resize(key + 64, -1);
    return archive_top_[key];
  }
  std::int32_t archive_top(std::uint32_t key) const { return key < archive_top_.size() ? archive_top_[key] : -1; }
  // Each block's bounds start from the block below, so the last block's array summarises the whole
  // archive.
  std::int32_t archive_bound(int kind) const { return archive_bounds_.back()[kind]; }
  // Adds the archive-only kinds to an element's scope bits. A_Html is set for every HTML element,
  // A_Mode for the elements reset_insertion_mode acts on, and A_ListStop for special elements
  // other than address, div and p, foreign special ones included.
  std::uint8_t archive_bits(std::uint32_t n) const {
    const std::uint32_t a = atom_at(n);
    std::uint8_t bits = boundary_bits(a, nodes_[n].ns);
    if (is_html(n)) {
      bits |= 1u << A_Html;
      switch (a) {
        case T_td: case T_th: case T_tr: case T_tbody: case T_thead: case T_tfoot: case T_caption:
        case T_colgroup: case T_table: case T_template_: case T_head: case T_body: case T_frameset: case T_html:
          bits |= 1u << A_Mode;
          break;
        default:
          break;
      }
    }
    if ((bits & (1u << B_Special)) && !is(n, T_address) && !is(n, T_div) && !is(n, T_p)) bits |= 1u << A_ListStop;
    return bits;
  }
  // Moves the lowest kArchiveBlock entries above the archive (above the
  // first kDomDepth entries when the archive is empty) to the archive.
  void archive_block() {
    // The first archiving fixes split_ at kDomDepth. Later ones leave it be, so new blocks always
    // come from just above the lower part.
    if (archive_.empty()) split_ = static_cast<std::int32_t>(kDomDepth);
    // A member vector is reused so repeated archiving does not reallocate its buffer.
    std::vector<std::uint32_t>& saved = scratch_;
    unwind_to(static_cast<std::size_t>(split_), saved);
    // The new block's summary starts from the block below, so the last array in archive_bounds_
    // always covers every archived entry.
    std::array<std::int32_t, kArchiveKinds> bound;
    if (archive_bounds_.empty()) bound.fill(-1);
    else bound = archive_bounds_.back();
    // Archive indices continue from the last block. Node k of the block gets stack_pos -2 - idx,
    // so archive index 0 reads -2 and index 5 reads -7.
    for (std::size_t k = 0; k < kArchiveBlock; ++k) {
      const std::uint32_t n = saved[k];
      const std::int32_t idx = archived_count();
      std::int32_t& top = archive_top_of(key_of(n));
      archive_prev_.push_back(top);
      top = idx;
      archive_.push_back(n);
      const std::uint8_t bits = archive_bits(n);
      for (int b = 0; b < kArchiveKinds; ++b)
        if (bits & (1u << b)) bound[b] = idx;
      stack_pos(n) = -2 - idx;
    }
    archive_bounds_.push_back(bound);
    // The entries above the block go back into stack_ just above the lower part. Their bounds are
    // recomputed against stack_ alone, which is the view top_rank and bound_rank expect.
    for (std::size_t k = kArchiveBlock; k < saved.size(); ++k) push_entry(saved[k]);
  }
  // The inverse of archive_block for its top block. Keys are restored from the top down so each
  // key's archive top ends where it stood before the block came in. The entries are then pushed
  // back in bottom-up order, getting fresh stack_ positions, bounds and chains.
  void restore_block() {
    const std::size_t from = archive_.size() - kArchiveBlock;
    for (std::size_t i = archive_.size(); i-- > from;) archive_top_of(key_of(archive_[i])) = archive_prev_[i];
    for (std::size_t i = from; i < archive_.size(); ++i) push_entry(archive_[i]);
    archive_.resize(from);
    archive_prev_.resize(from);
    archive_bounds_.pop_back();
  }
  // A position in the whole stack: lower part, then archive, then upper part. For example, with
  // split_ 512 and 256 archived entries, stack_ index 600 has rank 856 and archive index 3
  // (stack_pos -5) has rank 515.
  std::int32_t rank_of(std::uint32_t n) const {
    const std::int32_t i = stack_pos(n);
    if (i == -1) return -1;
    if (i < -1) return split_ + (-2 - i);
    return archive_.empty() || i < split_ ? i : i + archived_count();
  }
  // The inverse of rank_of. rank must lie within depth().
  std::uint32_t node_at(std::int32_t rank) const {
    if (archive_.empty() || rank < split_) return stack_[static_cast<std::size_t>(rank)].node;
    if (rank < split_ + archived_count()) return archive_[static_cast<std::size_t>(rank - split_)];
    return stack_[static_cast<std::size_t>(rank - archived_count())].node;
  }
  // The topmost entry with `key`, and the topmost boundary of kind `b`, in
  // the whole stack (-1: none).
  std::int32_t top_rank(std::uint32_t key) const {
    // A top in the upper part is the topmost overall. Below that the archive's own top wins, if it
    // has one, over a top in the lower part.
    const std::int32_t live = top_index(key);
    if (archive_.empty()) return live;
    if (live >= split_) return live + archived_count();
    if (std::int32_t a = archive_top(key); a >= 0) return split_ + a;
    return live;
  }
  std::int32_t bound_rank(Bound b) const {
    // Reads the current node's bounds, so it needs a non-empty stack. It merges with the archive
    // the same way top_rank does.
    const std::int32_t live = stack_.back().bound[b];
    if (archive_.empty()) return live;
    if (live >= split_) return live + archived_count();
    if (std::int32_t a = archive_bound(b); a >= 0) return split_ + a;
    return live;
  }

  std::uint32_t current() const { return stack_.empty() ? kNone : stack_.back().node; }
  std::uint32_t adjusted_current() const {
    // In the fragment case, once only the html root is open, the context element acts as the
    // adjusted current node even though it was never inserted.
    if (context_ && stack_.size() == 1) return context_node_;
    return current();
  }
  // A tag is in scope when its topmost entry is at or above the topmost boundary. An element that
  // is itself a boundary bounds at its own rank, so >= still holds. For example, with html, body,
  // table, td, p open, p has rank 4 above td's 3 and is in scope. With html, body, p, table open,
  // p is below the table and is not.
  bool in_scope(Tag t, Bound b) const {
    std::int32_t top = top_rank(html_key(t));
    return top >= 0 && top >= bound_rank(b);
  }
  bool node_in_scope(std::uint32_t n, Bound b) const {
    std::int32_t r = rank_of(n);
    return r >= 0 && r >= bound_rank(b);
  }
  bool headings_in_scope() const {
    for (Tag t : {T_h1, T_h2, T_h3, T_h4, T_h5, T_h6})
      if (in_scope(t, B_Default)) return true;
    return false;
  }
  bool on_stack(Tag t) const { return top_rank(html_key(t)) >= 0; }
  // Pops up to and including the first matching element. Without one it empties the stack, so
  // callers check scope or presence first.
  void pop_until(Tag t) {
    while (!stack_.empty()) {
      bool hit = is(current(), t);
      pop();
      if (hit) break;
    }
  }
  void pop_until_node(std::uint32_t n) {
    while (!stack_.empty()) {
      bool hit = current() == n;
      pop();
      if (hit) break;
    }
  }
  // The thorough set adds the table-section elements. Only the template end tag uses it, through
  // generate_all_implied_end_tags.
  bool implied_end(std::uint32_t n, bool thorough) const {
    if (!is_html(n)) return false;
    switch (atom_at(n)) {
      case T_dd: case T_dt: case T_li: case T_optgroup: case T_option: case T_p: case T_rb: case T_rp: case T_rt:
      case T_rtc:
        return true;
      case T_caption: case T_colgroup: case T_tbody: case T_td: case T_tfoot: case T_th: case T_thead: case T_tr:
        return thorough;
      default:
        return false;
    }
  }
  // except stops at the given atom, which lets close_p and the li and dd paths leave their own
  // element for pop_until.
  void generate_implied_end_tags(std::uint32_t except = kNone) {
    while (!stack_.empty() && implied_end(current(), false) && atom_at(current()) != except) pop();
  }
  void generate_all_implied_end_tags() {
    while (!stack_.empty() && implied_end(current(), true)) pop();
  }

  // ---- active formatting elements ------------------------------------------
  static constexpr std::uint32_t kMarker = kNone;
  // Order-independent comparison. Each attribute of a must find the same interned name in b with
  // an equal value, and equal counts complete the check.
  bool same_attributes(std::uint32_t a, std::uint32_t b) const {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    if (x.attr_count != y.attr_count) return false;
    for (std::uint32_t i = 0; i < x.attr_count; ++i) {
      const Attribute& ax = attrs_[x.attr_begin + i];
      bool found = false;
      for (std::uint32_t j = 0; j < y.attr_count; ++j) {
        const Attribute& ay = attrs_[y.attr_begin + j];
        // Attribute names are interned: equal names share their bytes.
        if (ax.name.data() == ay.name.data()) {
          found = ax.value == ay.value;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // Three equal entries since the last marker already present means the earliest of them is
  // dropped before the new one goes on. For example, b, b, b with equal attributes plus a fourth b
  // leaves the last three. Only then is the overall kMaxFormatting cap applied.
  void push_formatting(std::uint32_t n) {
    // Noah's Ark: at most three equal elements after the last marker.
    int equal = 0;
    std::size_t earliest = kNone;
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      std::uint32_t f = formatting_[i];
      if (f == kMarker) break;
      if (atom_at(f) == atom_at(n) && nodes_[f].ns == nodes_[n].ns && same_attributes(f, n)) {
        ++equal;
        earliest = i;
      }
    }
    if (equal >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
    if (formatting_.size() >= kMaxFormatting) {
      auto oldest = std::find_if(formatting_.begin(), formatting_.end(), [](std::uint32_t f) { return f != kMarker; });
      if (oldest != formatting_.end()) formatting_.erase(oldest);
    }
    formatting_.push_back(n);
  }
  // Searches from the end. The result is kNone, widened to size_t, when n is not in the list, and
  // callers compare against that.
  std::size_t formatting_index(std::uint32_t n) const {
    for (std::size_t i = formatting_.size(); i-- > 0;)
      if (formatting_[i] == n) return i;
    return kNone;
  }
  // Removes entries up to and including the last marker, or everything when there is no marker.
  void clear_formatting_to_marker() {
    while (!formatting_.empty()) {
      std::uint32_t f = formatting_.back();
      formatting_.pop_back();
      if (f == kMarker) break;
    }
  }
  // A childless, unattached copy with the same atom, namespace, name and integration flag. Its
  // attributes get a new run at the end of attrs_, whose views share the source's bytes.
  std::uint32_t clone_element(std::uint32_t src) {
    std::uint32_t n = make_node(NodeKind::Element);
    Node& x = nodes_[n];
    const Node& s = nodes_[src];
    x.ns = s.ns;
    x.is_template = s.is_template;
    atom_at(n) = atom_at(src);
    x.name = s.name;
    integration_point(n) = integration_point(src);
    x.attr_begin = static_cast<std::uint32_t>(attrs_.size());
    x.attr_count = s.attr_count;
    for (std::uint32_t i = 0; i < s.attr_count; ++i) attrs_.push_back(attrs_[s.attr_begin + i]);
    return n;
  }
  // Does nothing when the last entry is a marker or still open. Otherwise it walks back to the
  // earliest entry after the last marker or open element, then reopens each entry from there as a
  // clone, inserted and pushed in list order, with the list entry pointing to the clone.
  void reconstruct_formatting() {
    if (formatting_.empty()) return;
    std::uint32_t last = formatting_.back();
    if (last == kMarker || stack_pos(last) != -1) return;
    std::size_t i = formatting_.size() - 1;
    while (i > 0) {
      std::uint32_t f = formatting_[i - 1];
      if (f == kMarker || stack_pos(f) != -1) break;
      --i;
    }
    for (; i < formatting_.size(); ++i) {
      // Every reopened element is a push, so a full stack is archived first, as for any other
      // push.
      make_room();
      std::uint32_t n = clone_element(formatting_[i]);
      insert_at_appropriate_place(n);
      push(n);
      formatting_[i] = n;
    }
  }

  // ---- insertion -------------------------------------------------------
  struct Place {
    std::uint32_t parent;
    std::uint32_t before;
  };
  // Foster parenting applies only while the flag is set and the target is an HTML table, tbody,
  // tfoot, thead or tr. Every other target takes the node as its last child.
  Place appropriate_place(std::uint32_t target = kNone) {
    if (target == kNone) target = current();
    if (foster_parenting_ && is_html(target)) {
      std::uint32_t a = atom_at(target);
      if (a == T_table || a == T_tbody || a == T_tfoot || a == T_thead || a == T_tr) return foster_place();
    }
    return {target, kNone};
  }
  // A template above the last table takes the node as its last child. With no table open, the
  // bottom of the stack (html) takes it. Otherwise the node goes just before the table when the
  // table has a parent, or into the element below the table on the stack.
  Place foster_place() const {
    std::int32_t last_template = top_rank(html_key(T_template_));
    std::int32_t last_table = top_rank(html_key(T_table));
    if (last_template >= 0 && (last_table < 0 || last_template > last_table)) return {node_at(last_template), kNone};
    if (last_table < 0) return {stack_[0].node, kNone};
    std::uint32_t table = node_at(last_table);
    if (nodes_[table].parent != kNone) return {nodes_[table].parent, table};
    return {node_at(last_table - 1), kNone};
  }
  // Where a new element or comment goes. Text is not moved by the depth
  // cap: it stays in the current node.
  void insert_at_appropriate_place(std::uint32_t n) {
    Place p = appropriate_place();
    // A comment is capped one level later than an element: elements move once depth exceeds 512,
    // comments once it exceeds 513.
    const std::size_t cap = nodes_[n].kind == NodeKind::Comment ? kDomDepth + 1 : kDomDepth;
    // Only a node headed for the current node moves. The current node's parent takes it as last
    // child when that parent is an element. For example, with 513 elements open, a new div becomes
    // a sibling of the current node.
    if (p.parent == current() && depth() > cap) {
      std::uint32_t up = nodes_[p.parent].parent;
      if (up != kNone && nodes_[up].kind == NodeKind::Element) p = {up, kNone};
    }
    insert(p.parent, p.before, n);
  }

  // Makes an unattached element. Names are the atom's lower-case name, adjusted for SVG. SVG
  // attribute names are case-adjusted and MathML definitionurl becomes definitionURL, and values
  // are copied into the arena.
  std::uint32_t create_element(const TagTok& t, Namespace ns) {
    std::uint32_t n = make_node(NodeKind::Element);
    Node& x = nodes_[n];
    x.ns = ns;
    x.is_template = ns == Namespace::Html && t.atom == T_template_;
    atom_at(n) = t.atom;
    x.name = atom_name(t.atom);
    if (ns == Namespace::Svg)
      if (auto adj = adjusted(kSvgTagNames, x.name); !adj.empty()) x.name = adj;
    x.attr_begin = static_cast<std::uint32_t>(attrs_.size());
    for (std::size_t i = 0; i < t.nattrs; ++i) {
      std::string_view name = t.attrs[i].name;
      if (ns == Namespace::Svg) {
        if (auto adj = adjusted(kSvgAttributeNames, name); !adj.empty()) name = adj;
      } else if (ns == Namespace::MathMl && name == "definitionurl") {
        name = "definitionURL";
      }
      attrs_.push_back({intern_attr_name(name), arena_.copy(t.attrs[i].value)});
    }
    nodes_[n].attr_count = static_cast<std::uint32_t>(attrs_.size()) - nodes_[n].attr_begin;
    // SVG foreignObject, desc and title, and MathML annotation-xml whose encoding is text/html or
    // application/xhtml+xml (ASCII case-insensitive), become HTML integration points.
    if (ns == Namespace::Svg) {
      integration_point(n) = t.atom == T_foreignobject || t.atom == T_desc || t.atom == T_title;
    } else if (ns == Namespace::MathMl && t.atom == T_annotation_xml) {
      for (std::size_t i = 0; i < t.nattrs; ++i)
        if (t.attrs[i].name == "encoding" &&
            (text::ascii_iequals(t.attrs[i].value, "text/html") || text::ascii_iequals(t.attrs[i].value, "application/xhtml+xml")))
          integration_point(n) = true;
    }
    return n;
  }
  // Makes room on a full stack before a push. Rebuilding the entries above
  // the archived block costs about as much as the pushes that filled it.
  void make_room() {
    // Archiving before the push keeps stack_ within kMaxOpen entries. depth() is the same before
    // and after, so the depth cap is not affected.
    if (stack_.size() >= kMaxOpen) archive_block();
  }
  std::uint32_t insert_element(const TagTok& t, Namespace ns = Namespace::Html) {
    make_room();
    std::uint32_t n = create_element(t, ns);
    // Every selectedcontent is remembered in creation order, so option_popped can find the first
    // one inside a select.
    if (ns == Namespace::Html && t.atom == T_selectedcontent) selectedcontents_.push_back(n);
    insert_at_appropriate_place(n);
    push(n);
    return n;
  }
  // A tag the parser implies with no attributes, such as the head, body or tbody made when the
  // markup leaves them out.
  std::uint32_t insert_html(Tag tag) {
    TagTok t;
    t.atom = tag;
    t.name = kTagNames[tag];
    return insert_element(t);
  }
  // An explicit parent appends the comment there and bypasses foster parenting and the depth cap.
  // Without one the comment goes through insert_at_appropriate_place.
  void insert_comment(std::string_view data, std::uint32_t parent = kNone) {
    std::uint32_t n = make_node(NodeKind::Comment);
    nodes_[n].data = arena_.copy(data);
    if (parent == kNone) {
      insert_at_appropriate_place(n);
    } else {
      insert(parent, kNone, n);
    }
  }
  void insert_text(std::string_view s) {
    if (s.empty()) return;
    Place p = appropriate_place();
    // Text whose place is the document itself is dropped, since the store has no text children of
    // the document.
    if (nodes_[p.parent].kind == NodeKind::Document) return;
    // The node just before the insertion point: the parent's last child, or the sibling before
    // before. A text node there absorbs the new run instead of a second text node being made.
    std::uint32_t prev = p.before == kNone ? nodes_[p.parent].last_child : nodes_[p.before].prev_sibling;
    if (prev != kNone && nodes_[prev].kind == NodeKind::Text) {
      append_text(prev, s);
      return;
    }
    std::uint32_t n = make_node(NodeKind::Text);
    append_text(n, s);
    insert(p.parent, p.before, n);
  }
  // Text goes straight into the arena, the store's final home. A run split
  // over several tokens grows in place while it is the arena's latest
  // allocation; otherwise it moves to a space twice as large, so a text
  // that keeps growing between other allocations (foster-parented runs)
  // still costs linear time.
  void append_text(std::uint32_t n, std::string_view s) {
    // The room value counts the text and its NUL. For example, "ab" in 3 bytes of room taking "cd"
    // needs 5. If it is still the latest allocation it grows to 5; otherwise it moves to max(5, 4)
    // = 5 bytes. A 10-byte text taking 1 byte moves to max(12, 20) = 20.
    Node& x = nodes_[n];
    // Room past 4 GB goes unrecorded: such a text moves before it grows.
    std::uint32_t& text_room = text_room_of(n);
    // Room that does not fit 32 bits is stored as 0, which forces a move on the next append.
    auto record = [](std::size_t r) { return r <= UINT32_MAX ? static_cast<std::uint32_t>(r) : 0; };
    std::size_t size = x.data.size(), need = size + s.size() + 1;
    char* p = const_cast<char*>(x.data.data());
    if (need > text_room) {
      // Room 0 skips grow_last: the text is new, shared with a clone, or its room went unrecorded.
      // Such text always moves to fresh space first.
      if (text_room != 0 && arena_.grow_last(p, text_room, need)) {
        text_room = record(need);
      } else {
        std::size_t room = size == 0 ? need : std::max(need, 2 * size);
        char* q = static_cast<char*>(arena_.allocate(room));
        if (size) std::memcpy(q, p, size);
        p = q;
        text_room = record(room);
      }
    }
    std::memcpy(p + size, s.data(), s.size());
    p[size + s.size()] = '\0';
    x.data = {p, size + s.size()};
  }
  // Used when a later html or body start tag repeats the element. Only names the element lacks are
  // added, compared by content because token names are not interned. The existing attributes keep
  // their values.
  void add_missing_attributes(std::uint32_t n, const TagTok& t) {
    Node& x = nodes_[n];
    std::vector<Attribute> extra;
    for (std::size_t i = 0; i < t.nattrs; ++i) {
      bool present = false;
      for (std::uint32_t j = 0; j < x.attr_count && !present; ++j)
        present = attrs_[x.attr_begin + j].name == t.attrs[i].name;
      if (!present) extra.push_back({intern_attr_name(t.attrs[i].name), arena_.copy(t.attrs[i].value)});
    }
    if (extra.empty()) return;
    // A node's attributes must be one contiguous run, so the old run and the new ones are copied
    // to the end of attrs_. The old run stays behind, unused.
    std::uint32_t begin = static_cast<std::uint32_t>(attrs_.size());
    for (std::uint32_t j = 0; j < x.attr_count; ++j) attrs_.push_back(attrs_[x.attr_begin + j]);
    attrs_.append(extra.begin(), extra.end());
    x.attr_begin = begin;
    x.attr_count = static_cast<std::uint32_t>(attrs_.size()) - begin;
  }

  // ---- selectedcontent ----------------------------------------------------
  bool has_attr(std::uint32_t n, std::string_view name) const {
    const Node& x = nodes_[n];
    for (std::uint32_t i = 0; i < x.attr_count; ++i)
      if (attrs_[x.attr_begin + i].name == name) return true;
    return false;
  }
  // Strict ancestry along parent links, so n is not inside itself.
  bool is_inside(std::uint32_t n, std::uint32_t ancestor) const {
    for (std::uint32_t p = nodes_[n].parent; p != kNone; p = nodes_[p].parent)
      if (p == ancestor) return true;
    return false;
  }
  // A select's selectedcontent mirrors its selected option: when an option
  // is complete and is (so far) the selected one, its contents are cloned in.
  void option_popped(std::uint32_t option) {
    // The select is found by walking the tree's parent links, not the stack. Its first
    // selectedcontent, in creation order, is the one that mirrors.
    std::uint32_t select = nodes_[option].parent;
    while (select != kNone && !is(select, T_select)) select = nodes_[select].parent;
    if (select == kNone) return;
    std::uint32_t target = kNone;
    for (std::uint32_t sc : selectedcontents_)
      if (is_inside(sc, select)) {
        target = sc;
        break;
      }
    if (target == kNone) return;
    SelectState& st = select_states_[select];
    bool multiple = has_attr(select, "multiple");
    bool clone = false;
    // A selected option always clones into a single select, and only the first selected one does
    // in a multiple select. For example, in a single select with A plain then B selected, A clones
    // on its pop (first enabled option), B then replaces it, and a later plain C does not.
    if (has_attr(option, "selected")) {
      clone = !multiple || !st.saw_selected;
      st.saw_selected = true;
    } else if (!multiple && !st.saw_selected && !st.saw_enabled && !has_attr(option, "disabled")) {
      clone = true;
    }
    if (!has_attr(option, "disabled")) st.saw_enabled = true;
    if (!clone) return;
    // Cloned into a detached holder first: the selectedcontent may sit
    // inside the option itself.
    std::uint32_t holder = make_node(NodeKind::Element);
    // Depth-first copy without recursion. Children are pushed last to first so they come off the
    // work list in document order and keep their order under each destination.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> work;  // (source, destination parent)
    for (std::uint32_t c = nodes_[option].last_child; c != kNone; c = nodes_[c].prev_sibling) work.emplace_back(c, holder);
    while (!work.empty()) {
      auto [src, dst] = work.back();
      work.pop_back();
      std::uint32_t copy;
      if (nodes_[src].kind == NodeKind::Element) {
        copy = clone_element(src);
        for (std::uint32_t c = nodes_[src].last_child; c != kNone; c = nodes_[c].prev_sibling) work.emplace_back(c, copy);
      } else {
        copy = make_node(nodes_[src].kind);
        // Shared, so neither may grow it in place any more (that would
        // overwrite the other's terminating NUL): either moves first.
        nodes_[copy].data = nodes_[src].data;
        // Clearing the source's room stops it growing in place into bytes the copy also shows. The
        // copy's room is already 0 from make_node.
        text_room_of(src) = 0;
      }
      // Copies are appended under the holder. Once the copy is done, the selectedcontent's old
      // children are detached and the holder's children moved into it.
      insert(dst, kNone, copy);
    }
    while (nodes_[target].first_child != kNone) detach(nodes_[target].first_child);
    while (nodes_[holder].first_child != kNone) insert(target, kNone, nodes_[holder].first_child);
  }

  // ---- the algorithm ------------------------------------------------------
  void process(const Token& t);
  void dispatch(const Token& t);
  bool in_foreign_path(const Token& t) const;
  void foreign_content(const Token& t);
  void mode_step(Mode m, const Token& t);
  void characters(Mode m, std::string_view s);
  void start_tag(Mode m, const TagTok& t);
  void end_tag(Mode m, const TagTok& t);
  void eof(Mode m);
  void comment(Mode m, std::string_view data);
  void doctype(Mode m, const Token& t);

  void body_characters(std::string_view s);
  void body_start(const TagTok& t);
  void body_end(const TagTok& t);
  void body_any_other_end(const TagTok& t);
  bool adoption_agency(const TagTok& t);
  // In-body handling with foster parenting on for just this token. Elements that land on a table
  // element go before the table instead.
  void table_anything_else_start(const TagTok& t) {
    foster_parenting_ = true;
    body_start(t);
    foster_parenting_ = false;
  }
  void table_anything_else_end(const TagTok& t) {
    foster_parenting_ = true;
    body_end(t);
    foster_parenting_ = false;
  }
  void flush_table_text();
  // Pops through the nearest p, ending open implied-end elements other than p on the way.
  void close_p() {
    generate_implied_end_tags(T_p);
    pop_until(T_p);
  }
  // Used only when a td or th is in table scope, so the pop loop stops at that cell. The list
  // markers pushed at the cell's start are cleared with it.
  void close_cell() {
    generate_implied_end_tags();
    while (!stack_.empty()) {
      std::uint32_t c = current();
      bool hit = is(c, T_td) || is(c, T_th);
      pop();
      if (hit) break;
    }
    clear_formatting_to_marker();
    mode_ = Mode::InRow;
  }
  // Stops at html at the latest. The stack always has html at the bottom in these modes, so the
  // loop cannot empty it.
  void clear_to_table_context() {
    while (!(is(current(), T_table) || is(current(), T_template_) || is(current(), T_html))) pop();
  }
  void clear_to_table_body_context() {
    while (!(is(current(), T_tbody) || is(current(), T_tfoot) || is(current(), T_thead) ||
             is(current(), T_template_) || is(current(), T_html)))
      pop();
  }
  void clear_to_row_context() {
    while (!(is(current(), T_tr) || is(current(), T_template_) || is(current(), T_html))) pop();
  }
  void reset_insertion_mode();
  // The tokenizer switches to the element's text state, and the last start tag name lets it
  // recognise the matching end tag. Text mode then takes every token until that end tag and
  // returns to the mode saved here.
  void raw_text_element(const TagTok& t, TokenizerState st) {
    insert_element(t);
    tok_.set_state(st);
    tok_.set_last_start_tag(t.name);
    original_mode_ = mode_;
    mode_ = Mode::Text;
  }
  // Setting done_ ends the token loop in run. The pops that follow run option_popped, so
  // selectedcontent is filled for options still open at end of file.
  void stop_parsing() {
    done_ = true;
    // Closing the archived elements changes nothing the finished tree shows
    // unless one is an option that fills a selectedcontent: they are
    // dropped, not brought back to be popped.
    if (selectedcontents_.empty()) {
      archive_.clear();
      archive_prev_.clear();
      archive_bounds_.clear();
    }
    while (!stack_.empty()) pop();
  }
  // The atom comes from the lower-cased tag name the tokenizer gives. Names and attributes stay
  // views into t.
  TagTok tag_of(const Token& t) {
    TagTok r;
    r.name = t.tag_name;
    r.atom = atom_of(t.tag_name);
    r.attrs = t.attributes.data();
    r.nattrs = t.attribute_count;
    r.self_closing = t.self_closing;
    return r;
  }
  // A synthesized tag with the known atom and name and no attributes. body_start and the end-tag
  // handlers use it for implied and rewritten tags.
  TagTok fake(Tag tag) {
    TagTok r;
    r.atom = tag;
    r.name = kTagNames[tag];
    return r;
  }

  // See the comment above its definition: true when nodes_ can become the store as it is.
  bool finish_in_place();
  void finish(BuildResult& out);

  Tokenizer tok_;
  HtmlTree::Arena& arena_;
  const FragmentContext* context_;
  // The fragment's context element. It is made with create_element but never inserted, and it is
  // read by adjusted_current, reset_insertion_mode and the select and input rules.
  std::uint32_t context_node_ = kNone;

  // Nodes in the order they were made, in the store's own form: when that
  // order is already pre-order (as for most pages), the array becomes the
  // store as it stands.
  PodVector<Node> nodes_;
  PodVector<Attribute> attrs_;
  // Names of atoms from kKnownTags up, indexed by atom - kKnownTags.
  std::vector<std::string_view> extra_names_;
  StringMap<std::uint32_t> extra_atoms_;
  StringMap<std::string_view> attr_names_;

  struct SelectState {
    bool saw_selected = false;
    bool saw_enabled = false;
  };
  // Every selectedcontent element made so far. While it is empty, pop skips option handling.
  std::vector<std::uint32_t> selectedcontents_;
  // Per select: whether a selected option, and whether an enabled option, has been popped yet.
  std::unordered_map<std::uint32_t, SelectState> select_states_;

  std::vector<Open> stack_;
  // Entries moved out of the middle of a full stack, still open (see
  // kMaxOpen): nodes from the bottom up, each one's next entry below with
  // the same key, per block the topmost entry of each kind at or below its
  // top; the topmost entry of each key; and how many entries of stack_ lie
  // below them.
  std::vector<std::uint32_t> archive_;
  std::vector<std::int32_t> archive_prev_;
  std::vector<std::array<std::int32_t, kArchiveKinds>> archive_bounds_;
  std::vector<std::int32_t> archive_top_;
  // Count of stack_ entries below the archive. It matters only while the archive is non-empty.
  std::int32_t split_ = static_cast<std::int32_t>(kDomDepth);
  std::vector<std::uint32_t> scratch_;
  std::vector<std::int32_t> top_;
  std::vector<std::uint32_t> formatting_;
  // The stack of template insertion modes, one per open template. The InTemplate handler rewrites
  // its top.
  std::vector<Mode> template_modes_;

  Mode mode_ = Mode::Initial;
  Mode original_mode_ = Mode::Initial;
  // The head element, once made. reset_insertion_mode uses it to choose between BeforeHead and
  // AfterHead.
  std::uint32_t head_ = kNone;
  // The form element pointer. While it is set and no template is open, a new form start tag is
  // ignored.
  std::uint32_t form_ = kNone;
  bool frameset_ok_ = true;
  bool foster_parenting_ = false;
  bool quirks_ = false;
  bool done_ = false;
  // Set by pre, listing and textarea. It is cleared by the very next token whatever kind that is.
  bool skip_newline_ = false;
  // Characters collected in InTableText until a non-character token flushes them.
  // table_text_has_non_ws_ decides whether they are foster-parented.
  std::string table_text_;
  bool table_text_has_non_ws_ = false;
  // The doctype as written, with its position among the document's children, handed out through
  // BuildResult.
  ParsedDoctype doctype_;
};

// ---------------------------------------------------------------------------

BuildResult Builder::run() {
  // Fragment set-up. An html root goes under the document, the context element picks the tokenizer
  // state and, through reset_insertion_mode, the first insertion mode.
  if (context_) {
    // The fragment case: an html root holds the parsed nodes; the context
    // element sets the tokenizer state and the insertion mode.
    std::uint32_t html = make_node(NodeKind::Element);
    atom_at(html) = T_html;
    nodes_[html].name = kTagNames[T_html];
    insert(0, kNone, html);
    TagTok ct;
    std::string lower = text::ascii_lower(context_->name);
    ct.atom = atom_of(lower);
    ct.name = atom_name(ct.atom);
    context_node_ = create_element(ct, context_->ns);
    if (context_->ns == Namespace::Html) {
      switch (ct.atom) {
        case T_title: case T_textarea: tok_.set_state(TokenizerState::RcData); break;
        case T_style: case T_xmp: case T_iframe: case T_noembed: case T_noframes:
          tok_.set_state(TokenizerState::RawText);
          break;
        case T_script: tok_.set_state(TokenizerState::ScriptData); break;
        case T_plaintext: tok_.set_state(TokenizerState::PlainText); break;
        default: break;
      }
      // No start tag has come from this tokenizer, so no end tag is
      // "appropriate": the context's own end tag stays text.
    }
    // The root alone is on the stack. reset_insertion_mode then sees the context element at the
    // bottom position, and a template context opens in the InTemplate mode pushed just before it.
    push(html);
    if (context_->ns == Namespace::Html && ct.atom == T_template_) template_modes_.push_back(Mode::InTemplate);
    reset_insertion_mode();
    // A form context sets the form pointer, so a form start tag inside the fragment is ignored as
    // it would be inside that form.
    if (context_->ns == Namespace::Html && ct.atom == T_form) form_ = context_node_;
  }
  Token t;
  while (!done_) {
    // CDATA sections open only where the adjusted current node is foreign.
    std::uint32_t acn = adjusted_current();
    // Set before each token because the adjusted current node changes as tokens are processed. The
    // tokenizer needs it to decide what a CDATA section opening means.
    tok_.set_cdata_allowed(acn != kNone && !is_html(acn));
    if (!tok_.next(t)) break;
    process(t);
    if (t.kind == TokenKind::EndOfFile) break;
  }
  BuildResult out;
  finish(out);
  return out;
}

// The dropped line feed must be the first character of the very next token. A longer run is sent
// on without it, and any other token simply clears the flag.
void Builder::process(const Token& t) {
  // A line feed right after <pre>, <listing> or <textarea> is dropped.
  if (skip_newline_) {
    skip_newline_ = false;
    if (t.kind == TokenKind::Character && !t.data.empty() && t.data[0] == '\n') {
      if (t.data.size() == 1) return;
      Token rest;
      rest.kind = TokenKind::Character;
      rest.data = t.data.substr(1);
      dispatch(rest);
      return;
    }
  }
  dispatch(t);
}

// True when a token goes to the foreign-content rules. That happens when the adjusted current node
// is foreign, except for characters and most start tags at MathML text integration points, an svg
// start tag in annotation-xml, characters and start tags at HTML integration points, and end of
// file.
bool Builder::in_foreign_path(const Token& t) const {
  std::uint32_t acn = adjusted_current();
  if (acn == kNone || is_html(acn)) return false;
  if (t.kind == TokenKind::EndOfFile) return false;
  const Node& n = nodes_[acn];
  const std::uint32_t nx_atom = atom_at(acn);
  const bool nx_hip = integration_point(acn);
  bool mathml_text = n.ns == Namespace::MathMl &&
                     (nx_atom == T_mi || nx_atom == T_mo || nx_atom == T_mn || nx_atom == T_ms || nx_atom == T_mtext);
  if (mathml_text) {
    if (t.kind == TokenKind::Character) return false;
    if (t.kind == TokenKind::StartTag && t.tag_name != "mglyph" && t.tag_name != "malignmark") return false;
  }
  if (n.ns == Namespace::MathMl && nx_atom == T_annotation_xml && t.kind == TokenKind::StartTag &&
      t.tag_name == "svg")
    return false;
  if (nx_hip && (t.kind == TokenKind::StartTag || t.kind == TokenKind::Character)) return false;
  return true;
}

void Builder::dispatch(const Token& t) {
  if (in_foreign_path(t)) {
    foreign_content(t);
  } else {
    mode_step(mode_, t);
  }
}

void Builder::mode_step(Mode m, const Token& t) {
  switch (t.kind) {
    case TokenKind::Character:
      characters(m, t.data);
      break;
    case TokenKind::Comment:
      comment(m, t.data);
      break;
    case TokenKind::Doctype:
      doctype(m, t);
      break;
    case TokenKind::StartTag:
      start_tag(m, tag_of(t));
      break;
    case TokenKind::EndTag:
      end_tag(m, tag_of(t));
      break;
    case TokenKind::EndOfFile:
      eof(m);
      break;
  }
}

// The rules for tokens whose adjusted current node is foreign, with exits back to the insertion
// mode for breakout tags and HTML ancestors.
void Builder::foreign_content(const Token& t) {
  switch (t.kind) {
    case TokenKind::Character: {
      // Each NUL becomes a fixed three-byte sequence rather than being dropped as in body text.
      // Non-whitespace clears frameset_ok_.
      std::string s;
      s.reserve(t.data.size());
      bool non_ws = false;
      for (char c : t.data) {
        if (c == '\0') {
          s += "\xEF\xBF\xBD";
          continue;
        }
        if (!is_ws(c)) non_ws = true;
        s += c;
      }
      insert_text(s);
      if (non_ws) frameset_ok_ = false;
      return;
    }
    case TokenKind::Comment:
      insert_comment(t.data);
      return;
    case TokenKind::Doctype:
      return;
    case TokenKind::StartTag: {
      TagTok tt = tag_of(t);
      bool breakout = false;
      // These HTML start tags, and font with color, face or size, close the foreign elements and
      // are reprocessed by the insertion mode.
      switch (tt.atom) {
        case T_b: case T_big: case T_blockquote: case T_body: case T_br: case T_center: case T_code: case T_dd:
        case T_div: case T_dl: case T_dt: case T_em: case T_embed: case T_h1: case T_h2: case T_h3: case T_h4:
        case T_h5: case T_h6: case T_head: case T_hr: case T_i: case T_img: case T_li: case T_listing:
        case T_menu: case T_meta: case T_nobr: case T_ol: case T_p: case T_pre: case T_ruby: case T_s:
        case T_small: case T_span: case T_strong: case T_strike: case T_sub: case T_sup: case T_table:
        case T_tt: case T_u: case T_ul: case T_var:
          breakout = true;
          break;
        case T_font:
          for (std::size_t i = 0; i < tt.nattrs; ++i)
            if (tt.attrs[i].name == "color" || tt.attrs[i].name == "face" || tt.attrs[i].name == "size")
              breakout = true;
          break;
        default:
          break;
      }
      if (breakout) {
        pop_out_of_foreign_content();
        mode_step(mode_, t);
        return;
      }
      // Other start tags take the namespace of the adjusted current node, so a tag inside svg
      // becomes an SVG element.
      Namespace ns = nodes_[adjusted_current()].ns;
      insert_element(tt, ns);
      // Any self-closing foreign element is popped at once, which leaves it empty.
      if (tt.self_closing) pop();
      return;
    }
    case TokenKind::EndTag: {
      TagTok tt = tag_of(t);
      // </br> and </p> always leave foreign content, so the insertion mode's rules for those tags
      // apply.
      if (tt.atom == T_br || tt.atom == T_p) {
        // Leave foreign content and handle it as HTML.
        pop_out_of_foreign_content();
        mode_step(mode_, t);
        return;
      }
      // Walk down the foreign elements for one of the same name; an HTML
      // element ends the walk and the insertion mode takes the token.
      std::int32_t i = static_cast<std::int32_t>(stack_.size()) - 1;
      while (i >= 0) {
        std::uint32_t n = stack_[static_cast<std::size_t>(i)].node;
        if (i == 0) return;
        if (atom_at(n) == tt.atom && !is_html(n)) {
          pop_until_node(n);
          return;
        }
        --i;
        // Stepping below the archive's floor consults the archive's summary instead of walking its
        // entries one by one.
        if (!archive_.empty() && i == split_ - 1) {
          // The walk goes on through the archive: its topmost foreign
          // element of that name above its topmost HTML element, if any.
          const std::int32_t html = archive_bound(A_Html);
          // Key of the same name in the HTML namespace. Adding 1 gives SVG and adding 2 gives
          // MathML, so one max covers both foreign namespaces.
          const std::uint32_t key = tt.atom * 3;
          const std::int32_t same = std::max(archive_top(key + static_cast<std::uint32_t>(Namespace::Svg)),
                                             archive_top(key + static_cast<std::uint32_t>(Namespace::MathMl)));
          // A foreign match above the archive's topmost HTML element closes down to that match. If
          // the archive has neither, the walk goes on into the lower part.
          if (same > html) {
            pop_until_node(archive_[static_cast<std::size_t>(same)]);
            return;
          }
          if (html >= 0) {
            mode_step(mode_, t);
            return;
          }
        }
        if (is_html(stack_[static_cast<std::size_t>(i)].node)) {
          mode_step(mode_, t);
          return;
        }
      }
      return;
    }
    case TokenKind::EndOfFile:
      return;
  }
}

// Only the first doctype, in Initial mode, counts. position is how many children the document
// already has, which can only be comments, so serialisation can put the doctype back among them.
void Builder::doctype(Mode m, const Token& t) {
  if (m == Mode::Initial) {
    doctype_.present = true;
    doctype_.name = t.doctype_name;
    doctype_.public_id = t.public_id;
    doctype_.system_id = t.system_id;
    std::uint32_t count = 0;
    for (std::uint32_t c = nodes_[0].first_child; c != kNone; c = nodes_[c].next_sibling) ++count;
    doctype_.position = count;
    quirks_ = quirks_doctype(t);
    mode_ = Mode::BeforeHtml;
    return;
  }
  if (m == Mode::InTableText) {
    flush_table_text();
    mode_step(mode_, t);
    return;
  }
  // Everywhere else a doctype is a parse error and is ignored.
}

// Before html and after the whole document, comments attach to the document. After body they
// attach to the html element. Elsewhere they go through the usual place, foster parenting and
// depth cap included.
void Builder::comment(Mode m, std::string_view data) {
  switch (m) {
    case Mode::Initial:
    case Mode::BeforeHtml:
    case Mode::AfterAfterBody:
    case Mode::AfterAfterFrameset:
      insert_comment(data, 0);
      return;
    case Mode::AfterBody:
      insert_comment(data, stack_[0].node);
      return;
    case Mode::InTableText:
      flush_table_text();
      comment(mode_, data);
      return;
    default:
      insert_comment(data);
      return;
  }
}

// A run with any non-whitespace goes through the in-body rules with foster parenting, so it lands
// before the table and reopens formatting elements. A whitespace-only run stays where it is. The
// mode goes back to the one saved on entry.
void Builder::flush_table_text() {
  if (table_text_has_non_ws_) {
    // Foster-parented through the in-body rules.
    foster_parenting_ = true;
    body_characters(table_text_);
    foster_parenting_ = false;
  } else {
    insert_text(table_text_);
  }
  table_text_.clear();
  table_text_has_non_ws_ = false;
  mode_ = original_mode_;
}

// NULs are dropped from body text. Formatting elements are reopened before the text goes in, so
// text after closed formatting elements is wrapped again.
void Builder::body_characters(std::string_view s) {
  std::string clean;
  if (s.find('\0') != std::string_view::npos) {
    clean.reserve(s.size());
    for (char c : s)
      if (c != '\0') clean += c;
    s = clean;
  }
  if (s.empty()) return;
  reconstruct_formatting();
  insert_text(s);
  if (!all_ws(s)) frameset_ok_ = false;
}

// A character token may span several modes. Each case consumes what its mode keeps and continues
// with the rest in the new mode. For example, "  x" in Initial drops the spaces, sets quirks, and
// has "x" make html, head and body before it is inserted.
void Builder::characters(Mode m, std::string_view s) {
  while (!s.empty() && !done_) {
    switch (m) {
      case Mode::Initial: {
        std::size_t w = ws_prefix(s);
        s.remove_prefix(w);
        if (s.empty()) return;
        // Non-whitespace text before any doctype means quirks mode, as for any token other than a
        // doctype or comment there.
        quirks_ = true;
        m = mode_ = Mode::BeforeHtml;
        continue;
      }
      case Mode::BeforeHtml: {
        std::size_t w = ws_prefix(s);
        s.remove_prefix(w);
        if (s.empty()) return;
        std::uint32_t html = create_element(fake(T_html), Namespace::Html);
        insert(0, kNone, html);
        push(html);
        m = mode_ = Mode::BeforeHead;
        continue;
      }
      case Mode::BeforeHead: {
        std::size_t w = ws_prefix(s);
        s.remove_prefix(w);
        if (s.empty()) return;
        head_ = insert_html(T_head);
        m = mode_ = Mode::InHead;
        continue;
      }
      // Leading whitespace goes into the head. Anything else closes the head and is reprocessed
      // after it.
      case Mode::InHead: {
        std::size_t w = ws_prefix(s);
        insert_text(s.substr(0, w));
        s.remove_prefix(w);
        if (s.empty()) return;
        pop();
        m = mode_ = Mode::AfterHead;
        continue;
      }
      case Mode::InHeadNoscript: {
        std::size_t w = ws_prefix(s);
        insert_text(s.substr(0, w));
        s.remove_prefix(w);
        if (s.empty()) return;
        pop();
        m = mode_ = Mode::InHead;
        continue;
      }
      case Mode::AfterHead: {
        std::size_t w = ws_prefix(s);
        insert_text(s.substr(0, w));
        s.remove_prefix(w);
        if (s.empty()) return;
        insert_html(T_body);
        m = mode_ = Mode::InBody;
        continue;
      }
      case Mode::InBody:
      case Mode::InCaption:
      case Mode::InCell:
      case Mode::InTemplate:
        body_characters(s);
        return;
      case Mode::Text:
        insert_text(s);
        return;
      case Mode::InTable:
      case Mode::InTableBody:
      case Mode::InRow: {
        std::uint32_t c = current();
        // Text arriving straight in a table element is collected first, so its whitespace can be
        // kept in place and anything else foster-parented as one run.
        if (is(c, T_table) || is(c, T_tbody) || is(c, T_template_) || is(c, T_tfoot) || is(c, T_thead) ||
            is(c, T_tr)) {
          table_text_.clear();
          table_text_has_non_ws_ = false;
          original_mode_ = mode_;
          m = mode_ = Mode::InTableText;
          continue;
        }
        foster_parenting_ = true;
        body_characters(s);
        foster_parenting_ = false;
        return;
      }
      case Mode::InTableText:
        for (char c : s) {
          // NULs are dropped here. Whitespace does not mark the run, so a run of only spaces and
          // line feeds stays in the table.
          if (c == '\0') continue;
          if (!is_ws(c)) table_text_has_non_ws_ = true;
          table_text_ += c;
        }
        return;
      case Mode::InColumnGroup: {
        std::size_t w = ws_prefix(s);
        insert_text(s.substr(0, w));
        s.remove_prefix(w);
        if (s.empty()) return;
        // Non-whitespace is dropped when the current node is not a colgroup, for example inside a
        // template's column group.
        if (!is(current(), T_colgroup)) return;  // parse error, ignored
        pop();
        m = mode_ = Mode::InTable;
        continue;
      }
      case Mode::AfterBody:
      case Mode::AfterAfterBody: {
        std::size_t w = ws_prefix(s);
        // Whitespace after body is handled by the in-body rules. Anything else reopens InBody and
        // is reprocessed there.
        if (w > 0) {
          body_characters(s.substr(0, w));
          s.remove_prefix(w);
          continue;
        }
        m = mode_ = Mode::InBody;
        continue;
      }
      case Mode::InFrameset:
      case Mode::AfterFrameset: {
        // Only whitespace survives in frameset modes. Other characters are dropped one by one, not
        // the whole token.
        std::string ws;
        for (char c : s)
          if (is_ws(c)) ws += c;
        insert_text(ws);
        return;
      }
      case Mode::AfterAfterFrameset: {
        std::string ws;
        for (char c : s)
          if (is_ws(c)) ws += c;
        body_characters(ws);
        return;
      }
    }
  }
}

// Walks down from the current node. The bottom entry is "last", and in a fragment the context
// element takes its place there. td, th and head decide only when they are not last. An html entry
// gives BeforeHead or AfterHead depending on whether a head was ever made.
void Builder::reset_insertion_mode() {
  for (std::int32_t i = static_cast<std::int32_t>(stack_.size()) - 1; i >= 0; --i) {
    bool last = i == 0;
    std::uint32_t node = stack_[static_cast<std::size_t>(i)].node;
    // Past the archive its topmost element that sets a mode, if any, decides.
    if (!archive_.empty() && i == split_ - 1 && archive_bound(A_Mode) >= 0) {
      node = archive_[static_cast<std::size_t>(archive_bound(A_Mode))];
      last = false;
    }
    if (last && context_) node = context_node_;
    if (is_html(node)) {
      switch (atom_at(node)) {
        case T_td:
        case T_th:
          if (!last) {
            mode_ = Mode::InCell;
            return;
          }
          break;
        case T_tr: mode_ = Mode::InRow; return;
        case T_tbody: case T_thead: case T_tfoot: mode_ = Mode::InTableBody; return;
        case T_caption: mode_ = Mode::InCaption; return;
        case T_colgroup: mode_ = Mode::InColumnGroup; return;
        case T_table: mode_ = Mode::InTable; return;
        case T_template_: mode_ = template_modes_.empty() ? Mode::InTemplate : template_modes_.back(); return;
        case T_head:
          if (!last) {
            mode_ = Mode::InHead;
            return;
          }
          break;
        case T_body: mode_ = Mode::InBody; return;
        case T_frameset: mode_ = Mode::InFrameset; return;
        case T_html: mode_ = head_ == kNone ? Mode::BeforeHead : Mode::AfterHead; return;
        default: break;
      }
    }
    if (last) {
      mode_ = Mode::InBody;
      return;
    }
  }
  mode_ = Mode::InBody;
}

// One handler per insertion mode. Modes that defer to another call it with that mode directly, and
// modes that change the current mode reprocess through mode_.
void Builder::start_tag(Mode m, const TagTok& t) {
  const std::uint32_t a = t.atom;
  switch (m) {
    case Mode::Initial:
      quirks_ = true;
      mode_ = Mode::BeforeHtml;
      start_tag(mode_, t);
      return;
    case Mode::BeforeHtml: {
      // An explicit html tag gives the root its attributes. Any other token gets a bare html root
      // and is reprocessed in BeforeHead.
      std::uint32_t html = create_element(a == T_html ? t : fake(T_html), Namespace::Html);
      insert(0, kNone, html);
      push(html);
      mode_ = Mode::BeforeHead;
      if (a != T_html) start_tag(mode_, t);
      return;
    }
    case Mode::BeforeHead:
      if (a == T_html) return body_start(t);
      if (a == T_head) {
        head_ = insert_element(t);
        mode_ = Mode::InHead;
        return;
      }
      head_ = insert_html(T_head);
      mode_ = Mode::InHead;
      start_tag(mode_, t);
      return;
    case Mode::InHead:
      switch (a) {
        case T_html: return body_start(t);
        case T_base: case T_basefont: case T_bgsound: case T_link: case T_meta:
          insert_element(t);
          pop();
          return;
        case T_title: return raw_text_element(t, TokenizerState::RcData);
        case T_noscript:
          insert_element(t);
          mode_ = Mode::InHeadNoscript;
          return;
        case T_noframes: case T_style: return raw_text_element(t, TokenizerState::RawText);
        case T_script: return raw_text_element(t, TokenizerState::ScriptData);
        case T_template_:
          insert_element(t);
          formatting_.push_back(kMarker);
          frameset_ok_ = false;
          mode_ = Mode::InTemplate;
          template_modes_.push_back(Mode::InTemplate);
          return;
        case T_head: return;
        default:
          pop();
          mode_ = Mode::AfterHead;
          start_tag(mode_, t);
          return;
      }
    case Mode::InHeadNoscript:
      switch (a) {
        case T_html: return body_start(t);
        case T_basefont: case T_bgsound: case T_link: case T_meta: case T_noframes: case T_style:
          return start_tag(Mode::InHead, t);
        case T_head: case T_noscript: return;
        default:
          pop();
          mode_ = Mode::InHead;
          start_tag(mode_, t);
          return;
      }
    case Mode::AfterHead:
      switch (a) {
        case T_html: return body_start(t);
        case T_body:
          insert_element(t);
          frameset_ok_ = false;
          mode_ = Mode::InBody;
          return;
        case T_frameset:
          insert_element(t);
          mode_ = Mode::InFrameset;
          return;
        case T_base: case T_basefont: case T_bgsound: case T_link: case T_meta: case T_noframes: case T_script:
        case T_style: case T_template_: case T_title: {
          // A head element after the head is inserted as though the head were still open. It is
          // pushed back for this one token and then removed.
          push(head_);
          start_tag(Mode::InHead, t);
          // The head leaves the stack wherever it now is.
          if (stack_pos(head_) >= 0) remove_from_stack(head_);
          return;
        }
        case T_head: return;
        default:
          insert_html(T_body);
          mode_ = Mode::InBody;
          start_tag(mode_, t);
          return;
      }
    case Mode::InBody:
      return body_start(t);
    case Mode::Text:
      return;
    case Mode::InTable:
      switch (a) {
        case T_caption:
          clear_to_table_context();
          formatting_.push_back(kMarker);
          insert_element(t);
          mode_ = Mode::InCaption;
          return;
        case T_colgroup:
          clear_to_table_context();
          insert_element(t);
          mode_ = Mode::InColumnGroup;
          return;
        case T_col:
          clear_to_table_context();
          insert_html(T_colgroup);
          mode_ = Mode::InColumnGroup;
          start_tag(mode_, t);
          return;
        case T_tbody: case T_tfoot: case T_thead:
          clear_to_table_context();
          insert_element(t);
          mode_ = Mode::InTableBody;
          return;
        case T_td: case T_th: case T_tr:
          clear_to_table_context();
          insert_html(T_tbody);
          mode_ = Mode::InTableBody;
          start_tag(mode_, t);
          return;
        case T_table:
          // A nested table start tag closes the open table, when one is in table scope, and is
          // reprocessed in the mode that results.
          if (!in_scope(T_table, B_Table)) return;
          pop_until(T_table);
          reset_insertion_mode();
          start_tag(mode_, t);
          return;
        case T_style: case T_script: case T_template_:
          return start_tag(Mode::InHead, t);
        case T_input: {
          bool hidden = false;
          // The last type attribute decides. A hidden input is inserted and popped in place, while
          // any other input is foster-parented.
          for (std::size_t i = 0; i < t.nattrs; ++i)
            if (t.attrs[i].name == "type") hidden = text::ascii_iequals(t.attrs[i].value, "hidden");
          if (!hidden) return table_anything_else_start(t);
          insert_element(t);
          pop();
          return;
        }
        case T_form:
          // A form in a table is ignored when a template is open or the form pointer is set.
          // Otherwise it becomes the pointer and is closed at once, leaving an empty form.
          if (on_stack(T_template_) || form_ != kNone) return;
          form_ = insert_element(t);
          pop();
          return;
        default:
          return table_anything_else_start(t);
      }
    case Mode::InTableText:
      flush_table_text();
      return start_tag(mode_, t);
    case Mode::InCaption:
      switch (a) {
        case T_caption: case T_col: case T_colgroup: case T_tbody: case T_td: case T_tfoot: case T_th:
        case T_thead: case T_tr:
          if (!in_scope(T_caption, B_Table)) return;
          generate_implied_end_tags();
          pop_until(T_caption);
          clear_formatting_to_marker();
          mode_ = Mode::InTable;
          start_tag(mode_, t);
          return;
        default:
          return body_start(t);
      }
    case Mode::InColumnGroup:
      switch (a) {
        case T_html: return body_start(t);
        case T_col:
          insert_element(t);
          pop();
          return;
        case T_template_: return start_tag(Mode::InHead, t);
        default:
          if (!is(current(), T_colgroup)) return;
          pop();
          mode_ = Mode::InTable;
          start_tag(mode_, t);
          return;
      }
    case Mode::InTableBody:
      switch (a) {
        case T_tr:
          clear_to_table_body_context();
          insert_element(t);
          mode_ = Mode::InRow;
          return;
        case T_th: case T_td:
          clear_to_table_body_context();
          insert_html(T_tr);
          mode_ = Mode::InRow;
          start_tag(mode_, t);
          return;
        case T_caption: case T_col: case T_colgroup: case T_tbody: case T_tfoot: case T_thead:
          if (!in_scope(T_tbody, B_Table) && !in_scope(T_thead, B_Table) && !in_scope(T_tfoot, B_Table)) return;
          clear_to_table_body_context();
          pop();
          mode_ = Mode::InTable;
          start_tag(mode_, t);
          return;
        default:
          return start_tag(Mode::InTable, t);
      }
    case Mode::InRow:
      switch (a) {
        case T_th: case T_td:
          clear_to_row_context();
          insert_element(t);
          mode_ = Mode::InCell;
          formatting_.push_back(kMarker);
          return;
        case T_caption: case T_col: case T_colgroup: case T_tbody: case T_tfoot: case T_thead: case T_tr:
          if (!in_scope(T_tr, B_Table)) return;
          clear_to_row_context();
          pop();
          mode_ = Mode::InTableBody;
          start_tag(mode_, t);
          return;
        default:
          return start_tag(Mode::InTable, t);
      }
    case Mode::InCell:
      switch (a) {
        case T_caption: case T_col: case T_colgroup: case T_tbody: case T_td: case T_tfoot: case T_th:
        case T_thead: case T_tr:
          if (!in_scope(T_td, B_Table) && !in_scope(T_th, B_Table)) return;
          close_cell();
          start_tag(mode_, t);
          return;
        default:
          return body_start(t);
      }
    case Mode::InTemplate: {
      Mode next;
      switch (a) {
        case T_base: case T_basefont: case T_bgsound: case T_link: case T_meta: case T_noframes: case T_script:
        case T_style: case T_template_: case T_title:
          return start_tag(Mode::InHead, t);
        case T_caption: case T_colgroup: case T_tbody: case T_tfoot: case T_thead: next = Mode::InTable; break;
        case T_col: next = Mode::InColumnGroup; break;
        case T_tr: next = Mode::InTableBody; break;
        case T_td: case T_th: next = Mode::InRow; break;
        default: next = Mode::InBody; break;
      }
      // The first real token inside a template fixes the mode of that template's contents,
      // recorded on top of template_modes_.
      template_modes_.back() = next;
      mode_ = next;
      start_tag(mode_, t);
      return;
    }
    case Mode::AfterBody:
      if (a == T_html) return body_start(t);
      mode_ = Mode::InBody;
      start_tag(mode_, t);
      return;
    case Mode::InFrameset:
      switch (a) {
        case T_html: return body_start(t);
        case T_frameset: insert_element(t); return;
        case T_frame:
          insert_element(t);
          pop();
          return;
        case T_noframes: return start_tag(Mode::InHead, t);
        default: return;
      }
    case Mode::AfterFrameset:
      if (a == T_html) return body_start(t);
      if (a == T_noframes) return start_tag(Mode::InHead, t);
      return;
    case Mode::AfterAfterBody:
      if (a == T_html) return body_start(t);
      mode_ = Mode::InBody;
      start_tag(mode_, t);
      return;
    case Mode::AfterAfterFrameset:
      if (a == T_html) return body_start(t);
      if (a == T_noframes) return start_tag(Mode::InHead, t);
      return;
  }
}

void Builder::body_start(const TagTok& t) {
  const std::uint32_t a = t.atom;
  switch (a) {
    case T_html:
      if (on_stack(T_template_)) return;
      // html inside a template is ignored. Otherwise missing attributes go onto the root.
      add_missing_attributes(stack_[0].node, t);
      return;
    case T_base: case T_basefont: case T_bgsound: case T_link: case T_meta: case T_noframes: case T_script:
    case T_style: case T_template_: case T_title:
      return start_tag(Mode::InHead, t);
    case T_body:
      // Merging applies only when the second stack entry is a body and no template is open.
      if (stack_.size() < 2 || !is(stack_[1].node, T_body) || on_stack(T_template_)) return;
      frameset_ok_ = false;
      add_missing_attributes(stack_[1].node, t);
      return;
    case T_frameset: {
      // The frameset replaces the body only while frameset_ok_ holds. The body is detached from
      // the tree and every entry above html is popped.
      if (stack_.size() < 2 || !is(stack_[1].node, T_body) || !frameset_ok_) return;
      std::uint32_t body = stack_[1].node;
      detach(body);
      while (stack_.size() > 1) pop();
      insert_element(t);
      mode_ = Mode::InFrameset;
      return;
    }
    case T_address: case T_article: case T_aside: case T_blockquote: case T_center: case T_details:
    case T_dialog: case T_dir: case T_div: case T_dl: case T_fieldset: case T_figcaption: case T_figure:
    case T_footer: case T_header: case T_hgroup: case T_main: case T_menu: case T_nav: case T_ol: case T_p:
    case T_search: case T_section: case T_summary: case T_ul:
      if (in_scope(T_p, B_Button)) close_p();
      insert_element(t);
      return;
    case T_h1: case T_h2: case T_h3: case T_h4: case T_h5: case T_h6: {
      if (in_scope(T_p, B_Button)) close_p();
      std::uint32_t c = current();
      // A heading directly inside another heading closes that one first, so h1 then h2 become
      // siblings.
      if (is_html(c) && atom_at(c) >= T_h1 && atom_at(c) <= T_h6) pop();
      insert_element(t);
      return;
    }
    case T_pre: case T_listing:
      if (in_scope(T_p, B_Button)) close_p();
      insert_element(t);
      skip_newline_ = true;
      frameset_ok_ = false;
      return;
    case T_form: {
      bool in_template = on_stack(T_template_);
      if (form_ != kNone && !in_template) return;
      if (in_scope(T_p, B_Button)) close_p();
      std::uint32_t f = insert_element(t);
      if (!in_template) form_ = f;
      return;
    }
    case T_li: case T_dd: case T_dt: {
      frameset_ok_ = false;
      // Walks down for an open item of the same group: li for li, dd or dt for either. It stops at
      // special elements other than address, div and p.
      for (std::int32_t i = static_cast<std::int32_t>(stack_.size()) - 1; i >= 0; --i) {
        if (!archive_.empty() && i == split_ - 1) {
          // Past the archive: its topmost match, unless an element that ends
          // the walk stands above it (a match ends it too).
          const std::int32_t stop = archive_bound(A_ListStop);
          const std::int32_t match = a == T_li ? archive_top(html_key(T_li))
                                               : std::max(archive_top(html_key(T_dd)), archive_top(html_key(T_dt)));
          // An archived match counts when no stop element in the archive sits above it. A stop
          // element without a match ends the walk like one met in stack_.
          if (match >= 0 && match >= stop) {
            std::uint32_t node = archive_[static_cast<std::size_t>(match)];
            generate_implied_end_tags(atom_at(node));
            pop_until_node(node);
            break;
          }
          if (stop >= 0) break;
        }
        std::uint32_t node = stack_[static_cast<std::size_t>(i)].node;
        bool match = a == T_li ? is(node, T_li) : (is(node, T_dd) || is(node, T_dt));
        if (match) {
          generate_implied_end_tags(atom_at(node));
          pop_until_node(node);
          break;
        }
        if (is_special(node) && !is(node, T_address) && !is(node, T_div) && !is(node, T_p)) break;
      }
      if (in_scope(T_p, B_Button)) close_p();
      insert_element(t);
      return;
    }
    case T_plaintext:
      if (in_scope(T_p, B_Button)) close_p();
      insert_element(t);
      tok_.set_state(TokenizerState::PlainText);
      return;
    case T_button:
      if (in_scope(T_button, B_Default)) {
        generate_implied_end_tags();
        pop_until(T_button);
      }
      reconstruct_formatting();
      insert_element(t);
      frameset_ok_ = false;
      return;
    case T_a: {
      // A second a while one is still in the formatting list closes the first through the adoption
      // agency. Whatever of it is left is then taken out of both lists.
      for (std::size_t i = formatting_.size(); i-- > 0;) {
        std::uint32_t f = formatting_[i];
        if (f == kMarker) break;
        if (is(f, T_a)) {
          adoption_agency(fake(T_a));
          if (std::size_t k = formatting_index(f); k != kNone)
            formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
          // An archived a stays on the stack, since remove_from_stack leaves archived entries
          // alone.
          if (stack_pos(f) >= 0) remove_from_stack(f);
          break;
        }
      }
      reconstruct_formatting();
      push_formatting(insert_element(t));
      return;
    }
    case T_b: case T_big: case T_code: case T_em: case T_font: case T_i: case T_s: case T_small: case T_strike:
    case T_strong: case T_tt: case T_u:
      reconstruct_formatting();
      push_formatting(insert_element(t));
      return;
    case T_nobr:
      reconstruct_formatting();
      // An open nobr in scope is closed first by the adoption agency, or by the any-other-end rule
      // when the agency finds nothing.
      if (in_scope(T_nobr, B_Default)) {
        if (!adoption_agency(t)) body_any_other_end(t);
        reconstruct_formatting();
      }
      push_formatting(insert_element(t));
      return;
    case T_applet: case T_marquee: case T_object:
      reconstruct_formatting();
      insert_element(t);
      formatting_.push_back(kMarker);
      frameset_ok_ = false;
      return;
    case T_table:
      // In quirks mode a table leaves an open p open, so the table sits inside the p.
      if (!quirks_ && in_scope(T_p, B_Button)) close_p();
      insert_element(t);
      frameset_ok_ = false;
      mode_ = Mode::InTable;
      return;
    case T_area: case T_br: case T_embed: case T_img: case T_keygen: case T_wbr:
      reconstruct_formatting();
      insert_element(t);
      pop();
      frameset_ok_ = false;
      return;
    case T_input: {
      // In a fragment whose context is a select, input is ignored. Elsewhere an input in select
      // scope closes the select before it goes in.
      if (context_ && context_->ns == Namespace::Html && atom_at(context_node_) == T_select) return;
      if (in_scope(T_select, B_Default)) pop_until(T_select);
      reconstruct_formatting();
      insert_element(t);
      pop();
      bool hidden = false;
      for (std::size_t i = 0; i < t.nattrs; ++i)
        if (t.attrs[i].name == "type") hidden = text::ascii_iequals(t.attrs[i].value, "hidden");
      if (!hidden) frameset_ok_ = false;
      return;
    }
    case T_param: case T_source: case T_track:
      insert_element(t);
      pop();
      return;
    case T_hr:
      if (in_scope(T_p, B_Button)) close_p();
      if (in_scope(T_select, B_Default)) generate_implied_end_tags();
      insert_element(t);
      pop();
      frameset_ok_ = false;
      return;
    // An image tag is treated as img, name included.
    case T_image: {
      TagTok img = t;
      img.atom = T_img;
      img.name = kTagNames[T_img];
      return body_start(img);
    }
    // Like raw_text_element, and it also drops a line feed right after the start tag and clears
    // frameset_ok_.
    case T_textarea:
      insert_element(t);
      skip_newline_ = true;
      tok_.set_state(TokenizerState::RcData);
      tok_.set_last_start_tag(t.name);
      original_mode_ = mode_;
      frameset_ok_ = false;
      mode_ = Mode::Text;
      return;
    case T_xmp:
      if (in_scope(T_p, B_Button)) close_p();
      reconstruct_formatting();
      frameset_ok_ = false;
      return raw_text_element(t, TokenizerState::RawText);
    case T_iframe:
      frameset_ok_ = false;
      return raw_text_element(t, TokenizerState::RawText);
    case T_noembed:
      return raw_text_element(t, TokenizerState::RawText);
    case T_select:
      // A select inside a select closes the open one and is not inserted.
      if (context_ && context_->ns == Namespace::Html && atom_at(context_node_) == T_select) return;
      if (in_scope(T_select, B_Default)) {
        pop_until(T_select);
        return;
      }
      reconstruct_formatting();
      insert_element(t);
      frameset_ok_ = false;
      return;
    case T_option:
      if (in_scope(T_select, B_Default)) {
        // Inside a select, an open option ends through implied end tags, which stop at optgroup.
        // Outside one, only a directly open option is popped.
        generate_implied_end_tags(T_optgroup);
      } else if (is(current(), T_option)) {
        pop();
      }
      reconstruct_formatting();
      insert_element(t);
      return;
    case T_optgroup:
      if (in_scope(T_select, B_Default)) {
        generate_implied_end_tags();
      } else if (is(current(), T_option)) {
        pop();
      }
      reconstruct_formatting();
      insert_element(t);
      return;
    case T_rb: case T_rtc:
      if (in_scope(T_ruby, B_Default)) generate_implied_end_tags();
      insert_element(t);
      return;
    case T_rp: case T_rt:
      if (in_scope(T_ruby, B_Default)) generate_implied_end_tags(T_rtc);
      insert_element(t);
      return;
    case T_math:
    case T_svg:
      reconstruct_formatting();
      // math and svg start foreign content. A self-closing one is popped at once.
      insert_element(t, a == T_math ? Namespace::MathMl : Namespace::Svg);
      if (t.self_closing) pop();
      return;
    // These start tags are ignored in body.
    case T_caption: case T_col: case T_colgroup: case T_frame: case T_head: case T_tbody: case T_td:
    case T_tfoot: case T_th: case T_thead: case T_tr:
      return;
    case T_noscript:
    default:
      reconstruct_formatting();
      insert_element(t);
      return;
  }
}

// Returns false only when the formatting list has no element of that name since the last marker,
// and the caller then applies the any-other-end rule. Up to 8 rounds each move a formatting
// element past a furthest block.
bool Builder::adoption_agency(const TagTok& t) {
  std::uint32_t subject = t.atom;
  std::uint32_t c = current();
  // The current node of that name, when it is not in the formatting list, is just popped.
  if (is_html(c) && atom_at(c) == subject && formatting_index(c) == kNone) {
    pop();
    return true;
  }
  for (int outer = 0; outer < 8; ++outer) {
    std::uint32_t fe = kNone;
    std::size_t fe_index = kNone;
    for (std::size_t i = formatting_.size(); i-- > 0;) {
      std::uint32_t f = formatting_[i];
      if (f == kMarker) break;
      if (atom_at(f) == subject && is_html(f)) {
        fe = f;
        fe_index = i;
        break;
      }
    }
    if (fe == kNone) return false;  // any other end tag
    // Only -1 means "not open". An archived element counts as open and goes on to the scope check.
    if (stack_pos(fe) == -1) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(fe_index));
      return true;
    }
    if (!node_in_scope(fe, B_Default)) return true;
    // The furthest block: the first special element above the formatting
    // element. It is looked for in the part of the stack that holds the
    // formatting element; one beyond, past the archive, would make the
    // algorithm take elements out of the archive, so the end tag is left
    // alone then (see kMaxOpen).
    std::uint32_t fb = kNone;
    if (!archived(fe)) {
      const std::size_t fe_pos = static_cast<std::size_t>(stack_pos(fe));
      // When fe lies below the archive, the search ends at split_, so it never reaches the archive
      // or the part above it.
      const std::size_t end =
          !archive_.empty() && static_cast<std::int32_t>(fe_pos) < split_ ? static_cast<std::size_t>(split_) : stack_.size();
      for (std::size_t i = fe_pos + 1; i < end; ++i) {
        if (is_special(stack_[i].node)) {
          fb = stack_[i].node;
          break;
        }
      }
    }
    if (fb == kNone) {
      // A special element above fe beyond the searched part (in the archive or above it) leaves
      // the tag alone. Otherwise everything down to fe is popped and fe leaves the list.
      if (bound_rank(B_Special) > rank_of(fe)) return true;
      pop_until_node(fe);
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(fe_index));
      return true;
    }
    // The element just below fe on the whole stack, which takes the moved subtree.
    std::uint32_t common = node_at(rank_of(fe) - 1);
    std::size_t bookmark = fe_index;
    std::uint32_t node = fb;
    std::uint32_t last = fb;
    // The inner walk steps down stack_ from fb toward fe. Both are in the same part of the stack,
    // so indices are enough.
    std::size_t node_pos = static_cast<std::size_t>(stack_pos(fb));
    for (int inner = 1;; ++inner) {
      --node_pos;
      node = stack_[node_pos].node;
      if (node == fe) break;
      std::size_t ni = formatting_index(node);
      // After three inner steps, a node's formatting entry is dropped, shifting the bookmark when
      // it lay above it. The node is then treated as not formatting.
      if (inner > 3 && ni != kNone) {
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(ni));
        if (ni < bookmark) --bookmark;
        ni = kNone;
      }
      // Taking the node out shifts the entries above it down by one, so the next decrement reaches
      // the entry that was below it.
      if (ni == kNone) {
        remove_from_stack(node);
        continue;
      }
      // A formatting node is replaced by a clone in both lists, and the chain built so far is
      // re-parented under that clone.
      std::uint32_t clone = clone_element(node);
      formatting_[ni] = clone;
      replace_in_stack(node, clone);
      node = clone;
      if (last == fb) bookmark = ni + 1;
      insert(node, kNone, last);
      last = node;
    }
    {
      // The chain goes where a node inserted into common would, so a common table element fosters
      // it.
      Place p = appropriate_place(common);
      insert(p.parent, p.before, last);
    }
    // A fresh clone of fe takes all of fb's children and becomes fb's only child.
    std::uint32_t fresh = clone_element(fe);
    while (nodes_[fb].first_child != kNone) insert(fresh, kNone, nodes_[fb].first_child);
    insert(fb, kNone, fresh);
    // Swap the formatting element for the new one in both lists.
    std::size_t old = formatting_index(fe);
    formatting_.insert(formatting_.begin() + static_cast<std::ptrdiff_t>(bookmark), fresh);
    if (old >= bookmark) ++old;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(old));
    remove_from_stack(fe);
    // fe's stack entry goes away and the clone is put just above fb, since it is now fb's child.
    insert_in_stack_after(static_cast<std::size_t>(stack_pos(fb)), fresh);
  }
  return true;
}

// Runs in O(1) plus pops: the topmost HTML element of that name is closed when no special element
// stands above it. The node itself may be special, since the bound then equals its own rank.
void Builder::body_any_other_end(const TagTok& t) {
  // The first element of that name from the top, unless a special element
  // comes first.
  std::int32_t pos = top_rank(t.atom * 3);  // HTML elements of that name
  if (pos < 0) return;
  if (pos < bound_rank(B_Special)) return;
  std::uint32_t node = node_at(pos);
  generate_implied_end_tags(t.atom);
  pop_until_node(node);
}

void Builder::body_end(const TagTok& t) {
  const std::uint32_t a = t.atom;
  switch (a) {
    case T_template_:
      return end_tag(Mode::InHead, t);
    case T_body:
    case T_html:
      if (!in_scope(T_body, B_Default)) return;
      // The body stays open: only the mode changes. </html> is then reprocessed in AfterBody.
      mode_ = Mode::AfterBody;
      if (a == T_html) end_tag(mode_, t);
      return;
    case T_address: case T_article: case T_aside: case T_blockquote: case T_button: case T_center:
    case T_details: case T_dialog: case T_dir: case T_div: case T_dl: case T_fieldset: case T_figcaption:
    case T_figure: case T_footer: case T_header: case T_hgroup: case T_listing: case T_main: case T_menu:
    case T_nav: case T_ol: case T_pre: case T_search: case T_section: case T_select: case T_summary: case T_ul:
      if (!in_scope(static_cast<Tag>(a), B_Default)) return;
      generate_implied_end_tags();
      pop_until(static_cast<Tag>(a));
      return;
    case T_form:
      // Without a template, the form pointer is cleared whatever follows. The form leaves the
      // stack wherever it is, without popping the elements above it.
      if (!on_stack(T_template_)) {
        std::uint32_t node = form_;
        form_ = kNone;
        if (node == kNone || !node_in_scope(node, B_Default)) return;
        generate_implied_end_tags();
        remove_from_stack(node);
      } else {
        if (!in_scope(T_form, B_Default)) return;
        generate_implied_end_tags();
        pop_until(T_form);
      }
      return;
    case T_p:
      // A stray </p> first makes an empty p, so it leaves an empty p element in the tree.
      if (!in_scope(T_p, B_Button)) insert_html(T_p);
      close_p();
      return;
    case T_li:
      if (!in_scope(T_li, B_ListItem)) return;
      generate_implied_end_tags(T_li);
      pop_until(T_li);
      return;
    case T_dd: case T_dt:
      if (!in_scope(static_cast<Tag>(a), B_Default)) return;
      generate_implied_end_tags(a);
      pop_until(static_cast<Tag>(a));
      return;
    case T_h1: case T_h2: case T_h3: case T_h4: case T_h5: case T_h6:
      if (!headings_in_scope()) return;
      generate_implied_end_tags();
      while (!stack_.empty()) {
        std::uint32_t c = current();
        bool hit = is_html(c) && atom_at(c) >= T_h1 && atom_at(c) <= T_h6;
        pop();
        if (hit) break;
      }
      return;
    case T_a: case T_b: case T_big: case T_code: case T_em: case T_font: case T_i: case T_nobr: case T_s:
    case T_small: case T_strike: case T_strong: case T_tt: case T_u:
      if (!adoption_agency(t)) body_any_other_end(t);
      return;
    case T_applet: case T_marquee: case T_object:
      if (!in_scope(static_cast<Tag>(a), B_Default)) return;
      generate_implied_end_tags();
      pop_until(static_cast<Tag>(a));
      clear_formatting_to_marker();
      return;
    // A </br> end tag is treated as a br start tag with no attributes.
    case T_br: {
      TagTok br = fake(T_br);
      body_start(br);
      return;
    }
    default:
      body_any_other_end(t);
      return;
  }
}

// End-tag handlers, one per mode, reprocessing the same way start_tag does.
void Builder::end_tag(Mode m, const TagTok& t) {
  const std::uint32_t a = t.atom;
  switch (m) {
    case Mode::Initial:
      quirks_ = true;
      mode_ = Mode::BeforeHtml;
      return end_tag(mode_, t);
    case Mode::BeforeHtml:
      if (a == T_head || a == T_body || a == T_html || a == T_br) {
        std::uint32_t html = create_element(fake(T_html), Namespace::Html);
        insert(0, kNone, html);
        push(html);
        mode_ = Mode::BeforeHead;
        end_tag(mode_, t);
      }
      return;
    case Mode::BeforeHead:
      if (a == T_head || a == T_body || a == T_html || a == T_br) {
        head_ = insert_html(T_head);
        mode_ = Mode::InHead;
        end_tag(mode_, t);
      }
      return;
    case Mode::InHead:
      switch (a) {
        case T_head:
          pop();
          mode_ = Mode::AfterHead;
          return;
        case T_body: case T_html: case T_br:
          pop();
          mode_ = Mode::AfterHead;
          end_tag(mode_, t);
          return;
        case T_template_:
          if (!on_stack(T_template_)) return;
          generate_all_implied_end_tags();
          pop_until(T_template_);
          clear_formatting_to_marker();
          if (!template_modes_.empty()) template_modes_.pop_back();
          reset_insertion_mode();
          return;
        default:
          return;
      }
    case Mode::InHeadNoscript:
      if (a == T_noscript) {
        pop();
        mode_ = Mode::InHead;
      } else if (a == T_br) {
        pop();
        mode_ = Mode::InHead;
        end_tag(mode_, t);
      }
      return;
    case Mode::AfterHead:
      if (a == T_template_) return end_tag(Mode::InHead, t);
      if (a == T_body || a == T_html || a == T_br) {
        insert_html(T_body);
        mode_ = Mode::InBody;
        end_tag(mode_, t);
      }
      return;
    case Mode::InBody:
      return body_end(t);
    case Mode::Text:
      // Any end tag in Text mode closes the raw-text element. The tokenizer sends only the
      // matching end tag here.
      pop();
      mode_ = original_mode_;
      return;
    case Mode::InTable:
      switch (a) {
        case T_table:
          if (!in_scope(T_table, B_Table)) return;
          pop_until(T_table);
          reset_insertion_mode();
          return;
        case T_body: case T_caption: case T_col: case T_colgroup: case T_html: case T_tbody: case T_td:
        case T_tfoot: case T_th: case T_thead: case T_tr:
          return;
        case T_template_:
          return end_tag(Mode::InHead, t);
        default:
          return table_anything_else_end(t);
      }
    case Mode::InTableText:
      flush_table_text();
      return end_tag(mode_, t);
    case Mode::InCaption:
      switch (a) {
        case T_caption:
        case T_table:
          if (!in_scope(T_caption, B_Table)) return;
          generate_implied_end_tags();
          pop_until(T_caption);
          clear_formatting_to_marker();
          mode_ = Mode::InTable;
          if (a == T_table) end_tag(mode_, t);
          return;
        case T_body: case T_col: case T_colgroup: case T_html: case T_tbody: case T_td: case T_tfoot: case T_th:
        case T_thead: case T_tr:
          return;
        default:
          return body_end(t);
      }
    case Mode::InColumnGroup:
      switch (a) {
        case T_colgroup:
          if (!is(current(), T_colgroup)) return;
          pop();
          mode_ = Mode::InTable;
          return;
        case T_col: return;
        case T_template_: return end_tag(Mode::InHead, t);
        default:
          if (!is(current(), T_colgroup)) return;
          pop();
          mode_ = Mode::InTable;
          end_tag(mode_, t);
          return;
      }
    case Mode::InTableBody:
      switch (a) {
        case T_tbody: case T_tfoot: case T_thead:
          if (!in_scope(static_cast<Tag>(a), B_Table)) return;
          clear_to_table_body_context();
          pop();
          mode_ = Mode::InTable;
          return;
        case T_table:
          if (!in_scope(T_tbody, B_Table) && !in_scope(T_thead, B_Table) && !in_scope(T_tfoot, B_Table)) return;
          clear_to_table_body_context();
          pop();
          mode_ = Mode::InTable;
          end_tag(mode_, t);
          return;
        case T_body: case T_caption: case T_col: case T_colgroup: case T_html: case T_td: case T_th: case T_tr:
          return;
        default:
          return end_tag(Mode::InTable, t);
      }
    case Mode::InRow:
      switch (a) {
        case T_tr:
          if (!in_scope(T_tr, B_Table)) return;
          clear_to_row_context();
          pop();
          mode_ = Mode::InTableBody;
          return;
        case T_table:
          if (!in_scope(T_tr, B_Table)) return;
          clear_to_row_context();
          pop();
          mode_ = Mode::InTableBody;
          end_tag(mode_, t);
          return;
        case T_tbody: case T_tfoot: case T_thead:
          if (!in_scope(static_cast<Tag>(a), B_Table)) return;
          if (!in_scope(T_tr, B_Table)) return;
          clear_to_row_context();
          pop();
          mode_ = Mode::InTableBody;
          end_tag(mode_, t);
          return;
        case T_body: case T_caption: case T_col: case T_colgroup: case T_html: case T_td: case T_th:
          return;
        default:
          return end_tag(Mode::InTable, t);
      }
    case Mode::InCell:
      switch (a) {
        case T_td: case T_th:
          if (!in_scope(static_cast<Tag>(a), B_Table)) return;
          generate_implied_end_tags();
          pop_until(static_cast<Tag>(a));
          clear_formatting_to_marker();
          mode_ = Mode::InRow;
          return;
        case T_body: case T_caption: case T_col: case T_colgroup: case T_html:
          return;
        case T_table: case T_tbody: case T_tfoot: case T_thead: case T_tr:
          if (!in_scope(static_cast<Tag>(a), B_Table)) return;
          close_cell();
          end_tag(mode_, t);
          return;
        default:
          return body_end(t);
      }
    case Mode::InTemplate:
      if (a == T_template_) return end_tag(Mode::InHead, t);
      return;
    case Mode::AfterBody:
      if (a == T_html) {
        // In a fragment, </html> after body is ignored.
        if (context_) return;
        mode_ = Mode::AfterAfterBody;
        return;
      }
      mode_ = Mode::InBody;
      return end_tag(mode_, t);
    case Mode::InFrameset:
      if (a == T_frameset) {
        // In a fragment whose root is alone on the stack, </frameset> is ignored.
        if (stack_.size() == 1 && is(current(), T_html)) return;
        pop();
        if (!context_ && !is(current(), T_frameset)) mode_ = Mode::AfterFrameset;
      }
      return;
    case Mode::AfterFrameset:
      if (a == T_html) mode_ = Mode::AfterAfterFrameset;
      return;
    case Mode::AfterAfterBody:
      mode_ = Mode::InBody;
      return end_tag(mode_, t);
    case Mode::AfterAfterFrameset:
      return;
  }
}

// End of file. Implied elements are made and popped mode by mode until stop_parsing runs.
void Builder::eof(Mode m) {
  switch (m) {
    case Mode::Initial:
      quirks_ = true;
      mode_ = Mode::BeforeHtml;
      return eof(mode_);
    case Mode::BeforeHtml: {
      std::uint32_t html = create_element(fake(T_html), Namespace::Html);
      insert(0, kNone, html);
      push(html);
      mode_ = Mode::BeforeHead;
      return eof(mode_);
    }
    case Mode::BeforeHead:
      head_ = insert_html(T_head);
      mode_ = Mode::InHead;
      return eof(mode_);
    case Mode::InHead:
      pop();
      mode_ = Mode::AfterHead;
      return eof(mode_);
    case Mode::InHeadNoscript:
      pop();
      mode_ = Mode::InHead;
      return eof(mode_);
    case Mode::AfterHead:
      insert_html(T_body);
      mode_ = Mode::InBody;
      return eof(mode_);
    case Mode::InBody:
    case Mode::InTable:
    case Mode::InCaption:
    case Mode::InColumnGroup:
    case Mode::InTableBody:
    case Mode::InRow:
    case Mode::InCell:
      // With templates still open, end of file pops them one at a time through the InTemplate
      // rule.
      if (!template_modes_.empty()) return eof(Mode::InTemplate);
      return stop_parsing();
    case Mode::Text:
      pop();
      mode_ = original_mode_;
      return eof(mode_);
    case Mode::InTableText:
      flush_table_text();
      return eof(mode_);
    case Mode::InTemplate:
      // Each open template is popped along with everything above it, and the mode is reset until
      // no template remains.
      if (!on_stack(T_template_)) return stop_parsing();
      pop_until(T_template_);
      clear_formatting_to_marker();
      if (!template_modes_.empty()) template_modes_.pop_back();
      reset_insertion_mode();
      return eof(mode_);
    default:
      return stop_parsing();
  }
}

// When the nodes were made in pre-order and every one is in the tree (no
// node was moved by the adoption agency or foster parenting, none left
// detached), the builder's array is the store: fills in what the store adds
// to the links (subtree ends, element positions, template flags) and says
// true. Otherwise says false, having changed only what the fallback copy
// recomputes.
bool Builder::finish_in_place() {
  // A fragment always takes the copying path, which turns its html root into the result's document
  // node.
  if (context_) return false;
  const std::uint32_t n = static_cast<std::uint32_t>(nodes_.size());
  // Node i must be the pre-order successor of node i - 1. Its parent comes
  // before it, so its own fields can be completed on the way.
  nodes_[0].element_index = 0;
  nodes_[0].element_count = 0;
  nodes_[0].inert = false;
  std::uint32_t x = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    // The builder's state in the store fields gives way to their own values.
    Node& c = nodes_[i];
    // Only node 0 has no parent in a tree built this way. A detached node is read against node 0
    // here and then fails the successor check below.
    Node& p = nodes_[c.parent == kNone ? 0 : c.parent];
    c.inert = p.inert || p.is_template;
    // Clears the node's builder state (for a text node, its text room) before any child counts
    // onto it. Parents come before children, so each count starts from zero.
    c.element_count = 0;
    c.element_index = c.kind == NodeKind::Element ? ++p.element_count : 0;
    // The successor of x is its first child, or else the next sibling of the nearest ancestor that
    // has one, and every subtree left on the way ends at i. For example, with doc 0, html 1, head
    // 2, body 3: i 2 follows x 1 as its child, then head ends at 3 and its sibling 3 matches.
    std::uint32_t next = nodes_[x].first_child;
    if (next == kNone) {
      nodes_[x].end = i;
      std::uint32_t y = x;
      while (nodes_[y].next_sibling == kNone) {
        y = nodes_[y].parent;
        // Running out of ancestors means there is no successor although nodes remain, so some node
        // is outside the tree.
        if (y == kNone) return false;
        nodes_[y].end = i;
      }
      next = nodes_[y].next_sibling;
    }
    if (next != i) return false;
    x = i;
  }
  // The last node made must be a leaf, and none of its ancestors may have a later sibling. All of
  // them then end at n.
  if (nodes_[x].first_child != kNone) return false;
  for (std::uint32_t y = x; y != kNone; y = nodes_[y].parent) {
    if (y != x && nodes_[y].next_sibling != kNone) return false;
    nodes_[y].end = n;
  }
  return true;
}

// The doctype and quirks flag pass through in both cases. The node and attribute arrays are either
// adopted whole or rebuilt in pre-order.
void Builder::finish(BuildResult& out) {
  out.quirks = quirks_;
  out.doctype = std::move(doctype_);
  if (finish_in_place()) {
    out.nodes = std::move(nodes_);
    // Trims the reserve made from the input size in the constructor.
    out.nodes.shrink_to_fit();
    out.attrs = std::move(attrs_);
    out.attrs.shrink_to_fit();
    return;
  }
  // The root of the result: the document, or for a fragment the html root
  // whose children are the fragment.
  std::uint32_t root = 0;
  // For a fragment, the html root becomes node 0 of the result with kind Document, and its
  // children are the fragment's nodes.
  if (context_) root = nodes_[0].first_child;
  PodVector<Node>& nodes = out.nodes;
  PodVector<Attribute>& attrs = out.attrs;
  nodes.reserve(nodes_.size());
  attrs.reserve(attrs_.size());

  struct Frame {
    std::uint32_t b;    // builder node
    std::uint32_t idx;  // store index
    std::uint32_t next_child;
  };
  std::vector<Frame> stack;
  // Appends one store node. Attributes are copied into a fresh contiguous run in the new order,
  // the node is linked as its parent's last child, and element positions and inert flags are
  // worked out. end is provisional until the node's frame is popped.
  auto add = [&](std::uint32_t b, std::uint32_t parent) -> std::uint32_t {
    std::uint32_t idx = static_cast<std::uint32_t>(nodes.size());
    Node& n = nodes.emplace_back();
    const Node& x = nodes_[b];
    n.kind = b == root ? NodeKind::Document : x.kind;
    n.parent = parent;
    n.end = idx + 1;
    if (n.kind == NodeKind::Element) {
      n.ns = x.ns;
      n.name = x.name;
      n.is_template = x.is_template;
      n.attr_begin = static_cast<std::uint32_t>(attrs.size());
      n.attr_count = x.attr_count;
      for (std::uint32_t i = 0; i < x.attr_count; ++i) attrs.push_back(attrs_[x.attr_begin + i]);
    } else {
      n.data = x.data;
    }
    if (parent != kNoNode) {
      Node& p = nodes[parent];
      n.inert = p.inert || p.is_template;
      if (p.last_child == kNoNode) {
        p.first_child = idx;
      } else {
        nodes[p.last_child].next_sibling = idx;
        n.prev_sibling = p.last_child;
      }
      p.last_child = idx;
      if (n.kind == NodeKind::Element) n.element_index = ++p.element_count;
    }
    return idx;
  };
  // An explicit frame stack instead of recursion, so deep trees copy without deep calls.
  stack.push_back({root, add(root, kNoNode), nodes_[root].first_child});
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All of a node's children are done, so its subtree ends at the current size.
    if (f.next_child == kNone) {
      nodes[f.idx].end = static_cast<std::uint32_t>(nodes.size());
      stack.pop_back();
      continue;
    }
    std::uint32_t child = f.next_child;
    f.next_child = nodes_[child].next_sibling;
    std::uint32_t parent = f.idx;
    std::uint32_t ci = add(child, parent);
    if (nodes_[child].first_child != kNone) stack.push_back({child, ci, nodes_[child].first_child});
  }
}

}  // namespace

// Parses input as a document, or as a fragment when context is non-null. Every name, value and
// text in the result points into arena, which must outlive the result.
BuildResult build_tree(std::string_view input, HtmlTree::Arena& arena, const FragmentContext* context) {
  Builder b(input, arena, context);
  return b.run();
}

}  // namespace tarnwick::html
