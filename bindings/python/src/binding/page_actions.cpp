// The Page methods that find an element and act on it in one call: click,
// input, text, attr, remove_element, click_to_upload, click_for_new_page; and
// active_element.
//
// Each waits on the browser, so each runs without the interpreter lock on
// owned copies of its arguments: a page served from a thread of the same
// program keeps answering, and other Python threads run while an element is
// waited for.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/define.h"
#include "element/element.h"
#include "page/page.h"

namespace tarnwick::binding {

namespace {

// Without a timeout: the page's implicit wait, also read without the
// interpreter lock (it waits for the browser's timeouts lock).
Status click(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&]() -> Status {
    std::uint64_t timeout = 0;
    if (timeout_ms) {
      timeout = *timeout_ms;
    } else {
      Result<std::uint64_t> implicit = page.implicit_wait_timeout_ms();
      if (!implicit) return fail(std::move(implicit.error()));
      timeout = *implicit;
    }
    return page.click_with_timeout(locator, timeout);
  });
}

Status input(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto text = a.get<std::string>("text");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] {
    return timeout_ms ? page.fill_with_timeout(locator, std::move(text), *timeout_ms)
                      : page.fill(locator, std::move(text));
  });
}

Result<std::optional<std::string>> text(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return page.text(locator); });
}

Result<std::optional<std::string>> attr(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto name = a.get<std::string>("name");
  return without_gil([&] { return page.attr(locator, name); });
}

Result<bool> remove_element(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return page.remove_element(locator); });
}

Result<bool> click_to_upload(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto files = a.get<std::vector<std::string>>("files");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  bool by_js = a.get<bool>("by_js");
  return without_gil([&] { return page.click_to_upload(locator, std::move(files), timeout_ms, by_js); });
}

Result<Page> click_for_new_page(Page& page, const Args& a) {
  auto locator = a.get<std::string>("locator");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  bool by_js = a.get<bool>("by_js");
  return without_gil([&] { return page.click_for_new_tab(locator, timeout_ms, by_js); });
}

Result<std::optional<Element>> active_element(Page& page) {
  return without_gil([&] { return page.active_element(); });
}

}  // namespace

void add_page_action_methods(Class<Page>& page_class) {
  page_class.method<"click($self, locator, timeout_ms=None)", click>()
      .method<"input($self, locator, text, timeout_ms=None)", input>()
      .method<"text($self, locator)", text>()
      .method<"attr($self, locator, name)", attr>()
      .method<"remove_element($self, locator)", remove_element>()
      .method<"click_to_upload($self, locator, files, timeout_ms=None, by_js=False)", click_to_upload>()
      .method<"click_for_new_page($self, locator, timeout_ms=None, by_js=False)", click_for_new_page>()
      .method<"active_element($self)", active_element>();
}

}  // namespace tarnwick::binding
