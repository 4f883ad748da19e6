// Static HTML documents: a piece of HTML with the URL it came from, queried
// with the library's locators (CSS and XPath) without a browser.
//
// Documents and elements are small immutable values that share one HTML text.
// The text is parsed at most once: every document and element of the same
// shared text uses one parse, built on first use (once, even when several
// threads ask together) and kept while any of them lives. Results are those
// of a fresh parse of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "element_list/elements_one_config.h"
#include "error/error.h"
#include "session/html/tree.h"

namespace tarnwick {

using SharedHtml = std::shared_ptr<const std::string>;
using SharedText = std::shared_ptr<const std::string>;

class DocumentElement;
struct SessionXPathResult;

class Document {
 public:
  // A null `html` is the empty text.
  explicit Document(SharedHtml html, std::optional<std::string> base_url = std::nullopt);
  explicit Document(std::string html, std::optional<std::string> base_url = std::nullopt);

  const std::optional<std::string>& base_url() const { return base_url_; }
  const SharedHtml& html() const { return html_; }

  // First match in document order; ElementNotFound naming the trimmed
  // locator when nothing matches. Locator errors come back unchanged.
  Result<DocumentElement> find(std::string_view locator) const;
  // All matches in document order, possibly none.
  Result<std::vector<DocumentElement>> find_all(std::string_view locator) const;
  // Every item an XPath expression yields over the whole document.
  Result<std::vector<SessionXPathResult>> xpath(std::string_view query) const;

 private:
  std::optional<std::string> base_url_;
  SharedHtml html_;
  html::SlotPtr slot_;
};

class DocumentElement {
 public:
  // The element whose node identifier is `node_id` in the parse of `html`
  // (pre-order, the document node is 1). An identifier that names no element
  // makes every operation fail with "snapshot node no longer exists".
  DocumentElement(SharedHtml html, std::size_t node_id, SharedText base_url = nullptr,
                  ElementsOneConfigHandle config = nullptr);

  // The shared HTML text the element belongs to.
  const SharedHtml& source() const { return slot_->html(); }
  std::size_t node_id() const { return node_id_; }
  const SharedText& base_url() const { return base_url_; }
  const ElementsOneConfigHandle& config() const { return config_; }

  // Finds below this element (never the element itself for CSS; XPath is
  // evaluated with this element as the context, "/..." read as "./...").
  Result<DocumentElement> find(std::string_view locator) const;
  Result<std::vector<DocumentElement>> find_all(std::string_view locator) const;
  // Every item an XPath expression yields with this element as the context.
  Result<std::vector<SessionXPathResult>> xpath(std::string_view query) const;

  // Descendant text trimmed; none when empty.
  Result<std::optional<std::string>> text() const;
  // Descendant text as is; none when empty.
  Result<std::optional<std::string>> raw_text() const;
  // Outer and inner HTML as the HTML serialisation algorithm writes them.
  Result<std::string> html() const;
  Result<std::string> inner_html() const;
  // The attribute `name`, with the pseudo names "src" and "href" (resolved
  // against the base URL), "text", "html"/"outerHTML", "innerText" and
  // "innerHTML". Other names: the exact name, else its ASCII lower case.
  Result<std::optional<std::string>> attr(std::string_view name) const;
  // A CSS selector path from the topmost element (below a fragment wrapper)
  // down to this element, such as html:nth-child(1)>body:nth-child(2)>a#x.
  // A step uses the element's id (escaped) when no other element shares it,
  // else its position, so the path selects this element first in its
  // document (for a fragment: among the fragment's own nodes).
  Result<std::string> css_path() const;
  // The element's local name ("div", "linearGradient").
  Result<std::string> tag_name() const;

 private:
  friend struct DocumentAccess;
  DocumentElement(html::SlotPtr slot, std::uint32_t index, SharedText base_url, ElementsOneConfigHandle config);
  // The parse and this element's index in it, or "snapshot node no longer exists".
  Result<std::pair<const html::HtmlTree*, std::uint32_t>> resolve() const;

