// The Python class Page: navigation and load waits, reads, element lookups,
// tabs, dialogs, uploads and the network trackers of one tab.
//
// Every call that talks to the browser or waits on a timer runs without the
// interpreter lock: a page served from a thread of the same program could
// not load while the lock was held, and a waiting dialog or navigation would
// stall every other Python thread. Arguments are copied into owned values
// first; the lock is taken back before the result or the error becomes a
// Python object. Only the calls that read local tracker state (has_alert,
// alert_text, listen, intercept) keep it: they never wait.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "element/element.h"
#include "frame/frame.h"
#include "page/page.h"
#include "page/tabs.h"

namespace tarnwick::binding {

// The rest of the class lives beside it: the find-then-act shortcuts
// (page_actions.cpp) and the page utilities: scrolling, zoom, cookies,
// storage, clipboard, tabs, screenshots, downloads, snapshots
// (page_utilities.cpp), screenshots, downloads and snapshots (page_capture.cpp).
void add_page_action_methods(Class<Page>& page_class);
void add_page_utility_methods(Class<Page>& page_class);
void add_page_capture_methods(Class<Page>& page_class);

namespace {

// ---- navigation and load waits ----

Status goto_url(Page& page, const Args& a) {
  auto url = a.get<std::string>("url");
  refuse_embedded_null(url);
  return without_gil([&] { return page.goto_url(std::move(url)); });
}

Status refresh(Page& page, const Args& a) {
  bool ignore_cache = a.get<bool>("ignore_cache");
  return without_gil([&] { return page.refresh(ignore_cache); });
}

Result<bool> back(Page& page, const Args& a) {
  auto steps = a.get<std::size_t>("steps");
  return without_gil([&] { return page.back(steps); });
}

Result<bool> forward(Page& page, const Args& a) {
  auto steps = a.get<std::size_t>("steps");
  return without_gil([&] { return page.forward(steps); });
}

Result<std::string> ready_state(Page& page) {
  return without_gil([&] { return page.ready_state(); });
}

Result<bool> is_loading(Page& page) {
  return without_gil([&] { return page.is_loading(); });
}

Result<bool> wait_for_doc_loaded(Page& page, const Args& a) {
  auto timeout_ms = a.get<std::uint64_t>("timeout_ms");
  return without_gil([&] { return page.wait_for_doc_loaded(timeout_ms); });
}

// ---- reads ----

Result<std::string> url(Page& page) {
  return without_gil([&] { return page.url(); });
}

Result<std::string> title(Page& page) {
  return without_gil([&] { return page.title(); });
}

Result<std::string> html(Page& page) {
  return without_gil([&] { return page.html(); });
}

// The core consumes the page it closes: it gets a second handle, and the
// Python object keeps its own.
Status close(Page& page) {
  Page held = page;
  return without_gil([&] { return std::move(held).close(); });
}

// ---- element lookup ----

Result<Element> find(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return page.find(locator); });
}

Result<std::vector<Element>> find_all(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return page.find_all(locator); });
}

Result<Element> wait_for(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto timeout_ms = a.get<std::uint64_t>("timeout_ms");
  return without_gil([&] { return page.wait_for(locator, timeout_ms); });
}

// ---- frames ----

// Without a timeout one attempt; with one, the iframe is waited for.
Result<Frame> frame(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] {
    return timeout_ms ? page.frame_with_timeout(locator, *timeout_ms) : page.frame(locator);
  });
}

// ---- uploads ----

Status set_upload_files(Page& page, const Args& a) {
  auto files = a.get<std::vector<std::string>>("files");
  refuse_embedded_null(files);
  return without_gil([&] { return page.upload_tracker().set_files(UploadFilesInput(std::move(files))); });
}

// ---- tabs ----

Result<Page> new_tab_of(Page& page, const Args& a) {
  auto url = a.get<std::optional<std::string>>("url");
  if (url) refuse_embedded_null(*url);
  bool new_window = a.get<bool>("new_window");
  bool background = a.get<bool>("background");
  bool new_context = a.get<bool>("new_context");
  return without_gil([&]() -> Result<Page> {
    Result<Browser> browser = page.browser_backed_ref("new_tab");
    if (!browser) return fail(std::move(browser.error()));
    return new_tab(*browser, std::move(url), new_window, background, new_context);
  });
}

Status activate_tab(Page& page, const Args& a) {
  auto target = a.get<std::string>("target");
  return without_gil([&]() -> Status {
    Result<Browser> browser = page.browser_backed_ref("activate_tab");
    if (!browser) return fail(std::move(browser.error()));
    return browser->activate_tab(target);
  });
}

Result<std::size_t> close_tab(Page& page, const Args& a) {
  auto target = a.get<std::string>("target");
  bool others = a.get<bool>("others");
  return without_gil([&]() -> Result<std::size_t> {
    Result<Browser> browser = page.browser_backed_ref("close_tabs");
    if (!browser) return fail(std::move(browser.error()));
    return close_tabs(*browser, target, others);
  });
}

// ---- dialogs ----

Result<bool> has_alert(Page& page) { return page.has_alert(); }

Result<std::optional<std::string>> alert_text(Page& page) { return page.alert_text(); }

// A dialog without a message is answered with "" (not None): None means
// that no dialog opened in time.
Result<std::optional<std::string>> handle_alert(Page& page, const Args& a) {
  bool accept = a.get<bool>("accept");
  auto prompt_text = a.get<std::optional<std::string>>("prompt_text");
  auto timeout_ms = a.get<std::uint64_t>("timeout_ms");
  return without_gil([&] { return page.handle_alert(accept, std::move(prompt_text), timeout_ms); });
}

// ---- network ----

Listener listen(Page& page) { return page.listener(); }

Interceptor intercept(Page& page) { return page.interceptor(); }

}  // namespace

void add_page_class(PyObject* module) {
  Class<Page> page_class("Page");
  page_class
      .method<"goto($self, url)", goto_url>()
      .method<"refresh($self, ignore_cache=False)", refresh>()
      .method<"back($self, steps=1)", back>()
      .method<"forward($self, steps=1)", forward>()
      .method<"ready_state($self)", ready_state>()
      .method<"is_loading($self)", is_loading>()
      .method<"wait_for_doc_loaded($self, timeout_ms=10000)", wait_for_doc_loaded>()
      .method<"url($self)", url>()
      .method<"title($self)", title>()
      .method<"html($self)", html>()
      .method<"close($self)", close>()
      .method<"find($self, locator)", find>()
      .method<"find_all($self, locator)", find_all>()
      .method<"wait_for($self, locator, timeout_ms=10000)", wait_for>()
      .method<"frame($self, locator, timeout_ms=None)", frame>()
      .method<"set_upload_files($self, files)", set_upload_files>()
      .method<"new_page($self, url=None, new_window=False, background=False, new_context=False)", new_tab_of>()
      .method<"activate_tab($self, target)", activate_tab>()
      .method<"close_tab($self, target, others=False)", close_tab>()
      .method<"has_alert($self)", has_alert>()
      .method<"alert_text($self)", alert_text>()
      .method<"handle_alert($self, accept, prompt_text=None, timeout_ms=10000)", handle_alert>()
      .method<"listen($self)", listen>()
      .method<"intercept($self)", intercept>();
  add_page_action_methods(page_class);
  add_page_utility_methods(page_class);
  add_page_capture_methods(page_class);
  page_class.add_to(module);
}

}  // namespace tarnwick::binding
