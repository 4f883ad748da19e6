#include "session/html/xpath.h"

#include <libxml/HTMLtree.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/threads.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <libxml/valid.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <pthread.h>

#include <new>

#include "settings/settings.h"
#include "settings/text.h"
#include "support/stack.h"

namespace tarnwick::html {

namespace {

constexpr const char kHtmlNamespace[] = "http://www.w3.org/1999/xhtml";
constexpr const char kSvgNamespace[] = "http://www.w3.org/2000/svg";
constexpr const char kMathMlNamespace[] = "http://www.w3.org/1998/Math/MathML";
constexpr const char kXLinkNamespace[] = "http://www.w3.org/1999/xlink";
constexpr const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// ---- libxml2 running short of memory ----
//
// libxml2 2.9 does not survive every allocation that fails inside an XPath
// compilation or evaluation: some of its ways out read through the null
// pointer they were given. Its allocations go through the hooks below, which
// act only when an allocation fails on a thread doing our XPath work (a
// Watch is up): they note the shortage, make the evaluation stop at its next
// step (its operation limit), and hand out one of a few blocks the thread set
// aside before the work, so that the small allocations on libxml2's way out
// succeed. The call then fails as "io". The blocks set aside are ordinary
// malloc blocks: libxml2 frees them as any other.

class SetAside {
 public:
  SetAside() = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside() {
    for (void* b : small_) std::free(b);
    for (void* b : large_) std::free(b);
  }

  // Makes up the blocks handed out since the last call; false when memory
  // is short already.
  bool fill() {
    for (void*& b : small_)
      if (b == nullptr && (b = std::malloc(kSmall)) == nullptr) return false;
    for (void*& b : large_)
      if (b == nullptr && (b = std::malloc(kLarge)) == nullptr) return false;
    return true;
  }

  // A block of at least `n` bytes, or null.
  void* take(std::size_t n) {
    if (n <= kSmall)
      for (void*& b : small_)
        if (b != nullptr) return std::exchange(b, nullptr);
    if (n <= kLarge)
      for (void*& b : large_)
        if (b != nullptr) return std::exchange(b, nullptr);
    return nullptr;
  }

 private:
  // libxml2's way out of a failed step allocates error records and a few
  // objects, each well under a few hundred bytes; node sets and text grow
  // by doubling, and only their first steps fit in the large blocks.
  static constexpr std::size_t kSmall = 512;
  static constexpr std::size_t kLarge = 8192;
  void* small_[32] = {};
  void* large_[4] = {};
};

struct Watch;

// What a thread keeps for its XPath work. Found through a pthread key: the
// hooks run on every thread that uses libxml2, and reading a key allocates
// nothing, where a first use of a thread-local variable would.
struct XmlThread {
  SetAside aside;
  Watch* watch = nullptr;
};

pthread_key_t g_xml_thread_key;
const bool g_have_xml_thread_key =
    pthread_key_create(&g_xml_thread_key, [](void* t) { delete static_cast<XmlThread*>(t); }) == 0;

// This thread's, made on first use; null when it cannot be made.
XmlThread* xml_thread() {
  if (!g_have_xml_thread_key) return nullptr;
  auto* t = static_cast<XmlThread*>(pthread_getspecific(g_xml_thread_key));
  if (t != nullptr) return t;
  t = new (std::nothrow) XmlThread;
  if (t != nullptr && pthread_setspecific(g_xml_thread_key, t) != 0) {
    delete t;
    t = nullptr;
  }
  return t;
}

// This thread's, with its blocks set aside; null when memory is short already.
XmlThread* ready_xml_thread() {
  XmlThread* t = xml_thread();
  return t != nullptr && t->aside.fill() ? t : nullptr;
}

// Up while this thread works with libxml2 for a call; the call fails as
// "io" when memory ran short meanwhile, whatever libxml2 made of it.
struct Watch {
  explicit Watch(XmlThread* thread) : thread(thread), outer(thread ? thread->watch : nullptr) {
    if (thread) thread->watch = this;
  }
  ~Watch() {
    if (thread) thread->watch = outer;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  XmlThread* const thread;
  Watch* const outer;
  xmlXPathContextPtr ctx = nullptr;  // the evaluation to stop, once there is one
  bool short_of_memory = false;
};

// An allocation failed: on a watched thread, notes it and hands out a block
// set aside; elsewhere libxml2 sees the failure as it would without us.
void* ran_short(std::size_t n) {
  if (!g_have_xml_thread_key) return nullptr;
  auto* t = static_cast<XmlThread*>(pthread_getspecific(g_xml_thread_key));
  if (t == nullptr || t->watch == nullptr) return nullptr;
  Watch& w = *t->watch;
  w.short_of_memory = true;
  // Past the limit already: the evaluation stops at its next step.
  if (w.ctx != nullptr) w.ctx->opCount = w.ctx->opLimit = 1;
  return t->aside.take(n);
}

void* xml_malloc(std::size_t n) {
  void* p = std::malloc(n);
  return p != nullptr ? p : ran_short(n);
}

void* xml_realloc(void* old, std::size_t n) {
  void* p = std::realloc(old, n);
  if (p != nullptr || n == 0) return p;
  p = ran_short(n);
  if (p != nullptr && old != nullptr) {
    std::memcpy(p, old, std::min(n, malloc_usable_size(old)));
    std::free(old);
  }
  return p;
}

char* xml_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  void* p = xml_malloc(n);
  if (p != nullptr) std::memcpy(p, s, n);
  return static_cast<char*>(p);
}

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only over the C library's own functions: blocks another user of this
    // libxml2 made with hooks of its own must go back through those.
    xmlFreeFunc free_fn = nullptr;
    xmlMallocFunc malloc_fn = nullptr, atomic_fn = nullptr;
    xmlReallocFunc realloc_fn = nullptr;
    xmlStrdupFunc strdup_fn = nullptr;
    xmlGcMemGet(&free_fn, &malloc_fn, &atomic_fn, &realloc_fn, &strdup_fn);
    if (free_fn == &::free && malloc_fn == &::malloc && atomic_fn == &::malloc && realloc_fn == &::realloc)
      xmlGcMemSetup(::free, xml_malloc, xml_malloc, xml_realloc, xml_strdup);
    xmlInitParser();
  });
}

