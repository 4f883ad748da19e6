// Navigation with the load modes, the load waits, reload and history.
//
// Loading is judged by polling document.readyState and reading the HTML.
// Two guards keep those polls from reading the old document:
//   - Page.navigate returns only once the new document has committed (its
//     loaderId seen in Page.frameNavigated), or at once for a same-document
//     target; an errorText (a refused port, a 204, a download) is a failure.
//   - Eager mode navigates by script, so the old document is marked first and
//     the wait starts counting only once the mark is gone.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "cdp/domain_page.h"
#include "cdp/json_fields.h"
#include "page/executor.h"
#include "page/page.h"
#include "url/url.h"

namespace tarnwick {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultPageLoadMs = 30000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::string_view kNavigationTokenName = "__tarnwickNavigationToken";

Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  const std::uint64_t ms = std::max<std::uint64_t>(timeout_ms, 1);
  return now + std::chrono::milliseconds(ms > static_cast<std::uint64_t>(room) ? room : static_cast<std::int64_t>(ms));
}

// One check at once, then every 50 ms until the deadline.
template <class Check>
bool poll_until(std::uint64_t timeout_ms, Check check) {
  const auto deadline = deadline_after(timeout_ms);
  while (true) {
    if (check()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool is_web_url(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// The current URL plus a #fragment: the document stays, only the fragment moves.
bool is_same_document_target(std::string_view current, std::string_view target) {
  if (target.find('#') == std::string_view::npos || current.empty()) return false;
  return without_fragment(current) == without_fragment(target);
}

TarnwickError page_connect_timed_out(std::string_view target) {
  return TarnwickError::timeout(settings::page_connect_timed_out_message(target));
}

std::string percent_encode_path(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Page.navigate, then the commit of the document it started. The event
// stream is registered before the command goes out, so the commit cannot be
// missed; events are matched by frame and loader id, which filters stale
// events of earlier navigations.
cdp::Task<Result<bool>> navigate_and_commit(cdp::Page page, std::string url) {
  cdp::EventStream events = page.subscribe({cdp::page::kFrameNavigated});
  Result<cdp::page::NavigateResult> r = co_await cdp::page::navigate(page.session(), std::move(url));
  if (!r) co_return fail(std::move(r.error()));
  if (r->error_text) co_return fail(TarnwickError::browser_operation(*r->error_text));
  if (!r->loader_id) co_return true;
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
    auto f = e->params.find("frame");
    if (f == e->params.end() || !f->is_object()) continue;
    if (cdp::fields::string_or_empty(*f, "id") == r->frame_id &&
        cdp::fields::string_or_empty(*f, "loaderId") == *r->loader_id) {
      co_return true;
    }
  }
  co_return fail(TarnwickError::browser_operation(
      settings::localized_message("the tab went away before the navigation committed", "导航提交前标签页已关闭")));
}

cdp::Task<Status> navigate_with_cdp_timeout(cdp::Page page, std::string url) {
  Result<bool> r = co_await run_page_future_with_cdp_timeout(navigate_and_commit(std::move(page), std::move(url)),
                                                             "navigate");
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

std::atomic<std::uint64_t> next_navigation_token{1};

}  // namespace

std::uint64_t remaining_timeout_ms(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

Result<std::string> normalize_navigation_target(const std::string& target) {
  std::optional<fs::path> local;
  if (target.starts_with("file://")) {
    url::UrlResult url = url::Url::parse(target);
    if (!url) return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target, url.error())));
    if (!url->host().empty() && url->host() != "localhost") {
      return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target)));
    }
    std::optional<fs::path> path = url->to_file_path();
    if (!path || url->path().empty()) {
      return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target)));
    }
    local = std::move(*path);
  } else {
    std::error_code ec;
    if (!target.empty() && fs::exists(fs::path(target), ec) && !ec) local = fs::path(target);
  }
  if (!local) return target;
  std::error_code ec;
  fs::path canonical = fs::canonical(*local, ec);
  fs::path path = ec ? *local : canonical;
  if (!path.is_absolute()) return fail(TarnwickError::page_operation(settings::build_file_url_failed_message(path)));
  return "file://" + percent_encode_path(path.string());
}

// ---- navigation calls ----

cdp::Task<Status> Page::navigate_via_cdp(std::string target) const {
  return navigate_with_cdp_timeout(client_page_, std::move(target));
}