  html::SlotPtr slot_;
  std::size_t node_id_;
  SharedText base_url_;
  ElementsOneConfigHandle config_;
};

// One XPath result item. The variant's index is the result's tag.
struct XPathDocumentNode {
  bool operator==(const XPathDocumentNode&) const = default;
};
struct XPathText {
  std::string text;
  bool operator==(const XPathText&) const = default;
};
struct XPathComment {
  std::string text;
  bool operator==(const XPathComment&) const = default;
};
struct XPathAttribute {
  std::string name;
  std::string value;
  bool operator==(const XPathAttribute&) const = default;
};
struct XPathProcessingInstruction {
  std::string target;
  std::string content;
  bool operator==(const XPathProcessingInstruction&) const = default;
};
struct XPathDoctype {
  std::string name;
  std::optional<std::string> public_id;
  std::optional<std::string> system_id;
  bool operator==(const XPathDoctype&) const = default;
};
struct XPathString {
  std::string text;
  bool operator==(const XPathString&) const = default;
};
struct XPathQName {
  std::string namespace_uri;
  std::string local_name;
  std::optional<std::string> prefix;
  bool operator==(const XPathQName&) const = default;
};
struct XPathFunction {
  std::string text;
  bool operator==(const XPathFunction&) const = default;
};

struct SessionXPathResult {
  enum class Tag : std::uint8_t {
    Document = 0,
    Element = 1,
    Text = 2,
    Comment = 3,
    Attribute = 4,
    ProcessingInstruction = 5,
    Doctype = 6,
    Boolean = 7,
    Integer = 8,
    Number = 9,
    String = 10,
    QName = 11,
    Function = 12,
  };
  // XPath 1.0 numbers are doubles, so results are Number, never Integer;
  // Doctype, QName and Function never occur with XPath 1.0.
  std::variant<XPathDocumentNode, DocumentElement, XPathText, XPathComment, XPathAttribute,
               XPathProcessingInstruction, XPathDoctype, bool, std::int64_t, double, XPathString, XPathQName,
               XPathFunction>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  const DocumentElement* element() const { return std::get_if<DocumentElement>(&value); }
};

namespace session::snapshot {

// The wrapper document that fragment snapshots parse their HTML inside:
// "<!doctype html><html><body><div data-tarnwick-fragment-root=\"1\">",
// the fragment unchanged, "</div></body></html>".
SharedHtml wrap_fragment_html(std::string_view fragment);

// The first element of the fragment (the wrapper's first element child,
// descending through nested wrappers), as an element of the wrapper document.
// ElementNotFound "snapshot fragment root not found" when the fragment has no
// element.
Result<DocumentElement> snapshot_fragment_root_arc(const SharedHtml& fragment, const SharedText& base_url);
Result<DocumentElement> snapshot_fragment_root_with_base_url(std::string_view fragment,
                                                             std::optional<std::string> base_url);
// The wrapper itself, holding the whole fragment (text and leading <style>
// included); an empty fragment gives an empty wrapper, not an error.
Result<DocumentElement> snapshot_fragment_wrapper_with_base_url(std::string_view fragment,
                                                                std::optional<std::string> base_url);

// Every XPath item of `query` evaluated inside the fragment ("/..." read as
// "./..." from the wrapper); node items outside the fragment are dropped.
Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_arc(const SharedHtml& fragment,
                                                                          std::string_view query,
                                                                          const SharedText& base_url);
Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_with_base_url(
    std::string_view fragment, std::string_view query, std::optional<std::string> base_url);

// Document-level and scoped finds with an explicit base URL and
// configuration handle, for callers that hold the shared text.
Result<DocumentElement> snapshot_find_arc(const SharedHtml& html, std::string_view locator,
                                          const SharedText& base_url, const ElementsOneConfigHandle& config);
Result<std::vector<DocumentElement>> snapshot_find_all_arc(const SharedHtml& html, std::string_view locator,
                                                           const SharedText& base_url,
                                                           const ElementsOneConfigHandle& config);
Result<DocumentElement> find_in_scope(const SharedHtml& html, std::size_t scope_node_id, std::string_view locator,
                                      const SharedText& base_url, const ElementsOneConfigHandle& config);
Result<std::vector<DocumentElement>> find_all_in_scope(const SharedHtml& html, std::size_t scope_node_id,
                                                       std::string_view locator, const SharedText& base_url,
                                                       const ElementsOneConfigHandle& config);

// Checks that a CSS selector compiles; ElementNotFound
// "invalid css selector `{}`: {}" otherwise.
Status parse_selector_query(std::string_view selector);

// `src` values: empty stays empty; without a base URL, or when the base or
// the value cannot be resolved, the value as is; else the value resolved
// against the base by URL rules.
std::string resolve_src_attr(std::string_view value, std::optional<std::string_view> base_url);
// As resolve_src_attr, but javascript: and mailto: values stay as they are.
std::string resolve_href_attr(std::string_view value, std::optional<std::string_view> base_url);
// The same against a base parsed already (null: none).
std::string resolve_src_attr(std::string_view value, const url::Url* base);
std::string resolve_href_attr(std::string_view value, const url::Url* base);
// A document's base URL: its first <base href> read against the document's
// URL, else (no such element, or an href that does not parse) that URL.
std::string document_base_url(std::string_view document_url, std::optional<std::string_view> base_href);

}  // namespace session::snapshot
}  // namespace tarnwick
