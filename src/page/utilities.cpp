// Page utilities that each run a short script in the top document: scrolling,
// the managed zoom, Web Storage and the clipboard.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cdp/domain_browser.h"
#include "cdp/domain_dom.h"
#include "cdp/domain_page.h"
#include "cdp/domain_target.h"
#include "command/executor.h"
#include "page/page.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// Set to '1' on the root element while the managed zoom is in force. zoom_factor reads it to
// choose between the script's value and the layout metrics, and reset_zoom_factor restores only
// when it is '1'.
constexpr std::string_view kZoomManaged = "data-tarnwick-zoom-managed";
// Holds the root's inline style.zoom from before the first managed set ('' when there was none),
// so reset_zoom_factor can put it back or remove the property.
constexpr std::string_view kZoomOriginal = "data-tarnwick-zoom-original";

std::string number(double v) { return settings::shortest_double(v); }

// "NaN" would scroll nowhere and report success, "inf" would not even parse:
// neither may reach the page.
Status require_finite(double v) {
  if (std::isfinite(v)) return {};
  return fail(TarnwickError::browser_operation(settings::scroll_amount_must_be_finite_message(v)));
}

// Statements that scroll the document's scrolling element, which they name
// `scroller`. A document without one (its script took the root away, or a
// new document is not parsed yet) has nothing to scroll: as the browser's own
// window.scrollTo there, the scroll does nothing and succeeds.
Status scroll_script(const Page& page, std::string_view statements) {
  // Both branches of the script return true, so the result value is never inspected: only a failed
  // evaluation becomes an error.
  Result<json> r = page.evaluate_in_lookup_world(cdp::dom::dom_expression(fmt::format(
      "const scroller = read(document, 'scrollingElement'); if (!scroller) return true; {} return true;",
      statements)));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Callers pass signed deltas: scroll_up(40) becomes scrollBy(0, -40), and scroll_right(40) becomes
// scrollBy(40, 0).
Status scroll_by(const Page& page, double dx, double dy) {
  return scroll_script(page, fmt::format("invoke(scroller, 'scrollBy', {}, {});", number(dx), number(dy)));
}

// The managed zoom's scripts: statements on the root element, `root`; null
// without one.
Result<json> zoom_script(const Page& page, std::string_view statements) {
  // A document with no root returns null. set_zoom_factor and reset_zoom_factor ignore that, while
  // zoom_factor treats it like an unmanaged page and falls back to the layout metrics.
  return page.evaluate_in_lookup_world(cdp::dom::dom_expression(
      fmt::format("const root = read(document, 'documentElement'); if (!root) return null; {}", statements)));
}


Status set_storage(const Page& page, std::string_view store, std::string_view item,
                   std::optional<std::string_view> value) {
  // The key and the value go through json_string, so quotes or backslashes in them reach the page
  // as JavaScript string literals, not as script text.
  Result<std::string> key = json_string(item);
  if (!key) return fail(std::move(key.error()));
  std::string script;
  // A present value calls setItem. std::nullopt calls removeItem instead, and removing a missing
  // key still succeeds.
  if (value) {
    Result<std::string> text = json_string(*value);
    if (!text) return fail(std::move(text.error()));
    script = fmt::format("(() => {{ {}.setItem({}, {}); return true; }})()", store, *key, *text);
  } else {
    script = fmt::format("(() => {{ {}.removeItem({}); return true; }})()", store, *key);
  }
  Result<json> r = page.run_js(std::move(script));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The page's origin and the tab's browser context, where a clipboard grant
// has to be made: a grant in the default context does not reach a tab of
// another context.
struct GrantScope {
  std::string origin;
  std::optional<std::string> browser_context_id;
};

// The setting is "granted" or "prompt" as clipboard_read_text passes it, and it is made for the
// scope's origin in the scope's browser context.
cdp::Task<Status> set_clipboard_read(cdp::Page page, GrantScope scope, std::string setting, std::string label) {
  cdp::browser::PermissionSetting p{.name = "clipboard-read",
                                    .setting = std::move(setting),
                                    .origin = std::move(scope.origin),
                                    .browser_context_id = std::move(scope.browser_context_id)};
  co_return co_await run_page_future_with_cdp_timeout(cdp::browser::set_permission(page.session(), std::move(p)),
                                                      std::move(label));
}

}  // namespace

// ---- scrolling ----

Status Page::scroll_to_top() const {
  // Passing the current scrollLeft keeps the horizontal position, so only the vertical position
  // changes.
  return scroll_script(*this, "invoke(scroller, 'scrollTo', read(scroller, 'scrollLeft'), 0);");
}

Status Page::scroll_to_bottom() const {
  // Asking for scrollHeight lands at the lowest reachable position, because the browser clamps
  // scrollTo to the scrollable range.
  return scroll_script(*this,
                       "invoke(scroller, 'scrollTo', read(scroller, 'scrollLeft'), read(scroller, 'scrollHeight'));");
}

Status Page::scroll_to_location(double x, double y) const {
  // Both coordinates are checked before any script runs, so scroll_to_location(NaN, 10) fails
  // without scrolling either axis.
  if (Status s = require_finite(x); !s) return s;
  if (Status s = require_finite(y); !s) return s;
  return scroll_script(*this, fmt::format("invoke(scroller, 'scrollTo', {}, {});", number(x), number(y)));
}

Status Page::scroll_up(double pixels) const {
  // The amount is checked before its sign is flipped, so a negative amount such as scroll_up(-20)
  // simply scrolls down by 20.
  if (Status s = require_finite(pixels); !s) return s;
  return scroll_by(*this, 0, -pixels);
}

Status Page::scroll_down(double pixels) const {
  if (Status s = require_finite(pixels); !s) return s;
  return scroll_by(*this, 0, pixels);
}

Status Page::scroll_left(double pixels) const {
  if (Status s = require_finite(pixels); !s) return s;
  return scroll_by(*this, -pixels, 0);
}

Status Page::scroll_right(double pixels) const {
  if (Status s = require_finite(pixels); !s) return s;
  return scroll_by(*this, pixels, 0);
}

// ---- zoom ----

Status Page::set_zoom_factor(double factor) const {
  // NaN, infinities, 0 and negative factors are rejected here, before any script runs.
  if (!std::isfinite(factor) || factor <= 0) {
    return fail(TarnwickError::browser_operation(settings::zoom_factor_must_be_positive_message(factor)));
  }
  // Only the first managed set saves the original inline zoom and raises the flag. After
  // set_zoom_factor(2) and then set_zoom_factor(3), the saved original is still the value from
  // before 2. The number the script returns is discarded; only a failed evaluation is reported.
  Result<json> r = zoom_script(*this, fmt::format(
      "const style = read(root, 'style'); if (invoke(root, 'getAttribute', '{0}') !== '1') {{ "
      "invoke(root, 'setAttribute', '{0}', '1'); invoke(root, 'setAttribute', '{1}', style.zoom || ''); }} "
      "style.zoom = String({2}); const value = Number.parseFloat(getComputedStyle(root).zoom || style.zoom || '1'); "
      "return Number.isFinite(value) && value > 0 ? value : 1;",
      kZoomManaged, kZoomOriginal, number(factor)));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<double> Page::zoom_factor() const {
  Result<json> r = zoom_script(*this, fmt::format(
      "if (invoke(root, 'getAttribute', '{}') !== '1') return null; "
      "const raw = getComputedStyle(root).zoom || read(root, 'style').zoom || '1'; "
      "const value = Number.parseFloat(raw); return Number.isFinite(value) && value > 0 ? value : 1;",
      kZoomManaged));
  if (!r) return fail(std::move(r.error()));
  // A number means the zoom is managed. The script's own fallback turns a missing or non-positive
  // computed zoom into 1.
  if (r->is_number()) return r->get<double>();
  if (!r->is_null()) {
    return fail(TarnwickError::javascript(settings::value_did_not_return_message(
        "managed page zoom", {"a number or null", "数字或 null"}, cdp::compact_json(*r))));
  }
  // Null means the zoom is unmanaged or there is no root, so the visual viewport's zoom is used
  // instead.
  Result<json> metrics = execute_page_command_blocking(runtime_, client_page_, "Page.getLayoutMetrics",
                                                       json::object(), "Page::execute_cdp()");
  if (!metrics) return fail(std::move(metrics.error()));
  const json viewport = metrics->value("cssVisualViewport", json::object());
  // "zoom" is tried before "scale", and the first numeric field wins. A viewport with only scale
  // 1.5 gives 1.5, and one with neither gives 1.0.
  for (const char* key : {"zoom", "scale"}) {
    auto it = viewport.find(key);
    if (it != viewport.end() && it->is_number()) return it->get<double>();
  }
  return 1.0;
}

Status Page::reset_zoom_factor() const {
  // An unmanaged page is left untouched and the call still succeeds. A managed page gets its
  // original inline zoom back, or loses the property when that was empty, and both marker
  // attributes are removed.
  Result<json> r = zoom_script(*this, fmt::format(
      "if (invoke(root, 'getAttribute', '{0}') === '1') {{ "
      "const original = invoke(root, 'getAttribute', '{1}') || ''; const style = read(root, 'style'); "
      "if (original === '') {{ style.removeProperty('zoom'); }} else {{ style.zoom = original; }} "
      "invoke(root, 'removeAttribute', '{0}'); invoke(root, 'removeAttribute', '{1}'); }} return true;",
      kZoomManaged, kZoomOriginal));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// ---- Web Storage ----

Status Page::set_local_storage(std::string_view item, std::optional<std::string_view> value) const {
  return set_storage(*this, "localStorage", item, value);
}

Status Page::set_session_storage(std::string_view item, std::optional<std::string_view> value) const {
  return set_storage(*this, "sessionStorage", item, value);
}

// ---- clipboard ----

Status Page::ensure_clipboard_api_available(std::string_view operation) const {
  // This check runs before activation or any grant, so a page without a secure context fails as
  // unsupported_operation without side effects.
  Result<json> r =
      run_js_with_options("Boolean(window.isSecureContext && navigator.clipboard)", {}, true, std::nullopt);
  if (!r) return fail(std::move(r.error()));
  if (r->is_boolean() && r->get<bool>()) return {};
  return fail(TarnwickError::unsupported_operation(settings::clipboard_secure_context_required_message(operation)));
}

Status Page::clipboard_write_text(std::string_view text) const {
  if (Status s = ensure_clipboard_api_available("clipboard_write_text"); !s) return s;
  Result<std::string> literal = json_string(text);
  if (!literal) return fail(std::move(literal.error()));
  if (Status s = activate(); !s) return s;
  Result<std::uint64_t> timeout = javascript_timeout_ms();
  if (!timeout) return fail(std::move(timeout.error()));
  // A write with user activation needs no permission grant.
  cdp::runtime::EvaluateParams params{.expression = fmt::format("navigator.clipboard.writeText({}).then(() => true)", *literal),
                                      .user_gesture = true};
  // The write runs under the JavaScript timeout. Its true result is not inspected, so only a
  // rejected promise or a failed evaluation becomes an error.
  Result<json> r = evaluate_params_with_timeout(std::move(params), *timeout, javascript_timeout_text());
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<std::string> Page::clipboard_read_text() const {
  if (Status s = ensure_clipboard_api_available("clipboard_read_text"); !s) return fail(std::move(s.error()));
  if (Status s = activate(); !s) return fail(std::move(s.error()));
  // The grant is made per origin, so the page's own origin is read first and must be a string.
  Result<json> origin = evaluate("location.origin");
  if (!origin) return fail(std::move(origin.error()));
  if (!origin->is_string()) {
    return fail(TarnwickError::javascript(
        settings::value_did_not_return_message("location.origin", {"a string", "字符串"}, cdp::compact_json(*origin))));
  }
  // The target's browser context is read so the grant reaches a tab opened in its own context.
  Result<cdp::target::TargetInfo> info = runtime_->block_on(run_page_future_with_cdp_timeout(
      cdp::target::get_target_info(client_page_.session()), "read target info"));
  if (!info) return fail(std::move(info.error()));
  GrantScope scope{.origin = origin->get<std::string>(), .browser_context_id = info->browser_context_id};
  if (Status s = runtime_->block_on(set_clipboard_read(client_page_, scope, "granted", "grant clipboard read")); !s) {
    return fail(std::move(s.error()));
  }
  Result<json> r = run_js_with_options("navigator.clipboard.readText()", {}, true, std::nullopt);
  // Back to asking, whatever the read gave: the page keeps no read access.
  Status withdrawn =
      runtime_->block_on(set_clipboard_read(client_page_, std::move(scope), "prompt", "withdraw clipboard read"));
  // The read's error is reported ahead of the withdrawal's, yet the withdrawal was still attempted
  // whether or not the read failed.
  if (!r) return fail(std::move(r.error()));
  if (!withdrawn) return fail(std::move(withdrawn.error()));
  if (r->is_string()) return r->get<std::string>();
  return fail(TarnwickError::javascript(
      settings::value_did_not_return_message("clipboard read", {"text", "文本"}, cdp::compact_json(*r))));
}

}  // namespace tarnwick
