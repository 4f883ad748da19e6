/*
 * Holds the process-wide settings and builds every user-facing message in English or Chinese,
 * whichever the settings' language selects. One never-destroyed store keeps the settings behind a
 * reader-writer lock, plus an optional test override that replaces them wholesale. `snapshot()`
 * returns a copy under the shared lock, and `chinese()` takes a fresh snapshot on every call, so
 * each message uses the language in force when it is built. Each message helper passes an English
 * and a Chinese format string to `msg`, which chooses one and renders its arguments. `Word`
 * arguments render in the chosen language and paths render through `string()`. Timeout helpers
 * turn configured seconds into durations and whole milliseconds.
 */
#include "settings/settings.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "settings/text.h"

#ifndef TARNWICK_RESOURCE_DIR
// Used only when the build defines no resource directory; a relative path like this one is
// resolved against the process's working directory when files are opened.
#define TARNWICK_RESOURCE_DIR "resources"
#endif

namespace tarnwick::settings {

namespace {

// `value` holds the live settings. `override_value`, when set, is returned by `snapshot()` instead
// of `value`, whole rather than merged field by field. `mutex` guards both. The constructor fills
// in the suffix list path, so even a store nobody has configured yields a usable path.
struct Store {
  std::shared_mutex mutex;
  SettingsSnapshot value;
  std::optional<SettingsSnapshot> override_value;
  Store() { value.suffixes_list_path = default_suffixes_list_path(); }
};

// Created once, on first use, by whichever thread comes first, and never
// destroyed. Every message and every command timeout reads it, and such code
// may still be running while the process exits: the workers of a runtime
// whose last hold went inside one of its own tasks finish on their own, and
// an embedding interpreter may exit with runtimes, or callers inside them,
// still live. A store destroyed with the other statics would be read freed.
Store& store() {
  // The static is only a pointer, so no destructor for the store is registered to run at exit; the
  // object itself is deliberately leaked.
  static Store* const s = new Store;
  return *s;
}

// Gives the half of a `Word` that matches the message's language. This lets an argument such as a
// component name appear in the same language as the format string around it.
inline std::string_view pick(bool zh, Word w) { return zh ? w.zh : w.en; }
// Any other argument type is passed to fmt unchanged, by reference.
template <class T>
inline const T& pick(bool, const T& v) {
  return v;
}
// Paths are handed to fmt as their `string()` text.
inline std::string pick(bool, const std::filesystem::path& p) { return p.string(); }

// Reads the language exactly once, so the format string and every `Word` argument agree even if
// the language changes on another thread mid-call. `fmt::runtime` is needed because the format
// string is chosen at run time; a placeholder count that does not match the arguments then throws
// `fmt::format_error` instead of failing to compile.
template <class... A>
std::string msg(std::string_view en, std::string_view zh, const A&... args) {
  const bool z = chinese();
  return fmt::format(fmt::runtime(z ? zh : en), pick(z, args)...);
}

// Appends ": " and the trimmed detail, but only when the detail is present and not blank. For
// example, base "invalid url `x`" with detail "  bad host " gives "invalid url `x`: bad host",
// while a detail of "   " leaves the base unchanged.
std::string with_optional_detail(std::string base, std::optional<std::string_view> detail) {
  if (detail) {
    std::string_view d = text::trim(*detail);
    if (!d.empty()) {
      base += ": ";
      base += d;
    }
  }
  return base;
}

}  // namespace

std::filesystem::path resource_dir() { return std::filesystem::path(TARNWICK_RESOURCE_DIR); }
// With the default resource directory this yields resources/resources/suffixes.dat, relative to
// the working directory.
std::filesystem::path default_suffixes_list_path() { return resource_dir() / "resources" / "suffixes.dat"; }

// Returns a copy taken under the shared lock. Callers can keep using it after the lock is
// released, and writers are held up only for the time the copy takes.
SettingsSnapshot snapshot() {
  Store& s = store();
  std::shared_lock lock(s.mutex);
  return s.override_value ? *s.override_value : s.value;
}

namespace testing {
// Takes the exclusive lock, so no reader sees a half-written snapshot. Passing `std::nullopt`
// removes the override, and `snapshot()` goes back to the stored value.
void override_snapshot(std::optional<SettingsSnapshot> snapshot) {
  Store& s = store();
  std::unique_lock lock(s.mutex);
  s.override_value = std::move(snapshot);
}
}  // namespace testing

// Trims and ASCII-lowercases the code before comparing. " zh_CN " and "CN" both give "zh_cn", "EN"
// gives "en", and anything else gives none, including "zh-cn" with a hyphen and the empty string.
// The returned views point at string literals, so they stay valid after `lowered` is destroyed.
std::optional<std::string_view> normalize_language_code(std::string_view code) {
  std::string lowered = text::ascii_lower(text::trim(code));
  if (lowered == "zh_cn" || lowered == "cn") return "zh_cn";
  if (lowered == "en") return "en";
  return std::nullopt;
}

// Copies the whole snapshot on every call. An unset or unrecognised language counts as English.
bool chinese() {
  SettingsSnapshot s = snapshot();
  if (!s.language) return false;
  auto code = normalize_language_code(*s.language);
  return code && *code == "zh_cn";
}

std::string localized_message(std::string_view en, std::string_view zh) { return std::string(chinese() ? zh : en); }

// Unlike `with_optional_detail`, the detail is appended exactly as given, not trimmed, and only
// when it is not blank. For example, "save failed" with detail "disk full" gives "save failed:
// disk full".
std::string localized_error_with_detail(std::string_view en, std::string_view zh, std::string_view detail) {
  std::string out = localized_message(en, zh);
  if (!text::is_blank(detail)) {
    out += ": ";
    out += detail;
  }
  return out;
}

// Treats one tick of `Duration` as a nanosecond. NaN, infinities, zero and negative values all
// yield a zero duration. The product is formed in long double so that very large inputs can be
// compared against the tick limit before any conversion; at or above that limit the result
// saturates to `Duration::max()`. For example, 1.5 seconds gives 1'500'000'000 ticks.
Duration seconds_to_duration(double secs) {
  if (!std::isfinite(secs) || secs <= 0.0) return Duration::zero();
  // Round to the nearest nanosecond, halves to even (the default FP mode).
  long double nanos = std::nearbyint(static_cast<long double>(secs) * 1e9L);
  if (nanos >= static_cast<long double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanos));
}