const xmlChar* xc(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }

void append_child(xmlNode* parent, xmlNode* child) {
  child->parent = parent;
  if (parent->children == nullptr) {
    parent->children = child;
  } else {
    parent->last->next = child;
    child->prev = parent->last;
  }
  parent->last = child;
}

std::uint32_t store_index(const xmlNode* n) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(n->_private) - 1);
}

std::string xml_text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Node items count as inside the fragment when they or an element ancestor
// carry the wrapper attribute.
bool inside_fragment(const xmlNode* n) {
  if (n->type == XML_ATTRIBUTE_NODE) n = n->parent;
  for (; n != nullptr; n = n->parent)
    if (n->type == XML_ELEMENT_NODE && xmlHasProp(n, xc(kFragmentRootAttribute)) != nullptr) return true;
  return false;
}

void ignore_error(void*, xmlErrorPtr) {}
void ignore_generic(void*, const char*, ...) {}

// Some evaluation failures are reported only through the thread's generic
// error handler, which prints to standard error by default. Silence it for
// the call and give the thread's previous handler back afterwards, so other
// users of libxml2 in the process keep theirs.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : func_(xmlGenericError), ctx_(xmlGenericErrorContext) { xmlSetGenericErrorFunc(nullptr, ignore_generic); }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(ctx_, func_); }
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  xmlGenericErrorFunc func_;
  void* ctx_;
};

// libxml2 records XPath errors as codes only (its texts are printed, never
// stored), so the texts are kept here in the order of the codes.
constexpr std::string_view kXPathErrors[] = {
    "ok",
    "number encoding",
    "unfinished literal",
    "start of literal",
    "expected $ for variable reference",
    "undefined variable",
    "invalid predicate",
    "invalid expression",
    "missing closing curly brace",
    "unregistered function",
    "invalid operand",
    "invalid type",
    "invalid number of arguments",
    "invalid context size",
    "invalid context position",
    "memory allocation error",
    "syntax error",
    "resource error",
    "sub resource error",
    "undefined namespace prefix",
    "encoding error",
    "char out of XML range",
    "invalid or incomplete context",
    "stack usage error",
    "forbidden variable",
    "operation limit exceeded",
    "recursion limit exceeded",
};

std::string error_text(xmlXPathContextPtr ctx, bool with_offset) {
  const xmlError& e = ctx->lastError;
  int code = e.code - XML_XPATH_EXPRESSION_OK;
  if (e.domain != XML_FROM_XPATH || code <= 0 || code >= static_cast<int>(std::size(kXPathErrors)))
    return "evaluation failed";
  std::string out(kXPathErrors[code]);
  if (with_offset && e.str1 != nullptr) out += " at offset " + std::to_string(e.int1);
  return out;
}

