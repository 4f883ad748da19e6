// The Page methods beside the class's core: tabs and windows, scrolling,
// zoom, cookies, Web Storage and the clipboard. Each waits on the browser,
// so each runs without the interpreter lock once its arguments are owned.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/define.h"
#include "page/page.h"

namespace tarnwick::binding {

namespace {

// Borrows an optional owned string as an optional view, so a Python None reaches the core as an
// absent value and not as an empty string. The view points into `s`, so it lives only as long as
// the caller's local copy. Each caller keeps that copy until the call made without the lock
// returns.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---- tabs and windows ----

Result<std::size_t> tabs_count(Page& page) {
  // There are no arguments to copy, so the lock is dropped at once and the lambda captures only
  // the page.
  return without_gil([&] { return page.tabs_count(); });
}

Result<std::vector<std::string>> tab_ids(Page& page) {
  return without_gil([&] { return page.tab_ids(); });
}

Status activate(Page& page) {
  return without_gil([&] { return page.activate(); });
}

Result<std::int64_t> window_id(Page& page) {
  return without_gil([&] { return page.window_id(); });
}

// ---- scrolling and zoom ----

Status scroll_to_top(Page& page) {
  return without_gil([&] { return page.scroll_to_top(); });
}

Status scroll_to_bottom(Page& page) {
  return without_gil([&] { return page.scroll_to_bottom(); });
}

Status scroll_to_location(Page& page, const Args& a) {
  // Both coordinates are read into plain doubles while the lock is still held; the lambda only
  // reads these locals.
  double x = a.get<double>("x");
  double y = a.get<double>("y");
  return without_gil([&] { return page.scroll_to_location(x, y); });
}

// One wrapper serves every scroll direction. The template argument is a pointer to a const Page
// member that takes the pixel count, fixed at compile time, so scroll_by<&Page::scroll_down>
// becomes its own function that calls page.scroll_down(pixels).
template <Status (Page::*scroll)(double) const>
Status scroll_by(Page& page, const Args& a) {
  double pixels = a.get<double>("pixels");
  return without_gil([&] { return (page.*scroll)(pixels); });
}

Result<double> zoom_factor(Page& page) {
  return without_gil([&] { return page.zoom_factor(); });
}

Status set_zoom_factor(Page& page, const Args& a) {
  double factor = a.get<double>("factor");
  return without_gil([&] { return page.set_zoom_factor(factor); });
}

Status reset_zoom_factor(Page& page) {
  return without_gil([&] { return page.reset_zoom_factor(); });
}

// ---- cookies ----

Result<std::optional<std::string>> cookie_header(Page& page) {
  return without_gil([&] { return page.cookie_header(); });
}

Status set_cookie(Page& page, const Args& a) {
  auto name = a.get<std::string>("name");
  auto value = a.get<std::string>("value");
  auto url = a.get<std::optional<std::string>>("url");
  auto domain = a.get<std::optional<std::string>>("domain");
  auto path = a.get<std::optional<std::string>>("path");
  // url, domain and path are views into the three locals above, which outlive the call made
  // without the lock. Each None is passed as absent, so the core can tell an omitted field from an
  // empty one.
  return without_gil([&] { return page.set_cookie(name, value, view(url), view(domain), view(path)); });
}

Status remove_cookie(Page& page, const Args& a) {
  auto name = a.get<std::string>("name");
  auto url = a.get<std::optional<std::string>>("url");
  auto domain = a.get<std::optional<std::string>>("domain");
  auto path = a.get<std::optional<std::string>>("path");
  // This narrows its arguments the same way as set_cookie, but without a value.
  return without_gil([&] { return page.remove_cookie(name, view(url), view(domain), view(path)); });
}

Status clear_cookies(Page& page) {
  return without_gil([&] { return page.clear_cookies(); });
}

// ---- Web Storage and the clipboard ----

// `value` is required; None removes the item.
template <Status (Page::*store)(std::string_view, std::optional<std::string_view>) const>
Status set_storage(Page& page, const Args& a) {
  // This uses the same scheme as scroll_by: the member pointer picks session or local storage, and
  // both share this body.
  auto item = a.get<std::string>("item");
  auto value = a.get<std::optional<std::string>>("value");
  return without_gil([&] { return (page.*store)(item, view(value)); });
}

Result<std::string> clipboard_read_text(Page& page) {
  return without_gil([&] { return page.clipboard_read_text(); });
}

Status clipboard_write_text(Page& page, const Args& a) {
  // The text is copied into an owned string before the lock is dropped; the lambda reads this
  // copy, not the Python object.
  auto text = a.get<std::string>("text");
  return without_gil([&] { return page.clipboard_write_text(text); });
}

}  // namespace

// Adds these methods to the class that add_page_class builds. It must run before that class is
// added to the module, which add_page_class does last.
void add_page_utility_methods(Class<Page>& page_class) {
  page_class
      .method<"tabs_count($self)", tabs_count>()
      .method<"tab_ids($self)", tab_ids>()
      .method<"activate($self)", activate>()
      .method<"window_id($self)", window_id>()
      .method<"scroll_to_top($self)", scroll_to_top>()
      .method<"scroll_to_bottom($self)", scroll_to_bottom>()
      .method<"scroll_to_location($self, x, y)", scroll_to_location>()
      .method<"scroll_up($self, pixels)", scroll_by<&Page::scroll_up>>()
      .method<"scroll_down($self, pixels)", scroll_by<&Page::scroll_down>>()
      .method<"scroll_left($self, pixels)", scroll_by<&Page::scroll_left>>()
      .method<"scroll_right($self, pixels)", scroll_by<&Page::scroll_right>>()
      .method<"zoom_factor($self)", zoom_factor>()
      .method<"set_zoom_factor($self, factor)", set_zoom_factor>()
      .method<"reset_zoom_factor($self)", reset_zoom_factor>()
      .method<"cookie_header($self)", cookie_header>()
      .method<"set_cookie($self, name, value, url=None, domain=None, path=None)", set_cookie>()
      .method<"remove_cookie($self, name, url=None, domain=None, path=None)", remove_cookie>()
      .method<"clear_cookies($self)", clear_cookies>()
      .method<"set_session_storage($self, item, value)", set_storage<&Page::set_session_storage>>()
      .method<"set_local_storage($self, item, value)", set_storage<&Page::set_local_storage>>()
      .method<"clipboard_read_text($self)", clipboard_read_text>()
      .method<"clipboard_write_text($self, text)", clipboard_write_text>();
}

}  // namespace tarnwick::binding