// Both timeouts read the settings at call time, so a changed setting takes effect on the next
// call.
Duration cdp_timeout_duration() { return seconds_to_duration(snapshot().cdp_timeout_secs); }
Duration browser_connect_timeout_duration() { return seconds_to_duration(snapshot().browser_connect_timeout_secs); }

// Zero or negative durations give 0. Otherwise nanosecond ticks are divided down, truncating:
// 1'999'999 ns gives 1 ms and 999'999 ns gives 0.
std::uint64_t timeout_duration_millis(Duration d) {
  if (d.count() <= 0) return 0;
  // The duration type cannot exceed the unsigned 64-bit millisecond range.
  return static_cast<std::uint64_t>(d.count()) / 1'000'000ULL;
}

// With label "navigation" and 3000, the English text reads "navigation timed out after 3000 ms",
// wrapped as a timeout error.
TarnwickError timeout_error(std::string_view label, std::uint64_t millis) {
  return TarnwickError::timeout(msg("{} timed out after {} ms", "{} 等待超时（{} ms）", label, millis));
}

// NaN and the infinities are spelled out explicitly. Every other value uses fmt's shortest
// round-trip form, so 0.1 prints as "0.1" rather than a long expansion.
std::string shortest_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

// ---- Operation failures ----
std::string page_operation_failed_message(sv l, sv c) { return msg("page operation {} failed: {}", "页面操作 {} 失败: {}", l, c); }
// Each helper in this group takes the operation label first and the cause second, and both
// language templates keep that order.
std::string element_operation_failed_message(sv l, sv c) { return msg("element operation {} failed: {}", "元素操作 {} 失败: {}", l, c); }
std::string shadow_root_operation_failed_message(sv l, sv c) { return msg("ShadowRoot operation {} failed: {}", "ShadowRoot 操作 {} 失败: {}", l, c); }
std::string shadow_root_object_id_unavailable_message() { return msg("shadow root object id is unavailable", "shadow root 的 object id 不可用"); }
std::string shadow_root_host_not_found_message(sv c) { return msg("shadow root host element not found: {}", "没有找到 ShadowRoot host 元素: {}", c); }
std::string shadow_root_element_not_found_message() { return msg("shadow root element not found", "没有找到 shadow root 元素"); }
std::string alert_operation_failed_message(sv l, sv c) { return msg("alert operation {} failed: {}", "弹窗操作 {} 失败: {}", l, c); }
std::string browser_command_failed_message(sv l, sv c) { return msg("browser command {} failed: {}", "浏览器命令 {} 失败: {}", l, c); }
std::string browser_launch_operation_failed_message(sv l, sv c) { return msg("browser launch operation {} failed: {}", "浏览器启动操作 {} 失败: {}", l, c); }
std::string download_setup_operation_failed_message(sv l, sv c) { return msg("download setup operation {} failed: {}", "下载设置操作 {} 失败: {}", l, c); }
std::string listener_setup_operation_failed_message(sv l, sv c) { return msg("listener setup operation {} failed: {}", "监听器设置操作 {} 失败: {}", l, c); }
std::string interceptor_setup_operation_failed_message(sv l, sv c) { return msg("interceptor setup operation {} failed: {}", "拦截器设置操作 {} 失败: {}", l, c); }