struct ContextGuard {
  xmlXPathContextPtr ctx = nullptr;
  xmlXPathCompExprPtr comp = nullptr;
  xmlXPathObjectPtr obj = nullptr;
  Watch* watch = nullptr;  // told when the context goes
  ~ContextGuard() {
    if (watch) watch->ctx = nullptr;
    if (obj) xmlXPathFreeObject(obj);
    if (comp) xmlXPathFreeCompExpr(comp);
    if (ctx) {
      xmlResetError(&ctx->lastError);
      xmlXPathFreeContext(ctx);
    }
  }
};

// Names in an HTML document, as browsers match them: an unprefixed element
// name test reaches HTML elements only and ignores ASCII case; an unprefixed
// attribute name test ignores ASCII case on HTML elements and keeps it on SVG
// and MathML ones. The mirror keeps HTML names in lower case (as the parser
// gives them) and a namespace on foreign elements only, so lower-casing
// element name tests does the first; an attribute name test with capitals
// becomes `*` filtered by kAttributeNamed, which knows its element.
constexpr const char kAttributeNamed[] = "tarnwick-attribute-named";
constexpr const char kUnboundPrefix[] = "tarnwick-unbound";

bool xpath_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool xpath_name_char(unsigned char c) { return xpath_name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool has_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Rewrites the name tests of `q`, telling them apart from operator names,
// function names, node types and axis names by XPath 1.0's lexical rules.
std::string html_name_tests(std::string_view q) {
  std::string out;
  out.reserve(q.size() + 16);
  const std::size_t n = q.size();
  // Whether a name here is a name test rather than an operator name: at the
  // start, or after @, ::, (, [, ',' or an operator.
  bool name_test_here = true;
  enum class Axis { Child, Attribute, Namespace } axis = Axis::Child, named_axis = Axis::Child;
  auto skip_ws = [&](std::size_t j) {
    while (j < n && (q[j] == ' ' || q[j] == '\t' || q[j] == '\n' || q[j] == '\r')) ++j;
    return j;
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = q[i];
    const char next = i + 1 < n ? q[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out += c;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t close = q.find(c, i + 1);
      close = close == std::string_view::npos ? n : close + 1;
      out.append(q.substr(i, close - i));
      i = close;
      name_test_here = false;
      axis = Axis::Child;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(next)))) {
      std::size_t j = i;
      while (j < n && (std::isdigit(static_cast<unsigned char>(q[j])) || q[j] == '.')) ++j;
      out.append(q.substr(i, j - i));
      i = j;
      name_test_here = false;
      axis = Axis::Child;
      continue;
    }
    if (xpath_name_start(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < n && xpath_name_char(static_cast<unsigned char>(q[j]))) ++j;
      std::string_view name = q.substr(i, j - i);
      bool prefixed = false;
      if (j + 1 < n && q[j] == ':' && q[j + 1] != ':') {
        // A prefixed name (or prefix:*): kept as written.
        prefixed = true;
        ++j;
        if (j < n && q[j] == '*') {
          ++j;
        } else {
          while (j < n && xpath_name_char(static_cast<unsigned char>(q[j]))) ++j;
        }
      }
      std::string_view whole = q.substr(i, j - i);
      const std::size_t after = skip_ws(j);
      const bool call = after < n && q[after] == '(';
      const bool axis_name = !prefixed && after + 1 < n && q[after] == ':' && q[after + 1] == ':';
      if (!name_test_here) {
        out.append(whole);  // an operator name: and, or, mod, div
        name_test_here = true;
        axis = Axis::Child;
      } else if (call) {
        out.append(whole);  // a function name or a node type
        name_test_here = false;
        axis = Axis::Child;
      } else if (axis_name) {
        out.append(whole);
        named_axis = name == "attribute" ? Axis::Attribute : name == "namespace" ? Axis::Namespace : Axis::Child;
      } else {
        if (prefixed && name == "xml") {
          // No prefix is bound, not even the one libxml2 binds itself.
          out += kUnboundPrefix;
          out.append(whole.substr(name.size()));
        } else if (prefixed || axis == Axis::Namespace) {
          out.append(whole);
        } else if (axis == Axis::Attribute) {
          if (has_upper(name)) {
            out += "*[";
            out += kAttributeNamed;
            out += "('";
            out.append(name);
            out += "')]";
          } else {
            out.append(name);
          }
        } else {
          out += text::ascii_lower(name);
        }
        name_test_here = false;
        axis = Axis::Child;
      }
      i = j;
      continue;
    }
    if (c == ':' && next == ':') {
      out += "::";
      i += 2;
      axis = named_axis;
      named_axis = Axis::Child;
      name_test_here = true;
      continue;
    }
    if (c == '@') {
      out += c;
      ++i;
      axis = Axis::Attribute;
      name_test_here = true;
      continue;
    }
    if (c == '$') {
      // A variable reference: its name is no test.
      std::size_t j = i + 1;
      while (j < n && (xpath_name_char(static_cast<unsigned char>(q[j])) || q[j] == ':')) ++j;
      out.append(q.substr(i, j - i));
      i = j;
      name_test_here = false;
      axis = Axis::Child;
      continue;
    }
    if (c == '*') {
      out += c;
      ++i;
      // A name test where a name test may stand; otherwise multiplication.
      name_test_here = !name_test_here;
      axis = Axis::Child;
      continue;
    }
    out += c;
    ++i;
    if (c == ')' || c == ']' || c == '.') {
      if (c == '.' && next == '.') {
        out += '.';
        ++i;
      }
      name_test_here = false;
    } else {
      name_test_here = true;  // ( [ , / // | + - = != < <= > >= and anything unknown
      if ((c == '/' || c == '!' || c == '<' || c == '>') && i < n && (q[i] == '/' || q[i] == '=')) out += q[i++];
    }
    axis = Axis::Child;
  }
  return out;
}