Status Page::navigate_via_script(std::string target) const {
  Result<std::string> literal = json_string(target);
  if (!literal) return fail(std::move(literal.error()));
  Result<json> r = run_js("(() => { window.location.href = " + *literal + "; return true; })()");
  if (!r) return fail(std::move(r.error()));
  return {};
}

// ---- reads, stop, reload and history ----

Result<std::string> Page::ready_state() const {
  Result<json> v = evaluate("document.readyState");
  if (!v) return fail(std::move(v.error()));
  if (v->is_string()) return v->get<std::string>();
  return fail(TarnwickError::javascript(settings::value_did_not_return_message(
      "document.readyState", {"a string", "字符串"}, v->dump(-1, ' ', false, json::error_handler_t::replace))));
}

Result<bool> Page::is_loading() const {
  Result<std::string> state = ready_state();
  if (!state) return fail(std::move(state.error()));
  return *state != "complete";
}

Status Page::stop_loading() const {
  Result<json> r =
      execute_page_command_blocking(runtime_, client_page_, "Page.stopLoading", json::object(), "Page::stop_loading()");
  if (!r) return fail(std::move(r.error()));
  return {};
}

Status Page::refresh(bool ignore_cache) const {
  json params = json::object();
  params["ignoreCache"] = ignore_cache;
  Result<json> r = execute_page_command_blocking(runtime_, client_page_, "Page.reload", std::move(params),
                                                 "Page::refresh()");
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<bool> Page::navigate_history(std::int64_t delta) const {
  if (delta == 0) return true;
  constexpr std::string_view label = "Page::navigate_history()";
  Result<json> history =
      execute_page_command_blocking(runtime_, client_page_, "Page.getNavigationHistory", json::object(), label);
  if (!history) return fail(std::move(history.error()));
  const json& h = *history;
  auto current = h.find("currentIndex");
  auto entries = h.find("entries");
  if (current == h.end() || !current->is_number_integer() || entries == h.end() || !entries->is_array()) {
    return fail(page_operation_error(label, TarnwickError::browser_operation("unexpected navigation history")));
  }
  std::int64_t wanted = 0;
  if (__builtin_add_overflow(current->get<std::int64_t>(), delta, &wanted)) return false;
  if (wanted < 0 || static_cast<std::uint64_t>(wanted) >= entries->size()) return false;
  const json& entry = (*entries)[static_cast<std::size_t>(wanted)];
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_number_integer()) {
    return fail(page_operation_error(label, TarnwickError::browser_operation("history entry without id")));
  }
  json params = json::object();
  params["entryId"] = id->get<std::int64_t>();
  Result<json> r =
      execute_page_command_blocking(runtime_, client_page_, "Page.navigateToHistoryEntry", std::move(params), label);
  if (!r) return fail(std::move(r.error()));
  return true;
}

Result<bool> Page::back(std::uint64_t steps) const {
  return navigate_history(-static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX)));
}

Result<bool> Page::forward(std::uint64_t steps) const {
  return navigate_history(static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX)));
}

// ---- waits ----

Result<bool> Page::wait_for_doc_loaded(std::uint64_t timeout_ms) const {
  bool loaded = poll_until(timeout_ms, [&] {
    Result<std::string> state = ready_state();
    return state && *state == "complete";
  });
  if (loaded) return true;
  if (settings::snapshot().raise_on_wait_timeout) {
    return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
  }
  return false;
}

bool Page::wait_for_ready_state_change(std::uint64_t timeout_ms) const {
  return poll_until(timeout_ms, [&] {
    Result<std::string> state = ready_state();
    return state && (*state == "interactive" || *state == "complete");
  });
}

bool Page::wait_for_dom_ready(std::uint64_t timeout_ms) const {
  return poll_until(timeout_ms, [&] { return html().has_value(); });
}

// ---- goto ----