// ---- State of a component ----
std::string component_not_running_message(Word c) { return msg("{} is not running", "{}未在运行", c); }
// `Word` parameters here are component names. `pick` renders them in the message's language, so
// the Chinese template gets the Chinese name.
std::string component_not_running_with_error_message(Word c, sv e) { return msg("{} is not running: {}", "{}未在运行: {}", c, e); }
std::string component_not_active_start_message(Word c) { return msg("{} is not active; call start() first", "{}未激活，请先调用 start()", c); }
std::string component_stopped_while_waiting_message(Word c) { return msg("{} stopped while waiting", "等待期间{}已停止", c); }
// The argument names the state whose lock is reported as poisoned.
std::string component_state_lock_poisoned_message(Word s) { return msg("{} lock poisoned", "{}锁已损坏", s); }
std::string call_interrupted_message() { return msg("the call was interrupted", "调用已被中断"); }
std::string tab_closed_message() { return msg("the tab was closed", "标签页已关闭"); }
// The argument is the URL whose document has not yet replaced about:blank.
std::string first_document_pending_message(sv u) {
  return msg("the tab still shows about:blank: its document from {} has not arrived yet", "标签页仍显示 about:blank：来自 {} 的文档尚未到达", u);
}
std::string tab_crashed_message() { return msg("the tab's renderer crashed", "标签页的渲染进程已崩溃"); }
std::string browser_connection_ended_message() { return msg("the connection to the browser ended", "与浏览器的连接已断开"); }
std::string javascript_dialog_open_message(sv type, sv text) { return msg("a JavaScript {} dialog is open: {}", "JavaScript {} 对话框正在显示: {}", type, text); }