void attribute_named(xmlXPathParserContextPtr ctxt, int nargs) {
  CHECK_ARITY(1);
  xmlChar* name = xmlXPathPopString(ctxt);
  const xmlNode* node = ctxt->context->node;
  bool hit = false;
  if (name != nullptr && node != nullptr && node->type == XML_ATTRIBUTE_NODE && node->name != nullptr) {
    std::string_view want(reinterpret_cast<const char*>(name));
    std::string_view have(reinterpret_cast<const char*>(node->name));
    const bool html_owner = node->parent != nullptr && node->parent->ns == nullptr;
    hit = node->ns == nullptr && (html_owner ? text::ascii_iequals(have, want) : have == want);
  }
  xmlFree(name);
  valuePush(ctxt, xmlXPathNewBoolean(hit ? 1 : 0));
}

// namespace-uri(): HTML elements have no namespace in the mirror.
void namespace_uri(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs == 0) {
    valuePush(ctxt, xmlXPathNewNodeSet(ctxt->context->node));
    nargs = 1;
  }
  CHECK_ARITY(1);
  if (ctxt->value == nullptr || (ctxt->value->type != XPATH_NODESET && ctxt->value->type != XPATH_XSLT_TREE))
    XP_ERROR(XPATH_INVALID_TYPE);
  xmlXPathObjectPtr cur = valuePop(ctxt);
  const char* uri = "";
  if (cur->nodesetval != nullptr && cur->nodesetval->nodeNr > 0) {
    const xmlNode* node = cur->nodesetval->nodeTab[0];
    if (node->type == XML_ELEMENT_NODE) {
      uri = node->ns != nullptr ? reinterpret_cast<const char*>(node->ns->href) : kHtmlNamespace;
    } else if (node->type == XML_ATTRIBUTE_NODE && node->ns != nullptr) {
      uri = reinterpret_cast<const char*>(node->ns->href);
    }
  }
  valuePush(ctxt, xmlXPathNewCString(uri));
  xmlXPathFreeObject(cur);
}

xmlXPathFunction html_functions(void*, const xmlChar* name, const xmlChar* ns_uri) {
  if (ns_uri != nullptr || name == nullptr) return nullptr;
  const char* n = reinterpret_cast<const char*>(name);
  if (std::strcmp(n, "namespace-uri") == 0) return namespace_uri;
  if (std::strcmp(n, kAttributeNamed) == 0) return attribute_named;
  return nullptr;
}

}  // namespace

XmlMirror::~XmlMirror() {
  if (doc) {
    // The nodes belong to the arena, not to libxml2.
    doc->children = nullptr;
    doc->last = nullptr;
    xmlFreeDoc(doc);
  }
}

namespace {

class MirrorArena {
 public:
  explicit MirrorArena(std::vector<std::unique_ptr<char[]>>& blocks) : blocks_(blocks) {}

