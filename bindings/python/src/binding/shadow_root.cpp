// The Python class ShadowRoot: a shadow root (open, closed or the browser's
// own) taken from its host element or from a frame; lookups in it, its HTML,
// its host and a static snapshot of its content.
//
// Every call talks to the browser, so each runs without the interpreter lock
// on owned copies of its arguments. The class has no constructor: roots come
// from Element.shadow_root and Frame.shadow_root.
#include <string>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "element/element.h"
#include "session/html/document.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick::binding {

namespace {

Result<std::string> html(ShadowRoot& root) {
  return without_gil([&] { return root.html(); });
}

Result<Element> host(ShadowRoot& root) {
  return without_gil([&] { return root.host(); });
}

Result<Element> find(ShadowRoot& root, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return root.find(locator); });
}

Result<std::vector<Element>> find_all(ShadowRoot& root, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return root.find_all(locator); });
}

// The whole root as a static document: the wrapper element, so content that
// follows a leading <style> is found too, and an empty root gives one.
Result<DocumentElement> snapshot(ShadowRoot& root) {
  return without_gil([&] { return root.snapshot_root(); });
}

}  // namespace

void add_shadow_root_class(PyObject* module) {
  Class<ShadowRoot>("ShadowRoot")
      .method<"html($self)", html>()
      .method<"host($self)", host>()
      .method<"find($self, locator)", find>()
      .method<"find_all($self, locator)", find_all>()
      .method<"snapshot($self)", snapshot>()
      .add_to(module);
}

}  // namespace tarnwick::binding