// ---- Locators, queries and frames ----
std::string empty_locator_not_allowed_message() { return msg("empty locator is not allowed", "定位符不能为空"); }
std::string text_locator_requires_non_empty_text_message() { return msg("text locator requires non-empty text", "文本定位符需要非空文本"); }
std::string semantic_locator_requires_non_empty_value_message(sv f) { return msg("{} locator requires a non-empty value", "{} 定位符需要非空的值", f); }
std::string attribute_locator_requires_assignment_message(sv l) { return msg("attribute locator requires @name=value form: {}", "属性定位符需要 @name=value 形式: {}", l); }
std::string role_locator_invalid_message(sv l) { return msg("invalid role locator: {}", "无效的 role 定位符: {}", l); }
std::string unsupported_by_locator_message(sv b) { return msg("unsupported By locator: {}", "不支持的 By 定位符: {}", b); }
std::string invalid_css_selector_message(sv s, sv e) { return msg("invalid css selector `{}`: {}", "无效的 css selector `{}`: {}", s, e); }
// `n` is the nesting limit being reported, not the depth the selector actually reached.
std::string css_selector_nested_too_deep_message(std::size_t n) { return msg("selector nests deeper than {} levels", "选择器嵌套超过 {} 层", n); }
std::string invalid_xpath_query_message(sv x, sv e) { return msg("invalid xpath `{}`: {}", "无效的 xpath `{}`: {}", x, e); }
// The second argument names which engine limit stopped the evaluation.
std::string xpath_limit_message(sv x, sv l) {
  return msg("xpath `{}` stopped at the XPath engine's limit ({}): its answer would be incomplete",
             "xpath `{}` 在 XPath 引擎的限制处停止 ({}): 结果将不完整", x, l);
}
std::string xpath_thread_out_of_memory_message(sv x) {
  return msg("not enough memory to start the thread for xpath `{}`", "内存不足，无法为 xpath `{}` 启动线程", x);
}
std::string xpath_out_of_memory_message(sv x) {
  return msg("not enough memory to evaluate xpath `{}`", "内存不足，无法对 xpath `{}` 求值", x);
}
std::string xpath_path_not_found_message(sv p) { return msg("xpath path `{}` not found", "没有找到 xpath 路径 `{}`", p); }
std::string unsupported_xpath_path_message(sv p) { return msg("unsupported xpath path `{}`", "不支持的 xpath 路径 `{}`", p); }
// The index is printed inside brackets after the segment, so segment "div" with index 3 reads
// "xpath segment `div[3]` not found".
std::string xpath_segment_not_found_message(sv s, std::size_t i) { return msg("xpath segment `{}[{}]` not found", "没有找到 xpath 片段 `{}[{}]`", s, i); }
std::string invalid_xpath_segment_index_message(sv s) { return msg("invalid xpath segment index for `{}`", "xpath 片段 `{}` 的序号无效", s); }
std::string shadow_root_xpath_css_path_unresolved_message(sv p, sv e) { return msg("shadow root xpath css path `{}` could not be resolved: {}", "无法解析 shadow root xpath 的 css 路径 `{}`: {}", p, e); }
std::string relative_index_must_start_message(sv l) { return msg("{}: index must be >= 1", "{}: 序号必须 >= 1", l); }
std::string wait_for_locator_timed_out_message(sv l, sv e) { return msg("wait for element timed out: {} ({})", "等待元素超时: {}（{}）", l, e); }
std::string frame_element_not_found_message(sv l) { return msg("frame element not found: {}", "没有找到 frame 元素: {}", l); }
std::string frame_execution_context_unavailable_message(sv f) { return msg("frame execution context is unavailable: {}", "frame 执行上下文不可用: {}", f); }
std::string resolve_frame_owner_viewport_location_failed_message(sv f, sv e) { return msg("resolve frame owner viewport location failed for {}: {}", "解析 frame {} 的宿主元素视口位置失败: {}", f, e); }

// ---- Values returned by page scripts ----
std::string value_unavailable_message(sv l) { return msg("{} is unavailable", "{} 不可用", l); }
// `w` names the kind of value that was expected and renders in the message's language; `v` is the
// value that actually came back.
std::string value_did_not_return_message(sv l, Word w, sv v) { return msg("{} did not return {}: {}", "{} 没有返回{}: {}", l, w, v); }
std::string screenshot_clip_needs_both_corners_message() {
  return msg("screenshot clip requires both left_top and right_bottom", "截图裁剪需要同时提供 left_top 和 right_bottom");
}
std::string screenshot_clip_corners_reversed_message() {
  return msg("screenshot clip requires right_bottom to be greater than left_top", "截图裁剪要求 right_bottom 大于 left_top");
}
std::string screenshot_write_failed_message(sv p, sv c) {
  return msg("cannot write screenshot to {}: {}", "无法将截图写入 {}: {}", p, c);
}
std::string value_string_required_message(sv l, sv v) { return msg("{} did not return a string: {}", "{} 没有返回字符串: {}", l, v); }
std::string value_string_compatible_required_message(sv l, sv v) { return msg("{} did not return a string-compatible value: {}", "{} 没有返回可转为字符串的值: {}", l, v); }
std::string value_returned_non_string_entry_message(sv l, sv v) { return msg("{} returned a non-string entry: {}", "{} 返回了非字符串的条目: {}", l, v); }
std::string value_coordinate_not_numeric_message(sv l, sv a, sv v) { return msg("{} {} coordinate was not numeric: {}", "{} 的 {} 坐标不是数字: {}", l, a, v); }
std::string element_rect_corners_parse_failed_message(sv e) { return msg("failed to parse element rect corners: {}", "解析元素矩形角点失败: {}", e); }
std::string element_rect_corners_unexpected_value_message(sv v) { return msg("element rect corners returned unexpected value: {}", "元素矩形角点返回了意外的值: {}", v); }

