// Page methods that take something out of the page: screenshots (PNG bytes or
// a file), downloads with the page's identity, and static snapshots. Each
// runs without the interpreter lock; the PNG becomes a bytes object only
// after the lock is back.
#include <filesystem>
#include <string>

#include "binding/define.h"
#include "page/page.h"
#include "session/session.h"

namespace tarnwick::binding {

namespace {

Ref screenshot(Page& page, const Args& a) {
  bool full_page = a.get<bool>("full_page");
  Result<std::string> png =
      without_gil([&] { return page.screenshot_bytes(full_page, std::nullopt, std::nullopt); });
  if (!png) raise_error(png.error());
  return Ref::steal(PyBytes_FromStringAndSize(png->data(), static_cast<Py_ssize_t>(png->size())));
}

Status save_screenshot(Page& page, const Args& a) {
  auto path = a.get<std::filesystem::path>("path");
  bool full_page = a.get<bool>("full_page");
  return without_gil([&] { return page.save_screenshot_blocking(full_page, std::move(path)); });
}

Result<std::string> download(Page& page, const Args& a) {
  auto url = a.get<std::string>("url");
  refuse_embedded_null(url);
  return without_gil([&] { return page.download(url); });
}

Result<std::string> download_to(Page& page, const Args& a) {
  auto url = a.get<std::string>("url");
  refuse_embedded_null(url);
  auto path = a.get<std::filesystem::path>("path");
  return without_gil([&] { return page.download_to(url, path); });
}

Result<Document> snapshot(Page& page) {
  return without_gil([&] { return page.snapshot(); });
}

}  // namespace

void add_page_capture_methods(Class<Page>& page_class) {
  page_class.method<"snapshot($self)", snapshot>()
      .method<"screenshot($self, full_page=False)", screenshot>()
      .method<"save_screenshot($self, path, full_page=False)", save_screenshot>()
      .method<"download($self, url)", download>()
      .method<"download_to($self, url, path)", download_to>();
}

}  // namespace tarnwick::binding