Status Page::eager_web_attempt(const std::string& target, std::uint64_t budget, Clock::time_point deadline) const {
  const bool same_document = is_same_document_target(client_page_.url(), target);
  // The old document carries a token until it is replaced; before that its
  // own "complete" says nothing about the target.
  const std::string token = fmt::format("tw-{}", next_navigation_token.fetch_add(1));
  Result<std::string> token_literal = json_string(token);
  if (!token_literal) return fail(std::move(token_literal.error()));
  if (!same_document) {
    Result<json> marked = evaluate(fmt::format("(window.{} = {}, true)", kNavigationTokenName, *token_literal));
    if (!marked) return fail(std::move(marked.error()));
  }
  if (Status sent = navigate_via_script(target); !sent) return sent;
  const std::string check = fmt::format(
      "[window.{} === {}, document.readyState, location.href]", kNavigationTokenName, *token_literal);
  std::string href;
  bool arrived = poll_until(budget, [&] {
    Result<json> v = evaluate(check);
    if (!v || !v->is_array() || v->size() != 3) return false;
    const json& a = *v;
    if (!same_document && a[0] == true) return false;
    if (a[1] != "interactive" && a[1] != "complete") return false;
    href = a[2].is_string() ? a[2].get<std::string>() : std::string();
    return true;
  });
  if (!arrived) return fail(page_connect_timed_out(target));
  if (href.starts_with("chrome-error://")) {
    // The error page names the network error (net::ERR_...) in its text,
    // which makes the failure read as it does in Normal mode.
    (void)wait_for_doc_loaded(remaining_timeout_ms(deadline));
    Result<json> code = evaluate(
        "(() => { const m = document.body && document.body.innerText.match(/(?:net::)?ERR_[A-Z0-9_]+/); "
        "return m ? m[0] : ''; })()");
    std::string text = code && code->is_string() ? code->get<std::string>() : std::string();
    if (text.empty()) {
      text = settings::localized_message("the browser showed its error page", "浏览器显示了错误页");
    } else if (!text.starts_with("net::")) {
      text = "net::" + text;
    }
    return fail(page_operation_error("navigate", TarnwickError::browser_operation(text)));
  }
  (void)stop_loading();
  if (!wait_for_dom_ready(remaining_timeout_ms(deadline))) return fail(page_connect_timed_out(target));
  return {};
}

Status Page::goto_url(std::string target) const {
  const std::string given = target;
  std::optional<std::uint64_t> diagnostic_timeout = kDefaultPageLoadMs;
  std::size_t retries = 0;
  std::uint64_t interval_ms = 0;

  auto diagnosed = [&](TarnwickError e) -> Status {
    ErrorDiagnostic d;
    d.operation = "goto";
    d.url = given;
    d.timeout_ms = diagnostic_timeout;
    d.failure_reason = e.text();
    return fail(std::move(e).diagnosed(std::move(d)));
  };

  if (browser_) {
    Result<TimeoutConfig> t = browser_->timeouts();
    diagnostic_timeout = t ? std::optional<std::uint64_t>(t->page_load) : std::nullopt;
    Result<std::size_t> r = browser_->retry_times();
    if (!r) return diagnosed(std::move(r.error()));
    retries = *r;
    Result<std::uint64_t> i = browser_->retry_interval_millis();
    if (!i) return diagnosed(std::move(i.error()));
    interval_ms = *i;
  }
  Result<LoadMode> mode = load_mode_value();
  if (!mode) return diagnosed(std::move(mode.error()));
  Result<std::string> normalized = normalize_navigation_target(target);
  if (!normalized) return diagnosed(std::move(normalized.error()));
  const std::string& url = *normalized;
  const bool web = is_web_url(url);

  auto attempt = [&]() -> Status {
    std::uint64_t budget = kDefaultPageLoadMs;
    if (browser_) {
      Result<TimeoutConfig> t = browser_->timeouts();
      if (!t) return fail(std::move(t.error()));
      budget = t->page_load;
    }
    const auto deadline = deadline_after(budget);
    switch (*mode) {
      case LoadMode::Normal: {
        if (Status s = runtime_->block_on(navigate_via_cdp(url)); !s) return s;
        Result<bool> loaded = wait_for_doc_loaded(budget);
        if (!loaded) return fail(std::move(loaded.error()));
        if (!*loaded || !wait_for_dom_ready(remaining_timeout_ms(deadline))) return fail(page_connect_timed_out(url));
        return {};
      }
      case LoadMode::Eager:
        if (web) return eager_web_attempt(url, budget, deadline);
        if (Status s = runtime_->block_on(navigate_via_cdp(url)); !s) return s;
        if (!wait_for_ready_state_change(budget)) return fail(page_connect_timed_out(url));
        return {};
      case LoadMode::None:
        if (web) return navigate_via_script(url);
        return runtime_->block_on(navigate_via_cdp(url));
    }
    return {};
  };

  Status last;
  for (std::size_t i = 0;; ++i) {
    last = attempt();
    if (last) return last;
    if (i >= retries) break;
    if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return diagnosed(std::move(last.error()));
}

}  // namespace tarnwick