std::string node_detached_without_query_source_message() { return msg("the original node is detached and has no unique query source", "原节点已失效，且没有可用于唯一重新定位的查询来源"); }
std::string node_detached_during_operation_message(sv t) { return msg("the node left its document while the operation ran ({})", "节点在操作进行中离开了文档（{}）", t); }
std::string element_has_no_query_source_message() { return msg("element has no query source", "元素没有查询来源"); }
std::string relocation_matched_no_element_message(sv l) { return msg("relocation query matched no element: {}", "重新定位查询没有匹配任何元素：{}", l); }
std::string relocation_matched_several_message(std::size_t n, sv l) { return msg("relocation query matched {} elements: {}", "重新定位查询匹配了 {} 个元素：{}", n, l); }
// `n` counts the relocations attempted, and `p` describes the element's query path.
std::string relocation_exhausted_message(int n, sv p) { return msg("element stayed detached after {} relocations: {}", "元素在 {} 次重新定位后仍然失效：{}", n, p); }
// The first argument is the time window in milliseconds within which the element kept detaching
// after each relocation.
std::string relocation_timed_out_message(std::uint64_t ms, sv p) { return msg("element left its document again each time it was found within {} ms: {}", "元素在 {} 毫秒内每次被重新找到后都又离开了文档：{}", ms, p); }
std::string resolved_node_has_no_object_id_message() { return msg("resolved node has no object id", "解析出的 node 没有 object id"); }
std::string state_script_not_bool_message(sv l, sv v) { return msg("{} state script did not return a bool: {}", "{} 状态脚本未返回布尔值: {}", l, v); }
std::string element_tag_name_unavailable_message() { return msg("element tagName is unavailable", "element tagName 不可用"); }

// ---- Pointer actions ----
std::string click_failed_no_rect_message() { return msg("click failed because element has no rect", "点击失败，因为元素没有位置及大小"); }
std::string click_failed_not_stopped_message() { return msg("click failed because element did not stop moving", "点击失败，因为元素未停止移动"); }
std::string click_failed_hidden_or_disabled_message() { return msg("click failed because element is hidden or disabled", "点击失败，因为元素被隐藏或被禁用"); }
std::string click_failed_outside_viewport_message() { return msg("click failed because element is outside the viewport", "点击失败，因为元素不在视口内"); }
std::string click_failed_covered_message() { return msg("click failed because element is covered", "点击失败，因为元素被遮挡"); }
std::string element_no_visible_rect_message() { return msg("element does not have a visible rect", "元素没有可见位置及大小"); }
// The `std::string_view` converts to a present optional, so only a blank `e` leaves the bare base
// message.
std::string resolve_frame_viewport_offset_failed_message(sv e) {
  return with_optional_detail(msg("resolve frame viewport offset failed", "解析 frame 视口偏移失败"), e);
}
std::string element_frame_viewport_offset_unavailable_message() { return msg("element frame viewport offset unavailable", "元素 frame 视口偏移不可用"); }
std::string hover_failed_message() {
  return msg("hover failed because element is not visible, stable, or able to receive pointer events", "悬停失败，因为元素不可见、不稳定或无法接收指针事件");
}
std::string submit_failed_no_form_message() { return msg("submit failed because element is not associated with a form", "提交失败，因为元素不属于任何表单"); }

std::string frame_element_has_no_frame_id_message() { return msg("frame element has no frame id", "frame 元素没有 frame id"); }
std::string resolved_frame_owner_has_no_object_id_message() { return msg("resolved frame owner has no object id", "解析出的 frame owner 没有 object id"); }
std::string scan_frame_for_marker_failed_message(sv f, sv e) { return msg("scan frame {} for marker failed: {}", "扫描 frame {} 中的 marker 失败: {}", f, e); }
std::string scan_frame_for_marker_javascript_failed_message(sv f, sv e) { return msg("scan frame {} for marker failed: javascript evaluation failed: {}", "扫描 frame {} 中的 marker 失败: JavaScript 执行失败: {}", f, e); }
std::string element_rect_corner_not_two_coordinates_message() { return msg("element rect corner did not contain exactly two coordinates", "元素 rect corner 未包含恰好两个坐标"); }
std::string coordinate_pair_parse_failed_message(sv l, sv e) { return msg("failed to parse {} coordinate pair: {}", "解析 {} 坐标对失败: {}", l, e); }
std::string coordinate_pair_missing_message(sv l) { return msg("{} did not return a coordinate pair", "{} 未返回坐标对", l); }
std::string coordinate_pair_not_two_message(sv l) { return msg("{} did not return exactly two coordinates", "{} 未返回恰好两个坐标", l); }