  template <class T>
  T* make() {
    constexpr std::size_t n = (sizeof(T) + 15) & ~std::size_t{15};
    if (left_ < n) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      cur_ = blocks_.back().get();
      left_ = kBlock;
    }
    T* p = reinterpret_cast<T*>(cur_);
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    cur_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<std::unique_ptr<char[]>>& blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

// libxml2 names its text and comment nodes with these (its own constants are
// not in the public headers); XPath tells nodes apart by type, not name.
const xmlChar kTextName[] = "text";
const xmlChar kCommentName[] = "comment";

xmlNode* text_like(MirrorArena& arena, xmlDocPtr doc, xmlElementType type, const xmlChar* name, std::string_view data) {
  xmlNode* x = arena.make<xmlNode>();
  x->type = type;
  x->name = name;
  x->doc = doc;
  // Text lives in the parse, NUL-terminated; libxml2 only reads it.
  x->content = const_cast<xmlChar*>(xc(data));
  return x;
}

}  // namespace

std::unique_ptr<XmlMirror> build_xml_mirror(const HtmlTree& tree) {
  init_libxml();
  auto m = std::make_unique<XmlMirror>();
  // A mirror libxml2 could not complete (an id left out of the table) would
  // answer wrongly: running short fails the build.
  XmlThread* thread = ready_xml_thread();
  if (thread == nullptr) throw std::bad_alloc();
  Watch watch(thread);
  QuietGenericErrors quiet;  // libxml2 would print its allocation failures
  xmlDocPtr doc = htmlNewDocNoDtD(nullptr, nullptr);
  if (doc == nullptr) throw std::bad_alloc();
  m->doc = doc;
  m->by_index.assign(tree.size(), nullptr);
  m->by_index[0] = reinterpret_cast<xmlNode*>(doc);
  MirrorArena arena(m->blocks);
  auto make_ns = [&](const char* href, const char* prefix) {
    xmlNs* ns = arena.make<xmlNs>();
    ns->type = XML_NAMESPACE_DECL;
    ns->href = reinterpret_cast<const xmlChar*>(href);
    ns->prefix = reinterpret_cast<const xmlChar*>(prefix);
    return ns;
  };
  xmlNs* svg = make_ns(kSvgNamespace, nullptr);
  xmlNs* mathml = make_ns(kMathMlNamespace, nullptr);
  xmlNs* xlink = make_ns(kXLinkNamespace, "xlink");
  xmlNs* xml = make_ns(kXmlNamespace, "xml");
  for (std::uint32_t i = 1; i < tree.size(); ++i) {
    const Node& n = tree.node(i);
    if (n.inert) {
      i = n.end - 1;  // the rest of a template's contents
      continue;
    }
    xmlNode* x = nullptr;
    switch (n.kind) {
      case NodeKind::Element: {
        x = arena.make<xmlNode>();
        x->type = XML_ELEMENT_NODE;
        x->name = xc(n.name);
        x->doc = doc;
        // HTML elements have no namespace here, so that unprefixed name
        // tests reach them (and only them: SVG and MathML elements carry
        // theirs). namespace-uri() gives HTML's back.
        if (n.ns != Namespace::Html) x->ns = n.ns == Namespace::Svg ? svg : mathml;
        xmlAttr* last = nullptr;
        for (const Attribute& a : tree.attributes(n)) {
          // On foreign elements these two are namespace declarations, which
          // the attribute axis does not show.
          if (n.ns != Namespace::Html && (a.name == "xmlns" || a.name == "xmlns:xlink")) continue;
          xmlAttr* attr = arena.make<xmlAttr>();
          attr->type = XML_ATTRIBUTE_NODE;
          attr->name = xc(a.name);
          // The parser puts xlink:* and xml:* attributes of foreign elements
          // in their namespaces: a local name and a prefix.
          if (n.ns != Namespace::Html) {
            if (a.name.starts_with("xlink:")) {
              attr->ns = xlink;
              attr->name = xc(a.name.substr(6));
            } else if (a.name.starts_with("xml:")) {
              attr->ns = xml;
              attr->name = xc(a.name.substr(4));
            }
          }
          attr->parent = x;
          attr->doc = doc;
          xmlNode* value = text_like(arena, doc, XML_TEXT_NODE, kTextName, a.value);
          value->parent = reinterpret_cast<xmlNode*>(attr);
          attr->children = attr->last = value;
          if (last == nullptr) {
            x->properties = attr;
          } else {
            last->next = attr;
            attr->prev = last;
          }
          last = attr;
          // id() finds elements through the document's id table; the first
          // element with an id keeps it, as in the DOM.
          if (a.name == "id") xmlAddID(nullptr, doc, xc(a.value), attr);
        }
        m->by_index[i] = x;
        break;
      }
      case NodeKind::Text:
        x = text_like(arena, doc, XML_TEXT_NODE, kTextName, n.data);
        break;
      case NodeKind::Comment:
        x = text_like(arena, doc, XML_COMMENT_NODE, kCommentName, n.data);
        break;
      case NodeKind::Document:
        continue;
    }
    x->_private = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i) + 1);
    append_child(m->by_index[n.parent], x);
    // Template contents are not children in the document tree.
    if (n.is_template) i = n.end - 1;
  }
  // Numbers the elements so sorting results into document order is cheap;
  // afterwards the tree is only read.
  xmlXPathOrderDocElems(doc);
  if (watch.short_of_memory) throw std::bad_alloc();
  return m;
}

