// Taking things out of a live page: PNG screenshots, files downloaded with
// the page's identity, and static snapshots of its HTML.
//
// A full-page shot clips the page's content size and lets the browser paint
// beyond the viewport. Overriding the device metrics instead would lay the
// page out again at the content height (a `100vh` block would fill the whole
// shot) and would leave the tab resized whenever the clearing command never
// came; the clip changes nothing in the page.
#include <cstdio>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "cdp/domain_page.h"
#include "support/base64.h"
#include "command/executor.h"
#include "page/page.h"
#include "page/tabs.h"
#include "url/url.h"
#include "session/session.h"

namespace tarnwick {

using nlohmann::json;

namespace {

// A hidden tab's capture gets no answer until the tab is shown, so every
// capture brings its tab to the front first. The two commands go out
// together; the page handles them in order.
cdp::Task<Result<std::string>> capture_png(cdp::Page page, std::optional<json> clip) {
  cdp::page::ScreenshotParams params{.format = "png"};
  if (clip) {
    params.clip = std::move(*clip);
    params.capture_beyond_viewport = true;
  }
  cdp::Task<Status> bring = cdp::page::bring_to_front(page.session());
  cdp::Task<Result<std::string>> shoot = cdp::page::capture_screenshot(page.session(), std::move(params));
  auto [front, data] = co_await cdp::together(std::move(bring), std::move(shoot));
  if (!front) co_return fail(std::move(front.error()));
  if (!data) co_return fail(std::move(data.error()));
  std::expected<std::string, std::string> png = decode_base64_strict(*data);
  if (!png) co_return fail(TarnwickError::page_operation("Page.captureScreenshot: " + png.error()));
  co_return std::move(*png);
}

// The whole content as laid out now, in CSS pixels.
cdp::Task<Result<std::string>> capture_full_page(cdp::Page page) {
  Result<json> metrics = co_await page.execute("Page.getLayoutMetrics");
  if (!metrics) co_return fail(std::move(metrics.error()));
  const json* size = nullptr;
  if (auto it = metrics->find("cssContentSize"); it != metrics->end()) size = &*it;
  else if (auto legacy = metrics->find("contentSize"); legacy != metrics->end()) size = &*legacy;
  if (size == nullptr || !size->is_object()) {
    co_return fail(TarnwickError::page_operation("Page.getLayoutMetrics answered without a content size"));
  }
  const double width = size->value("width", 0.0);
  const double height = size->value("height", 0.0);
  json clip = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}};
  co_return co_await capture_png(std::move(page), std::move(clip));
}

cdp::Task<Result<std::string>> capture(cdp::Page page, bool full_page, std::optional<json> clip) {
  if (full_page) co_return co_await capture_full_page(std::move(page));
  co_return co_await capture_png(std::move(page), std::move(clip));
}

Status write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return fail(TarnwickError::page_operation(
        settings::screenshot_write_failed_message(path.string(), std::strerror(errno))));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    return fail(TarnwickError::page_operation(
        settings::screenshot_write_failed_message(path.string(), std::strerror(written ? errno : saved))));
  }
  return {};
}

cdp::Task<Result<bool>> capture_and_write(cdp::Page page, bool full_page, std::filesystem::path path) {
  Result<std::string> png = co_await capture(std::move(page), full_page, std::nullopt);
  if (!png) co_return fail(std::move(png.error()));
  Status written = write_file(path, *png);
  if (!written) co_return fail(std::move(written.error()));
  co_return true;
}

}  // namespace