// ---- Pages, browser and page services ----
std::string no_new_tab_message() { return msg("failed to wait for new tab", "没有等到新标签页"); }
std::string tab_close_refused_message() { return msg("the browser did not close the tab (success: false)", "浏览器没有关闭标签页 (success: false)"); }
// `n` is the number of close attempts already made.
std::string tab_still_open_after_closes_message(std::size_t n) { return msg("the tab was still open after {} closes", "关闭 {} 次后标签页仍未关闭", n); }
std::string page_connect_timed_out_message(sv t) { return msg("page connect timed out: {}", "连接页面超时: {}", t); }
std::string page_connect_held_by_dialog_message(sv t, sv d) {
  return msg("page connect timed out: {} ({})", "连接页面超时: {}（{}）", t, d);
}
std::string browser_backed_page_only_message(sv o) { return msg("{} is only available on browser-backed pages", "{} 只能用于由浏览器驱动的页面", o); }
// `d` may be none. When present, it is appended after the hint through `with_optional_detail`.
std::string invalid_url_message(sv u, std::optional<sv> d) {
  return with_optional_detail(msg("invalid url `{}`, maybe add `http://`?", "无效的 url `{}`，也许要加上 `http://`？", u), d);
}
std::string invalid_file_url_message(sv u, std::optional<sv> d) {
  return with_optional_detail(msg("invalid file url: {}", "无效的文件 url: {}", u), d);
}
// The path is rendered through its `string()` text by the path overload of `pick`.
std::string build_file_url_failed_message(const std::filesystem::path& p) { return msg("failed to build file url for {}", "无法为 {} 生成文件 url", p); }
// The factor goes through `shortest_double`, so NaN and infinities print readably in the message.
std::string zoom_factor_must_be_positive_message(double f) {
  return msg("zoom factor must be a positive finite number: {}", "缩放比例必须是有限的正数: {}", shortest_double(f));
}
std::string clipboard_secure_context_required_message(sv o) {
  return msg("{}() requires a secure-context page with navigator.clipboard", "{}() 需要带有 navigator.clipboard 的安全上下文页面", o);
}
std::string scroll_amount_must_be_finite_message(double a) {
  return msg("scroll amount must be a finite number: {}", "滚动距离必须是有限的数: {}", shortest_double(a));
}
std::string page_url_not_found_message() { return msg("Page url not found", "没有找到页面 url"); }
std::string blank_page_cookie_message() { return msg("Blank page can not have cookie", "空白页面不能设置 cookie"); }
std::string data_url_page_cookie_message() { return msg("Data URL page can not have cookie", "Data URL 页面不能设置 cookie"); }
std::string cookie_restore_failed_message(sv r, sv e) {
  return msg("{}; putting back the cookies it removed failed: {}", "{}；恢复被删除的同名 cookie 失败: {}", r, e);
}
std::string unsupported_key_message(sv k) { return msg("unsupported key: {}", "不支持的按键: {}", k); }
std::string input_failed_not_ready_message() {
  return msg("input failed because element is not visible, enabled, or editable", "输入失败，因为元素不可见、未启用或不可编辑");
}
std::string set_file_input_requires_at_least_one_file_message() {
  return msg("set_file_input_files() requires at least one file", "set_file_input_files() 至少需要一个文件");
}
std::string upload_requires_at_least_one_file_message() { return msg("upload_files() requires at least one file", "upload_files() 至少需要一个文件"); }
std::string upload_path_empty_message() { return msg("an upload path must not be empty", "上传路径不能为空"); }
// As with the other path-taking helpers, the path appears as its `string()` text in both
// languages.
std::string upload_file_not_found_message(const std::filesystem::path& p) { return msg("upload file {} does not exist", "上传文件 {} 不存在", p); }
std::string upload_file_not_regular_message(const std::filesystem::path& p) {
  return msg("upload file {} is not a regular file", "上传文件 {} 不是普通文件", p);
}
// `owner` is the process that started or attached the browser and `current` is the calling
// process; both are printed as plain integers.
std::string foreign_process_message(long owner, long current) {
  return msg("this browser was started or attached by process {} and cannot be used from process {} (a child made by "
             "fork): launch or connect a new browser in this process",
             "此浏览器由进程 {} 启动或连接，不能在进程 {} 中使用（fork 出的子进程）：请在本进程中重新启动或连接浏览器", owner, current);
}
std::string path_with_embedded_null_message(Word w) { return msg("embedded null byte in {}", "{} 中含有空字节", w); }
// The rejected value is printed with `shortest_double`, so NaN shows as "NaN" instead of being
// formatted by fmt.
std::string invalid_diff_threshold_message(double v) {
  return msg("argument 'threshold': expected a number from 0 to 1, got {}", "参数 'threshold': 应为 0 到 1 之间的数，实际为 {}", shortest_double(v));
}
std::string intercepted_request_no_longer_pending_message(sv id) { return msg("intercepted request `{}` is no longer pending", "被拦截的请求 `{}` 已不再挂起", id); }
std::string invalid_regex_message(Word w, sv p, sv e) { return msg("invalid {} regex `{}`: {}", "无效的{}正则表达式 `{}`: {}", w, p, e); }
std::string listener_response_body_decode_failed_message(sv e) { return msg("failed to decode listener response body: {}", "解码监听到的响应体失败: {}", e); }

