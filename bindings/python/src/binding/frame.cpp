// The Python class Frame: an iframe's document, entered with Page.frame.
//
// Its lookups run a script in the frame's own context and pick the stamped
// nodes up through the page; the URL is read from the tab's frame tree. All
// of them talk to the browser, so each runs without the interpreter lock on
// owned copies of its arguments. The id is a plain read of the held value.
#include <optional>
#include <string>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "element/element.h"
#include "frame/frame.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick::binding {

namespace {

std::string frame_id(Frame& frame) { return frame.id; }

Result<std::optional<std::string>> url(Frame& frame) {
  return without_gil([&] { return frame.url(); });
}

// A frame without a title element reads as "", as Page.title does.
Result<std::string> title(Frame& frame) {
  Result<std::optional<std::string>> read = without_gil([&] { return frame.title(); });
  if (!read) return fail(std::move(read.error()));
  return std::move(*read).value_or(std::string());
}

Result<Element> find(Frame& frame, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return frame.find(locator); });
}

Result<std::vector<Element>> find_all(Frame& frame, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return frame.find_all(locator); });
}

// The shadow root of the frame's owner element; an iframe hosts none, so
// this gives None there.
Result<std::optional<ShadowRoot>> shadow_root(Frame& frame) {
  return without_gil([&] { return frame.shadow_root(); });
}

}  // namespace

void add_frame_class(PyObject* module) {
  Class<Frame>("Frame")
      .property<"id", frame_id>()
      .method<"url($self)", url>()
      .method<"title($self)", title>()
      .method<"find($self, locator)", find>()
      .method<"find_all($self, locator)", find_all>()
      .method<"shadow_root($self)", shadow_root>()
      .add_to(module);
}

}  // namespace tarnwick::binding
