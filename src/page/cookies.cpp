// Cookies of a page: set, remove, clear, and the page's Cookie header.
//
// Setting replaces every same-name cookie the way the browser's own delete
// matches them (Network.deleteCookies, then Network.setCookies). The browser
// checks a cookie only when it is set, after the delete: so the same-name
// cookies are read first and a refused cookie puts back those the delete
// took. Setting first and deleting the others afterwards was not taken: the
// store can refuse a set that the delete would have allowed (a non-secure
// cookie may not shadow a secure one of the same name), and telling the new
// cookie from an old one at the same path would mean redoing the browser's
// default-path and domain rules.
#include "page/cookies.h"

#include <string>
#include <vector>

#include "cdp/domain_network.h"
#include "cdp/domain_target.h"
#include "command/executor.h"
#include "page/page.h"
#include "settings/text.h"

namespace tarnwick {

using cdp::network::Cookie;
using cdp::network::CookieParam;

namespace page {

CookieParam cookie_param(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                         std::optional<std::string_view> domain, std::optional<std::string_view> path) {
  CookieParam p;
  p.name = std::string(text::trim(name));
  p.value = std::string(text::trim(value));
  auto set_if_given = [](std::optional<std::string>& member, std::optional<std::string_view> given) {
    if (!given) return;
    std::string_view t = text::trim(*given);
    if (!t.empty()) member = std::string(t);
  };
  set_if_given(p.url, url);
  set_if_given(p.domain, domain);
  set_if_given(p.path, path);
  return p;
}

}  // namespace page

namespace {

TarnwickError refusal(std::string message) { return TarnwickError::browser_operation(std::move(message)); }

Status check_cookie_url(std::string_view url) {
  if (url.starts_with("data:")) return fail(refusal(settings::data_url_page_cookie_message()));
  if (url == "about:blank") return fail(refusal(settings::blank_page_cookie_message()));
  return {};
}

// The page's URL for a cookie call without one; it becomes the cookie's URL
// when it is a web address.
Result<std::optional<std::string>> url_from_page(const cdp::Page& page, bool check) {
  std::string url = page.url();
  if (url.empty()) return fail(refusal(settings::page_url_not_found_message()));
  if (check) {
    if (Status s = check_cookie_url(url); !s) return fail(std::move(s.error()));
  }
  if (url.starts_with("http")) return std::optional<std::string>(std::move(url));
  return std::optional<std::string>();
}

// One cookie of the store: name, domain, path and partition.
bool same_key(const Cookie& a, const Cookie& b) {
  auto partition = [](const Cookie& c) { return c.raw.value("partitionKey", nlohmann::json()); };
  return a.name == b.name && a.domain == b.domain && a.path == b.path && partition(a) == partition(b);
}

std::vector<Cookie> named(std::vector<Cookie> all, const std::string& name) {
  std::vector<Cookie> out;
  for (Cookie& c : all) {
    if (c.name == name) out.push_back(std::move(c));
  }
  return out;
}

// Every cookie of the tab's store, whatever its path: a delete by URL also
// takes same-name cookies of other paths, which a read for that URL would not
// list. Read on the browser session for the tab's own context (a page
// session would read the default context's store).
cdp::Task<Result<std::vector<Cookie>>> read_store(cdp::Page page) {
  Result<cdp::target::TargetInfo> info = co_await cdp::target::get_target_info(page.session());
  if (!info) co_return fail(std::move(info.error()));
  const cdp::Session browser = page.session().connection().browser();
  co_return co_await cdp::storage::get_cookies(browser, std::move(info->browser_context_id));
}

// Writes back those of `before` that are gone now, with every attribute.
cdp::Task<Status> put_back(cdp::Page page, std::vector<Cookie> before) {
  if (before.empty()) co_return Status{};
  Result<std::vector<Cookie>> now = co_await read_store(page);
  if (!now) co_return fail(std::move(now.error()));
  std::vector<CookieParam> missing;
  for (const Cookie& c : before) {
    bool present = false;
    for (const Cookie& n : *now) present = present || same_key(c, n);
    if (!present) missing.push_back(cdp::network::param_recreating(c));
  }
  if (missing.empty()) co_return Status{};
  co_return co_await cdp::network::set_cookies(page.session(), std::move(missing));
}

cdp::Task<Status> set_cookie_op(cdp::Page page, CookieParam cookie) {
  if (cookie.url) {
    if (Status s = check_cookie_url(*cookie.url); !s) co_return s;
  } else {
    Result<std::optional<std::string>> url = url_from_page(page, true);
    if (!url) co_return fail(std::move(url.error()));
    cookie.url = std::move(*url);
  }
  Result<std::vector<Cookie>> store = co_await read_store(page);
  if (!store) co_return fail(std::move(store.error()));
  std::vector<Cookie> same_name = named(std::move(*store), cookie.name);
  cdp::network::DeleteCookiesParams removal{
      .name = cookie.name, .url = cookie.url, .domain = cookie.domain, .path = cookie.path};
  Status deleted = co_await cdp::network::delete_cookies(page.session(), std::move(removal));
  if (!deleted) co_return deleted;
  std::vector<CookieParam> one;
  one.push_back(std::move(cookie));
  Status set = co_await cdp::network::set_cookies(page.session(), std::move(one));
  if (set) co_return set;
  Status restored = co_await put_back(page, std::move(same_name));
  if (!restored) {
    co_return fail(refusal(settings::cookie_restore_failed_message(set.error().detail(), restored.error().detail())));
  }
  co_return set;
}

cdp::Task<Status> remove_cookie_op(cdp::Page page, cdp::network::DeleteCookiesParams params) {
  if (!params.url) {
    Result<std::optional<std::string>> url = url_from_page(page, false);
    if (!url) co_return fail(std::move(url.error()));
    params.url = std::move(*url);
  }
  co_return co_await cdp::network::delete_cookies(page.session(), std::move(params));
}

}  // namespace

Status Page::set_cookie(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                        std::optional<std::string_view> domain, std::optional<std::string_view> path) const {
  CookieParam cookie = page::cookie_param(name, value, url, domain, path);
  return runtime_->block_on(run_page_future_with_cdp_timeout(set_cookie_op(client_page_, std::move(cookie)),
                                                             "set cookie"));
}

Status Page::remove_cookie(std::string_view name, std::optional<std::string_view> url,
                           std::optional<std::string_view> domain, std::optional<std::string_view> path) const {
  // The same trimming as a cookie to set; the name may end up empty.
  CookieParam parts = page::cookie_param(name, "", url, domain, path);
  cdp::network::DeleteCookiesParams params{
      .name = std::move(parts.name), .url = std::move(parts.url), .domain = std::move(parts.domain),
      .path = std::move(parts.path)};
  return runtime_->block_on(run_page_future_with_cdp_timeout(remove_cookie_op(client_page_, std::move(params)),
                                                             "delete cookie"));
}

Status Page::clear_cookies() const {
  return runtime_->block_on(run_page_future_with_cdp_timeout(
      cdp::network::clear_browser_cookies(client_page_.session()), "Page::clear_cookies()"));
}

Result<std::optional<std::string>> Page::cookie_header() const {
  Result<std::vector<Cookie>> cookies = runtime_->block_on(
      run_page_future_with_cdp_timeout(cdp::network::get_cookies(client_page_.session()), "read cookies"));
  if (!cookies) return fail(std::move(cookies.error()));
  if (cookies->empty()) return std::optional<std::string>();
  std::string header;
  for (const Cookie& c : *cookies) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    header += c.value;
  }
  return std::optional<std::string>(std::move(header));
}

}  // namespace tarnwick