// ---- Launch options ----
std::string invalid_load_mode_message(sv v) { return msg("load mode must be one of normal/eager/none, got {}", "加载模式必须是 normal/eager/none 之一，实际为 {}", v); }
std::string invalid_download_file_exists_mode_message(sv v) {
  return msg("download file-exists mode must be one of rename/overwrite/skip, got {}", "下载文件已存在时的处理方式必须是 rename/overwrite/skip 之一，实际为 {}", v);
}
std::string invalid_launch_options_ini_field_message(sv f, sv d) { return msg("invalid {} in launch options ini: {}", "启动配置 ini 中的 {} 无效: {}", f, d); }
std::string invalid_launch_options_ini_field_expected_message(sv f, sv e) {
  return msg("invalid {} in launch options ini: expected {}", "启动配置 ini 中的 {} 无效: 应为 {}", f, e);
}
// `a` is a `Word` naming the action that failed. The English template puts it after "failed to",
// while the Chinese template puts it first.
std::string browser_config_path_failed_message(Word a, const std::filesystem::path& p, sv e) {
  return msg("failed to {} at browser config path {}: {}", "{}（浏览器配置路径 {}）失败: {}", a, p, e);
}
std::string browser_temp_dir_create_failed_message(Word w, const std::filesystem::path& p, sv e) {
  return msg("failed to create browser {} temp dir {}: {}", "创建浏览器{}临时目录 {} 失败: {}", w, p, e);
}
// `a` is the argument name shown in quotes, and `v` is the rejected number, printed by
// `shortest_double`.
std::string invalid_timeout_seconds_message(sv a, double v) {
  return msg("argument '{}': expected a finite number of seconds that is not negative, got {}",
             "参数 '{}': 应为有限且不为负的秒数，实际为 {}", a, shortest_double(v));
}
std::string user_data_path_not_a_directory_message(const std::filesystem::path& p) {
  return msg("browser user data path {} is not a directory", "浏览器用户数据路径 {} 不是目录", p);
}
std::string user_data_path_dangling_link_message(const std::filesystem::path& p) {
  return msg("browser user data path {} is a symbolic link to nothing", "浏览器用户数据路径 {} 是指向不存在目标的符号链接", p);
}