namespace {

// libxml2's compiler and evaluator recurse up to their own depth limits: the
// deepest queries we found (chains of 5,000 terms, which the evaluator
// refuses one term later) take about 800 KB of stack. A thread with less than
// this need left, well above that, hands the query to a helper thread
// (support/stack.h); normal 8 MB stacks answer in place.
constexpr std::size_t kXPathStackNeed = std::size_t{2} << 20;

auto invalid_xpath(std::string_view shown) {
  return [shown](std::string_view detail) {
    return TarnwickError::unsupported_locator(settings::invalid_xpath_query_message(shown, detail));
  };
}

// Compiles `expression` (prepared) in `g`; false with the reason when it
// cannot parse (or, `watch` short of memory, could not be compiled).
bool compile_xpath(ContextGuard& g, Watch& watch, xmlDocPtr doc, std::string_view expression, std::string& reason) {
  g.ctx = xmlXPathNewContext(doc);
  if (g.ctx == nullptr) {
    watch.short_of_memory = true;  // its only failure
    return false;
  }
  watch.ctx = g.ctx;
  g.watch = &watch;
  g.ctx->error = ignore_error;  // errors are reported to the caller, not printed
  xmlXPathRegisterFuncLookup(g.ctx, html_functions, nullptr);
  std::string expr = html_name_tests(expression);
  g.comp = xmlXPathCtxtCompile(g.ctx, reinterpret_cast<const xmlChar*>(expr.c_str()));
  if (g.comp != nullptr) return true;
  // Offsets in the message are those of the query as written.
  std::string written(expression);
  if (written != expr) {
    xmlResetError(&g.ctx->lastError);
    if (xmlXPathCompExprPtr again = xmlXPathCtxtCompile(g.ctx, reinterpret_cast<const xmlChar*>(written.c_str())))
      xmlXPathFreeCompExpr(again);
  }
  reason = error_text(g.ctx, true);
  return false;
}

// The helper thread that would have answered could not start, or could not
// take what it needs: the system's failure, not the locator's.
TarnwickError no_helper_thread(std::string_view shown) {
  return TarnwickError::io(settings::xpath_thread_out_of_memory_message(shown));
}

// Memory ran short while libxml2 compiled or evaluated the query, or before
// it could start here: the system's failure too.
TarnwickError out_of_memory(std::string_view shown) {
  return TarnwickError::io(settings::xpath_out_of_memory_message(shown));
}

// What run_with_stack's refusal means: where the stack sufficed the work
// would have run here, and it was this thread that could not take its state.
// (This thread's storage, and so its stack bounds, are taken by then.)
TarnwickError not_run(std::string_view shown) {
  return stack_left() >= kXPathStackNeed ? out_of_memory(shown) : no_helper_thread(shown);
}

// libxml2 allocates its per-thread state on first use in a thread; when that
// fails, 2.9 reports the failure through the same state, recursing until the
// stack overflows, and later versions abort. The thread that runs the work
// takes it first, where a shortage is a plain failure.
#if LIBXML_VERSION >= 21200
bool take_xml_state() { return xmlCheckThreadLocalStorage() == 0; }
#else
// 2.9 keeps a thread's state under a pthread key of its own, and its main
// thread (the one that first initialised it) uses the library's static
// variables instead, so that one thread can make its keyed state safely:
// its failure report goes to the static error handler. The state it makes
// tells the key. On every other thread the state is made here, with an
// allocation of ours that may fail, set up as libxml2 sets up its own (which
// it frees with free() when the thread ends).
constexpr long kKeyUnknown = -1;
std::atomic<long> g_state_key{kKeyUnknown};

// Looks for the key that holds `state`, this thread's libxml2 state.
void learn_state_key(xmlGlobalStatePtr state) {
  if (state == nullptr || g_state_key.load(std::memory_order_acquire) != kKeyUnknown) return;
  for (pthread_key_t k = 0; k < PTHREAD_KEYS_MAX; ++k) {
    if (pthread_getspecific(k) == state) {
      g_state_key.store(static_cast<long>(k), std::memory_order_release);
      return;
    }
  }
}

// True on libxml2's main thread, where making its keyed state cannot
// recurse: made there, it tells the key.
bool on_xml_main_thread() {
  if (!xmlIsMainThread()) return false;
  if (g_state_key.load(std::memory_order_acquire) == kKeyUnknown) {
    QuietGenericErrors quiet;  // its report of a shortage would be printed
    learn_state_key(xmlGetGlobalState());
  }
  return true;
}

bool take_xml_state() {
  if (on_xml_main_thread()) return true;
  const long key = g_state_key.load(std::memory_order_acquire);
  if (key == kKeyUnknown) {
    // Another user of libxml2 was first, on a thread that has not asked us
    // since: libxml2 makes the state. A block of the state's size freed
    // just before is the one this thread's next such malloc gets back
    // (glibc keeps it in the thread's own cache): short of memory, that is
    // the likeliest to succeed.
    void* room = std::malloc(sizeof(xmlGlobalState));
    if (room == nullptr) return false;
    std::free(room);
    xmlGlobalStatePtr state = xmlGetGlobalState();
    learn_state_key(state);
    return state != nullptr;
  }
  const auto k = static_cast<pthread_key_t>(key);
  if (pthread_getspecific(k) != nullptr) return true;
  auto* state = static_cast<xmlGlobalStatePtr>(std::malloc(sizeof(xmlGlobalState)));
  if (state == nullptr) return false;
  std::memset(static_cast<void*>(state), 0, sizeof(xmlGlobalState));
  xmlInitializeGlobalState(state);
  if (pthread_setspecific(k, state) != 0) {
    std::free(state);
    return false;
  }
  return true;
}
#endif

bool take_xml_thread_state() { return take_xml_state() && ready_xml_thread() != nullptr; }

// Called on the thread that asks, which is libxml2's main thread when we
// were the first to use it: from then on no other thread has libxml2 make
// its state.
void learn_xml_state_key() {
#if LIBXML_VERSION < 21200
  (void)on_xml_main_thread();
#endif
}

Result<std::vector<XPathItem>> evaluate_watched(const XmlMirror& m, const XPathQuery& q, Watch& watch) {
  auto invalid = invalid_xpath(q.shown);
  QuietGenericErrors quiet;
  ContextGuard g;
  if (std::string reason; !compile_xpath(g, watch, m.doc, q.expression, reason)) return fail(invalid(reason));
  xmlNode* context = q.context < m.by_index.size() ? m.by_index[q.context] : nullptr;
  // Elements inside template contents are not in the XPath tree: nothing is
  // reachable from them.
  if (context == nullptr) return std::vector<XPathItem>{};
  g.ctx->node = context;
  // Some of libxml2's limits (the longest node-set it grows) are reported
  // with no context: the thread's last error is the only trace, and the
  // evaluation still returns what it had gathered. Such an answer would be
  // silently short, so it becomes an error naming the limit.
  xmlResetLastError();
  g.obj = xmlXPathCompiledEval(g.comp, g.ctx);
  auto limit = [&](std::string_view what) {
    return TarnwickError::unsupported_locator(settings::xpath_limit_message(q.shown, what));
  };
  if (const xmlError* e = xmlGetLastError(); e != nullptr && e->code != XML_ERR_OK) {
    std::string what = e->message ? std::string(e->message) : std::string("evaluation failed");
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    return fail(limit(what));
  }
  const int code = g.ctx->lastError.code;
  auto is = [code](xmlXPathError e) { return code == static_cast<int>(XML_XPATH_EXPRESSION_OK) + static_cast<int>(e); };
  // Allocations that failed: memory ran short even where no hook saw it.
  if (code == XML_ERR_NO_MEMORY || is(XPATH_MEMORY_ERROR)) return fail(out_of_memory(q.shown));
  const bool limited = is(XPATH_STACK_ERROR) || is(XPATH_OP_LIMIT_EXCEEDED) || is(XPATH_RECURSION_LIMIT_EXCEEDED);
  // A result that comes with a recorded error is not trusted either.
  if (limited || (g.obj != nullptr && code != XML_ERR_OK)) return fail(limit(error_text(g.ctx, false)));
  if (g.obj == nullptr) return fail(invalid(error_text(g.ctx, false)));

  std::vector<XPathItem> items;
  switch (g.obj->type) {
    case XPATH_NODESET:
    case XPATH_XSLT_TREE: {
      xmlNodeSetPtr set = g.obj->nodesetval;
      if (set == nullptr) break;
      items.reserve(static_cast<std::size_t>(set->nodeNr));
      for (int k = 0; k < set->nodeNr; ++k) {
        xmlNode* n = set->nodeTab[k];
        if (n->type == XML_NAMESPACE_DECL) continue;
        if (q.elements_only && n->type != XML_ELEMENT_NODE) continue;
        if (q.fragment && !inside_fragment(n)) continue;
        XPathItem item;
        switch (n->type) {
          case XML_ELEMENT_NODE:
            item.kind = XPathItem::Kind::Element;
            item.node = store_index(n);
            break;
          case XML_TEXT_NODE:
          case XML_CDATA_SECTION_NODE:
            item.kind = XPathItem::Kind::Text;
            item.text = xml_text(n->content);
            break;
          case XML_COMMENT_NODE:
            item.kind = XPathItem::Kind::Comment;
            item.text = xml_text(n->content);
            break;
          case XML_ATTRIBUTE_NODE: {
            item.kind = XPathItem::Kind::Attribute;
            item.name = xml_text(n->name);
            if (n->ns != nullptr && n->ns->prefix != nullptr) item.name = xml_text(n->ns->prefix) + ":" + item.name;
            xmlChar* v = xmlNodeGetContent(n);
            item.text = xml_text(v);
            xmlFree(v);
            break;
          }
          case XML_PI_NODE:
            item.kind = XPathItem::Kind::ProcessingInstruction;
            item.name = xml_text(n->name);
            item.text = xml_text(n->content);
            break;
          case XML_DOCUMENT_NODE:
          case XML_HTML_DOCUMENT_NODE:
            item.kind = XPathItem::Kind::Document;
            item.node = 0;
            break;
          default:
            continue;
        }
        items.push_back(std::move(item));
      }
      break;
    }
    case XPATH_BOOLEAN:
      if (!q.elements_only) {
        XPathItem item;
        item.kind = XPathItem::Kind::Boolean;
        item.boolean = g.obj->boolval != 0;
        items.push_back(std::move(item));
      }
      break;
    case XPATH_NUMBER:
      if (!q.elements_only) {
        XPathItem item;
        item.kind = XPathItem::Kind::Number;
        item.number = g.obj->floatval;
        items.push_back(std::move(item));
      }
      break;
    case XPATH_STRING:
      if (!q.elements_only) {
        XPathItem item;
        item.kind = XPathItem::Kind::String;
        item.text = xml_text(g.obj->stringval);
        items.push_back(std::move(item));
      }
      break;
    default:
      break;
  }
  return items;
}

}  // namespace