Result<std::string> Page::screenshot_bytes(bool full_page, std::optional<std::pair<double, double>> left_top,
                                           std::optional<std::pair<double, double>> right_bottom) const {
  std::optional<json> clip;
  if (!full_page && (left_top || right_bottom)) {
    if (!left_top || !right_bottom) {
      return fail(TarnwickError::page_operation(settings::screenshot_clip_needs_both_corners_message()));
    }
    const double width = right_bottom->first - left_top->first;
    const double height = right_bottom->second - left_top->second;
    // Written so that NaN corners fail as well.
    if (!(width > 0) || !(height > 0)) {
      return fail(TarnwickError::page_operation(settings::screenshot_clip_corners_reversed_message()));
    }
    clip = json{{"x", left_top->first}, {"y", left_top->second}, {"width", width}, {"height", height}, {"scale", 1}};
  }
  return runtime_->block_on(
      run_page_future_with_cdp_timeout(capture(client_page_, full_page, std::move(clip)), "capture screenshot"));
}

cdp::Task<Status> Page::save_screenshot(bool full_page, std::filesystem::path path) const {
  Result<bool> done = co_await run_page_future_with_cdp_timeout(
      capture_and_write(client_page_, full_page, std::move(path)), "save screenshot");
  if (!done) co_return fail(std::move(done.error()));
  co_return Status{};
}

Status Page::save_screenshot_blocking(bool full_page, std::filesystem::path path) const {
  Result<bool> done = runtime_->block_on(run_page_future_with_cdp_timeout(
      capture_and_write(client_page_, full_page, std::move(path)), "save screenshot"));
  if (!done) return fail(std::move(done.error()));
  return {};
}

// ---- downloads ----

Result<std::optional<std::string>> Page::download_path() const {
  if (!browser_) return std::optional<std::string>();
  return page_download_path(*browser_, target_id());
}

Result<Session> Page::build_download_session(std::string_view page_url) const {
  Result<std::string> agent = user_agent();
  if (!agent) return fail(std::move(agent.error()));
  SessionOptions options = SessionOptions::defaults();
  options.user_agent = std::move(*agent);
  Result<std::optional<std::string>> folder = download_path();
  if (!folder) return fail(std::move(folder.error()));
  if (*folder) options.download_path = **folder;
  Result<Session> session = Session::create(std::move(options));
  if (!session) return fail(std::move(session.error()));
  if (page_url.starts_with("http://") || page_url.starts_with("https://")) {
    Result<std::optional<std::string>> header = cookie_header();
    if (!header) return fail(std::move(header.error()));
    if (*header) {
      Status set = session->set_cookie_header(page_url, **header);
      if (!set) return fail(std::move(set.error()));
    }
  }
  return session;
}

namespace {

// A relative URL means the page's own URL space; an absolute one (or one the
// page's URL cannot be a base for) goes to the session as given.
std::string resolve_against_page(std::string_view url, std::string_view page_url) {
  if (url::Url::parse(url)) return std::string(url);
  url::UrlResult base = url::Url::parse(page_url);
  if (!base) return std::string(url);
  url::UrlResult joined = url::Url::parse(url, *base);
  return joined ? joined->href() : std::string(url);
}

}  // namespace

Result<std::string> Page::download_with_cookie_scope(std::string_view url, std::string_view page_url) const {
  Result<Session> session = build_download_session(page_url);
  if (!session) return fail(std::move(session.error()));
  return session->download_request(resolve_against_page(url, page_url), SessionRequestOptions{}, std::nullopt);
}

Result<std::string> Page::download(std::string_view url) const {
  Result<std::string> page_url = this->url();
  if (!page_url) return fail(std::move(page_url.error()));
  return download_with_cookie_scope(url, *page_url);
}

Result<std::string> Page::download_to(std::string_view url, const std::filesystem::path& path) const {
  Result<std::string> page_url = this->url();
  if (!page_url) return fail(std::move(page_url.error()));
  Result<Session> session = build_download_session(*page_url);
  if (!session) return fail(std::move(session.error()));
  return session->download_to(resolve_against_page(url, *page_url), path);
}

// ---- snapshots ----

Result<Document> Page::snapshot() const {
  Result<std::string> text = html();
  if (!text) return fail(std::move(text.error()));
  std::optional<std::string> base;
  if (Result<std::string> page_url = url()) base = std::move(*page_url);
  return Document(std::move(*text), std::move(base));
}

}  // namespace tarnwick