// ---- HTTP session ----
std::string session_request_failed_message(sv m, sv u, sv e) { return msg("session {} request failed for {}: {}", "session {} 请求 {} 失败: {}", m, u, e); }
std::string session_request_retry_loop_exited_message() { return msg("session request retry loop exited unexpectedly", "session 请求重试循环意外退出"); }
std::string session_response_body_read_failed_message(sv u, sv e) { return msg("failed to read session response body for {}: {}", "读取 session 响应体 {} 失败: {}", u, e); }
std::string session_client_build_failed_message(sv e) { return msg("failed to build session client: {}", "构建 session 客户端失败: {}", e); }
std::string session_identity_parse_failed_message(sv e) { return msg("failed to parse session identity: {}", "解析 session 身份证书失败: {}", e); }
// Formats directly rather than through `msg` because `kind` is plain text that still needs
// translating. "cert" and "key" map to their Chinese words, and any other kind is printed as
// given. The English text leaves out the word "session", which the Chinese text includes.
std::string session_cert_read_failed_message(sv kind, const std::filesystem::path& p, sv e) {
  const bool z = chinese();
  if (!z) return fmt::format("failed to read {} {}: {}", kind, p.string(), e);
  sv zh_kind = kind == "cert" ? sv("证书") : kind == "key" ? sv("密钥") : kind;
  return fmt::format("读取 session {} {} 失败: {}", zh_kind, p.string(), e);
}
std::string invalid_session_proxy_message(sv s, sv p, sv e) { return msg("invalid session {} proxy `{}`: {}", "无效的 session {} 代理 `{}`: {}", s, p, e); }
std::string session_local_file_failed_message(sv a, const std::filesystem::path& p, sv e) {
  // `a` is the action text, such as a verb phrase, placed after "failed to" in English.
  return msg("failed to {} session local file {}: {}", "{} session 本地文件 {} 失败: {}", a, p, e);
}
std::string session_download_file_failed_message(sv a, const std::filesystem::path& p, sv e) {
  return msg("failed to {} session download file {}: {}", "session 下载文件 {} 失败 {}: {}", a, p, e);
}
std::string session_download_path_resolve_failed_message(const std::filesystem::path& p, sv e) {
  return msg("failed to resolve session download path {}: {}", "解析 session 下载路径 {} 失败: {}", p, e);
}
std::string session_cookie_requires_url_or_domain_message(sv n) {
  return msg("session cookie `{}` requires either url or domain", "session cookie `{}` 必须设置 url 或 domain", n);
}
// Takes the two differing header values as text, exactly as they should appear in the refusal.
std::string session_conflicting_content_length_message(sv a, sv b) {
  return msg("response refused: conflicting Content-Length values {} and {}", "响应被拒绝: Content-Length 值 {} 与 {} 冲突", a, b);
}
std::string session_invalid_content_length_message(sv v) {
  return msg("response refused: invalid Content-Length value `{}`", "响应被拒绝: Content-Length 值 `{}` 无效", v);
}
std::string session_response_header_too_large_message() {
  // The 100 KB figure in the text refers to curl's own header limit.
  return msg("response header over curl's 100 KB limit", "响应头超过 curl 的 100 KB 上限");
}
std::string session_response_head_cut_message() {
  return msg("the connection closed inside the response head, before its status and headers were complete",
             "连接在响应头中途关闭，状态行和响应头尚未完整");
}
// Signals that the request was deliberately not retried because it may already have reached the
// server.
std::string session_request_not_sent_again_message() {
  return msg("the connection closed before any answer; the request may have reached the server and was not sent again",
             "连接在收到任何响应前已关闭，请求可能已到达服务器，未再次发送");
}
std::string session_response_out_of_memory_message() {
  return msg("not enough memory to receive the response", "内存不足，无法接收响应");
}
std::string session_body_decode_failed_message(sv c, sv e) {
  return msg("cannot decode the {} content coding: {}", "无法解码 {} 内容编码: {}", c, e);
}
std::string session_coded_body_cut_short_message() {
  return msg("the compressed stream was cut short", "压缩数据流被截断");
}
std::string session_coded_body_trailing_bytes_message() {
  return msg("bytes follow the end of the compressed stream", "压缩数据流结束后还有多余的字节");
}
std::string session_unknown_content_coding_message() {
  return msg("not a content coding this client can undo", "客户端无法解码此内容编码");
}
// `most` is the largest number of stacked content codings the client accepts; the message reports
// that this count was exceeded.
std::string session_too_many_content_codings_message(std::size_t most) {
  return msg("more than {} content codings", "内容编码超过 {} 层", most);
}

}  // namespace tarnwick::settings