// Runs `work(watch)` with a stack deep enough for libxml2, on a thread that
// has taken its storage and set its blocks aside, under a Watch: memory that
// ran short anywhere on the way fails the call as "io".
template <class T, class F>
Result<T> run_watched(std::string_view shown, F&& work) {
  init_libxml();
  learn_xml_state_key();
  if (!take_thread_storage()) return fail(out_of_memory(shown));
  std::optional<Result<T>> out;
  const bool ran = run_with_stack(kXPathStackNeed, [&] {
    XmlThread* thread = ready_xml_thread();
    if (thread == nullptr) {
      out.emplace(fail(out_of_memory(shown)));
      return;
    }
    Watch watch(thread);
    out.emplace(work(watch));
    if (watch.short_of_memory) out.emplace(fail(out_of_memory(shown)));
  }, take_xml_thread_state);
  if (!ran) return fail(not_run(shown));
  return std::move(*out);
}

Result<std::vector<XPathItem>> evaluate_xpath(const HtmlTree& tree, const XPathQuery& q) {
  return run_watched<std::vector<XPathItem>>(q.shown, [&](Watch& watch) { return evaluate_watched(tree.xml(), q, watch); });
}

Result<void> check_xpath(std::string_view expression, std::string_view shown) {
  return run_watched<void>(shown, [&](Watch& watch) -> Result<void> {
    QuietGenericErrors quiet;
    ContextGuard g;
    std::string reason;
    if (!compile_xpath(g, watch, nullptr, expression, reason)) return fail(invalid_xpath(shown)(reason));
    return {};
  });
}

}  // namespace tarnwick::html
