// An Element: a handle on one live DOM element of a tab.
//
//   Result<Element> item = page.find("css:#list");
//   Result<std::vector<Element>> rows = item->find_all("css:li");
//   Result<std::optional<std::string>> text = (*rows)[0].text();
//
// An element is a cheap value: the client's handle on the node, the chain of
// locators that found it (when it can be found again) and copies of its
// page's shared handles, so it works without the Page that made it. It never
// changes once made; the builders consume it and return a new value.
//
// Mutating operations and child lookups first make sure the node is still
// in its document and, when it is not, find it again through its locator
// chain (resolved_for_operation); reads and state checks act on the node as
// it is. An operation's steps run on its own copy of the element
// (checking_connection), whose scripts first ask whether the node is still
// connected: a step on a node that the page has replaced meanwhile fails at
// once, and the operation starts again on the node found again, unless its
// first press or key has gone out (ActionInputs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "cdp/client.h"
#include "cdp/domain_dom.h"
#include "cdp/domain_input.h"
#include "cdp/keyboard_layout.h"
#include "cdp/runtime.h"
#include "command/executor.h"
#include "element_list/elements_one_config.h"
#include "error/error.h"
#include "locator/locator.h"
#include "settings/settings.h"
#include "tab/tab.h"
#include "upload/upload_tracker.h"

namespace tarnwick {

// The marker attribute stamped on nodes to find them again.
inline constexpr std::string_view kElementMarkerAttribute = "data-tarnwick-marker";

// The element module's process-wide marker counter: each call takes one batch
// (1, 2, ...), never the same twice.
std::uint64_t next_marker_batch();
// "tarnwick-{batch}".
std::string marker_batch_base(std::uint64_t batch);

// An (x, y) pair of CSS pixels, or a (width, height) size.
using Point = std::pair<double, double>;
// A point rounded to whole CSS pixels.
using TargetPoint = std::pair<std::int64_t, std::int64_t>;

// The mouse button of a click: sent as its name in `button`, and as its bit
// in `buttons` while it is held.
enum class MouseButton { None, Left, Right, Middle, Back, Forward };
// "none", "left", "right", "middle", "back", "forward".
std::string_view mouse_button_name(MouseButton button);
// 0, 1, 2, 4, 8, 16.
int mouse_button_bit(MouseButton button);

// The text argument of element input: one text, or a list of texts and key
// names.
struct ActionsInput {
  std::variant<std::string, std::vector<std::string>> value;
  ActionsInput(std::string text) : value(std::move(text)) {}
  ActionsInput(const char* text) : value(std::string(text)) {}
  ActionsInput(std::string_view text) : value(std::string(text)) {}
  ActionsInput(std::vector<std::string> items) : value(std::move(items)) {}
};

// How an element is cleared.
enum class ClearMode { Keyboard = 0, Script = 1 };

class ShadowRoot;
// The page layer's handle on a tab (page_wrapper builds one).
class Page;

// The tab's handles (runtime, client_page, element_config, frame_cache,
// frame_config_cache, browser) come from TabHandles; each element holds its
// own copy.
class Element : public TabHandles {
 public:
  // ---- members ----
  cdp::dom::ClientElement client_element;
  // The locators from the page root that found the element, outermost first;
  // absent when the element cannot be found again.
  std::optional<std::vector<Locator>> query_path;
  // Copied from the page; the element code never reads it.
  std::optional<UploadTracker> upload_tracker;
  // The default script timeout (the browser's script timeout; 30000 without).
  std::uint64_t javascript_timeout_ms = 30000;
  // Set on an operation's own copy of its target only: each of the library's
  // scripts on the element (run_world_js) first asks whether the node is
  // still connected and fails with node_detached_error() when it is not, in
  // the same round trip; operations run on such a copy leave the restarts to
  // the operation that made it. Elements handed out never have it.
  bool steps_check_connection = false;

  // ---- builders ----
  // An element of `page` with the page's handles and no query path
  // (src/page/element_page.cpp).
  static Element from_page(const Page& page, cdp::dom::ClientElement client, std::uint64_t javascript_timeout_ms);
  Element with_query_path(std::vector<Locator> path) &&;
  // The path with `locator` appended; absent when this element has none.
  std::optional<std::vector<Locator>> query_path_with(Locator locator) const;
  Element with_config_handles(ElementsOneConfigHandle config, FrameCache frames, FrameConfigCache frame_configs) &&;
  // The same scope and path, another node (never checking_connection).
  Element from_resolved_inner(cdp::dom::ClientElement client) const;
  // The same element, as an operation's steps see it (steps_check_connection).
  Element checking_connection() const;
  // The element's tab as a Page (the cached page when there is one;
  // src/page/element_page.cpp). Include "page/page.h" to use it.
  Page page_wrapper() const;

  // ---- JavaScript (element/js.cpp) ----
  // The script (or the text of the UTF-8 file it names) with `this` bound to
  // the element; the reply's primitive value, null for anything else.
  Result<nlohmann::json> run_js(std::string script) const;
  Result<nlohmann::json> run_js_with_options(std::string script, const std::vector<nlohmann::json>& args,
                                             bool as_expression, std::optional<std::uint64_t> timeout_ms) const;
  // Runtime.callFunctionOn on the element (no returnByValue) under the
  // script deadline (at least 1 ms), or none when no timeout is given.
  // `user_gesture` runs it as if the user acted (a script click that opens
  // a file chooser or a popup needs that).
  cdp::Task<Result<cdp::runtime::EvaluateResult>> call_js_fn_with_timeout(std::optional<std::uint64_t> timeout_ms,
                                                                          std::string function_declaration,
                                                                          bool await_promise,
                                                                          bool user_gesture = false) const;
  // The same on the element's lookup-world object, where no page script
  // reaches: the road of the library's own scripts.
  cdp::Task<Result<cdp::runtime::EvaluateResult>> call_world_fn_with_timeout(std::optional<std::uint64_t> timeout_ms,
                                                                             std::string function_declaration,
                                                                             bool user_gesture = false) const;
  // The library's own scripts: `body` (statements with read and invoke, see
  // cdp/domain_dom.h) run on the element's lookup-world object under the
  // script timeout; the reply's primitive value, null for anything else (a
  // throw included), as run_js gives.
  Result<nlohmann::json> run_world_js(std::string_view body, bool user_gesture = false) const;

  // ---- reads (element/reads.cpp); none relocates ----
  Result<std::optional<std::string>> text() const;
  Result<std::optional<std::string>> html() const;
  Result<std::optional<std::string>> inner_html() const;
  Result<std::optional<nlohmann::json>> property(std::string name) const;
  Result<std::optional<std::string>> attr(std::string_view name) const;
  Result<std::string> tag() const;
  Status set_attr(std::string_view name, std::string_view value) const;
  Status remove_attr(std::string_view name) const;

  // ---- identity and relocation (element/identity.cpp) ----
  // The time an operation under a timeout has for every start it makes,
  // relocations included.
  struct OperationTime {
    WaitClock::time_point deadline;
    std::uint64_t timeout_ms = 0;
  };
  // None when the node is still connected; else the element found again
  // through the query path; or the error of that search. With `time`, the
  // search ends at its deadline (relocation_timed_out_error).
  Result<std::optional<Element>> resolved_for_operation(const OperationTime* time = nullptr) const;
  // Runs `op` on the element, or on the relocated element when the node has
  // left its document: each relocated element is checked again, at most
  // kMaxRelocations times, then ElementDetached. `op` gets the element
  // checking_connection. An `op` that fails because its node left its
  // document meanwhile (left_its_document: the document went, or a step
  // found the node no longer connected) starts again the same way, as often,
  // unless it sent its first press or key (ActionInputs). Run on an element
  // that is already checking_connection (inside another operation's step),
  // `op` runs on it at once, and the outer operation restarts.
  template <class T, class Op>
  Result<T> with_resolved(Op op) const;
  // The same for an operation that gives no value.
  template <class Op>
  Status with_resolved_status(Op op) const;
  // with_resolved for an operation under a timeout, run as op(target,
  // timeout_ms): its first start has the whole timeout, a start after a node
  // that left its document what is left of it, and the searches for the
  // node end at the same deadline; with nothing left, ElementDetached
  // (relocation_timed_out_error).
  template <class T, class Op>
  Result<T> with_resolved_within(std::uint64_t timeout_ms, Op op) const;
  // with_resolved whose searches for the node end at `time`'s deadline when
  // one is given.
  template <class T, class Op>
  Result<T> with_resolved_until(const OperationTime* time, Op op) const;
  template <class Op>
  Status with_resolved_status_within(std::uint64_t timeout_ms, Op op) const;
  Result<cdp::dom::ClientElement> resolve_unique_query_path(const OperationTime* time = nullptr) const;
  // An element (no query path) for a node of this element's tab; the lookup
  // failure becomes ElementNotFound with `not_found_detail`.
  Result<Element> resolve_node_id(std::int64_t node_id, std::string_view not_found_detail) const;
  Result<std::int64_t> resolve_backend_node_to_node_id(std::int64_t backend_node_id) const;

  // ---- lookups below the element (element/lookup.cpp) ----
  Result<Element> find(std::string_view locator) const;
  Result<std::vector<Element>> find_all(std::string_view locator) const;
  Result<std::vector<Element>> find_all_by_xpath(std::string_view xpath) const;
  // The shadow root the element hosts, of any type; none without one
  // (src/shadow_root/). Include "shadow_root/shadow_root.h" to use it.
  Result<std::optional<ShadowRoot>> shadow_root() const;

  // ---- state checks and waits (element/state.cpp); none relocates ----
  Result<bool> is_displayed() const;
  Result<bool> is_enabled() const;
  // False when the check cannot run.
  Result<bool> is_alive() const;
  Result<bool> is_in_viewport() const;
  Result<bool> is_covered() const;
  Result<bool> wait_until_displayed(std::uint64_t timeout_ms) const;
  Result<bool> wait_until_hidden(std::uint64_t timeout_ms) const;
  Result<bool> wait_until_not_covered(std::uint64_t timeout_ms) const;

  // ---- geometry and frame offsets (element/geometry.cpp) ----
  // Corners (top-left, top-right, bottom-right, bottom-left) in the viewport
  // of the element's own document; none for a box without width or height.
  Result<std::optional<std::vector<Point>>> rect_viewport_corners() const;
  // The same in page coordinates (plus the document's scroll offset).
  Result<std::optional<std::vector<Point>>> rect_corners() const;
  Result<bool> has_rect() const;
  // The centre of the viewport box (the mean of its left and right edges and
  // of its top and bottom edges); none without a box.
  Result<std::optional<Point>> rect_viewport_midpoint() const;
  // Where the pointer aims, in the viewport of the element's own document:
  // with an offset given, the box's top-left corner moved by the offsets (a
  // missing one counts as 0), else the box's midpoint; rounded to whole
  // pixels, halves away from zero. PageOperation "element does not have a
  // visible rect" without a box.
  Result<TargetPoint> offset_target_point(std::optional<double> offset_x, std::optional<double> offset_y) const;
  // (width, height) from rect_corners.
  Result<std::optional<Point>> rect_size() const;
  // Where the viewport of the element's frame lies in the top-level viewport:
  // (0, 0) at the top; none when the browser cannot lay the owner out.
  Result<std::optional<Point>> frame_viewport_offset() const;
  // The first point of a frame owner's content box; none when the owner has
  // no box.
  Result<std::optional<Point>> frame_owner_viewport_location(std::string_view frame_id) const;

  // ---- pointer actions (element/pointer.cpp) ----
  // A left click through dispatched mouse events once the element is ready
  // (scrolled into view, boxed, still, enabled, displayed, in the viewport,
  // not covered); true on every successful path. 1500 ms by default.
  Result<bool> click() const;
  Result<bool> click_with_timeout(std::uint64_t timeout_ms) const;
  Result<bool> click_with_options(bool by_js, std::optional<std::uint64_t> timeout_ms, bool wait_stable) const;
  Status hover() const;
  Status hover_with_timeout(std::uint64_t timeout_ms) const;
  // The hover's checks (box, standing still, displayed, in the viewport, not
  // covered: each once, no waiting but for the stillness), then the mouse
  // onto the element: without offsets to a point inside it, with one to
  // offset_target_point moved by the frame's offset.
  Status hover_with_offset_and_timeout(std::optional<double> offset_x, std::optional<double> offset_y,
                                       std::uint64_t timeout_ms) const;
  // Into view (mode 0); into view with its vertical centre at the viewport's
  // (1); into view, and centred only when something covers it (2). Other
  // modes act as 0.
  Status scroll_to_see(int mode = 0) const;
  Status submit() const;
  // The click itself, on an element found ready: scrolled into view once
  // more, then clicked at its click point (horizontally centred, 3 px below
  // the top border) or, with an offset given, at its top-left corner moved
  // by the offsets; in top-level viewport pixels, rounded.
  Status click_at_runtime(std::optional<double> offset_x, std::optional<double> offset_y, MouseButton button,
                          std::uint32_t click_count) const;
  // For each click i = 1 .. click_count (at least one): a move to the point,
  // a press with clickCount i, a release. A dialog opened by a press or a
  // release ends it there, as done.
  Status dispatch_mouse_click(Point point, MouseButton button, std::uint32_t click_count) const;
  // True once two page-corner samples 100 ms apart are equal.
  Result<bool> wait_until_stop_moving(std::uint64_t timeout_ms) const;

  // ---- keyboard, text input, clearing and focus (element/keyboard.cpp) ----
  Status input_with_options_and_timeout(ActionsInput text, bool clear, bool by_js, std::uint64_t timeout_ms) const;
  Status input_keys_with_options_and_timeout(std::vector<std::string> values, bool clear, bool by_js,
                                             std::uint64_t timeout_ms) const;
  Status press_key(std::string_view key) const;
  Status press_key_with_modifiers(std::string_view key, std::uint32_t modifiers) const;
  Status type_or_press(std::string_view text) const;
  Status focus() const;
  Status clear() const;
  Status clear_with_timeout(std::uint64_t timeout_ms) const;
  Status clear_with_mode(ClearMode mode) const;
  Status clear_with_mode_and_timeout(ClearMode mode, std::uint64_t timeout_ms) const;
  Status prepare_for_keyboard_input(std::uint64_t timeout_ms) const;
  Status set_text_value(std::string_view text) const;

  // ---- file inputs (element/file_input.cpp) ----
  Status set_file_input_files(UploadFilesInput files) const;

  // Elements from the browser's point of view: the same remote object.
  bool same_handle_as(const Element& other) const { return client_element.object_id == other.client_element.object_id; }
};

// How often an operation restarts on a freshly relocated element before it
// gives up: a page whose nodes never read as connected would loop forever.
inline constexpr int kMaxRelocations = 3;

// ElementDetached for an operation whose relocated element never read as
// connected, or kept leaving its document before the operation was done.
TarnwickError relocation_exhausted_error(const Element& element);

// ElementDetached for an operation whose node left its document each time
// it was found again, until its timeout was spent.
TarnwickError relocation_timed_out_error(const Element& element, std::uint64_t timeout_ms);

// True when a failure says that the node's document or world is gone: its
// execution context or remote object no longer exists, a navigation cut the
// call short, or the node has no document in a frame any more; or that the
// node itself is no longer connected (detached_from_document). The node has
// left its document, as a connection check answering false says.
bool left_its_document(const TarnwickError& failure);

// True when a failure says that the node is no longer connected: the
// browser's answer for such a node to a DOM command (a scroll into view), or
// node_detached_error().
bool detached_from_document(const TarnwickError& failure);

// ElementDetached for a step of an operation whose node is no longer
// connected (the page removed or replaced it).
TarnwickError node_detached_error();

// The input events of the action running on this thread: whether its first
// mouse press, key or typed text has gone out, after which the action is
// never started again (it would press or type twice). The outermost action
// of the thread opens the record (an element operation, or a page shortcut
// around the operations it runs); actions nested in it share it. The input
// code marks it just before it sends.
class ActionInputs {
 public:
  ActionInputs();
  ~ActionInputs();
  ActionInputs(const ActionInputs&) = delete;
  ActionInputs& operator=(const ActionInputs&) = delete;
  // True once the thread's open record was marked.
  bool sent() const;
  // Marks the thread's open record, if any.
  static void sending();

 private:
  bool sent_ = false;
};

// ---- pure helpers ----

// The relative form of an XPath: trimmed; one starting with "/" gets "."
// in front ("//a" becomes ".//a"); anything else unchanged.
std::string relative_xpath(std::string_view xpath);
// The element at a 1-based position: ElementNotFound "{label}: index must be
// >= 1" for 0, ElementNotFound with the label alone past the end.
Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view label);

// The function declaration that runs a script with `args` and `this` bound
// to the element (expression or statement form).
Result<std::string> build_js_invocation(std::string_view script, const std::vector<nlohmann::json>& args,
                                        bool as_expression);

// A coordinate pair from a script: a two-number array, or its JSON text.
Result<Point> value_as_f64_pair(const nlohmann::json& value, std::string_view label);
// The answer of a corner script: null for no box, else the JSON text of a
// list of (x, y) corners.
Result<std::optional<std::vector<Point>>> rect_corners_from_value(const nlohmann::json& value);

// JSON results of scripts.
Result<bool> value_as_bool(const nlohmann::json& value, std::string_view label);
Result<std::string> value_as_string(const std::optional<nlohmann::json>& value, std::string_view label);
Result<std::optional<std::string>> value_as_optional_string(const std::optional<nlohmann::json>& value,
                                                            std::string_view label);

// ---- run-under-timeout wrappers (awaited inside the runtime) ----

// PageOperation "element operation {} failed: {}".
TarnwickError element_operation_error(std::string_view label, const TarnwickError& client_error);
TarnwickError element_operation_error(std::string_view label, std::string_view cause);

// ElementNotFound "element operation {} failed: {}", for a client error of a
// lookup.
TarnwickError element_lookup_error(std::string_view label, const TarnwickError& client_error);

// One client operation on an element or on its tab under the DevTools
// command timeout: its value; element_operation_error for a client error;
// Timeout "{label} timed out after {ms} ms" at the deadline.
template <class T>
cdp::Task<Result<T>> run_element_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> op) {
  return run_command_with_cdp_timeout(std::move(label), std::move(op), element_operation_error);
}
template <class T>
cdp::Task<Result<T>> run_element_page_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> op) {
  return run_command_with_cdp_timeout(std::move(label), std::move(op), element_operation_error);
}
// The same for lookups: a client error is element_lookup_error.
template <class T>
cdp::Task<Result<T>> run_element_lookup_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> op) {
  return run_command_with_cdp_timeout(std::move(label), std::move(op), element_lookup_error);
}

// ---- pointer helpers (element/pointer.cpp) ----

// Brings the element's tab to the front of its window, as the first step of
// every input action: the browser answers a mouse move only with the tab's
// next frame, and an idle tab behind the front one is given a frame about
// once a second. It is one Page.bringToFront on the tab's own session, under
// the command timeout with the label "bring to front"; no lock is taken
// (threads clicking in tabs of one window each bring their own forward just
// before their input), and the pages see no change of visibility or focus,
// as they are told all along that they are visible and focused.
cdp::Task<Status> bring_to_front_for_input(cdp::Page page);
// The same, blocking on the element's runtime.
Status bring_to_front_for_input(const Element& element);

// Where a click lands in the top-level viewport: a point of the element's own
// viewport moved by its frame's offset, each coordinate rounded to a whole
// pixel with halves away from zero.
Point rounded_click_point(Point frame_offset, Point in_frame);

// ---- keyboard helpers (element/keyboard.cpp) ----

// The texts of an input in order: one text gives a list of one.
std::vector<std::string> select_input_values(ActionsInput input);
// False when the whole text is one Enter ("\n", U+E006 or U+E007): pressing
// Enter in a filled field submits what is there, so it is not cleared first.
bool should_clear_before_typing(std::string_view text);
// The same for a key sequence: false only for a single such item.
bool should_clear_before_typing_sequence(const std::vector<std::string>& values);
// The modifier bits of the sequence's modifier words (1 Alt, 2 Control,
// 4 Meta, 8 Shift; ASCII case ignored), and its other items as keys: an item
// that names a key stays whole, any other gives one key per character.
std::pair<std::uint32_t, std::vector<std::string>> split_text_or_keys_with_modifiers(
    const std::vector<std::string>& values);
// The key down or key up of a row pressed with modifier bits held. The text
// of a key pressed with Alt, Control or Meta is empty, so that it runs its
// shortcut instead of typing.
cdp::input::KeyEvent build_key_event(const cdp::keyboard::KeyRow& row, std::uint32_t modifiers, bool key_up);
// A text cut where typing it means pressing Enter: at U+E006 and U+E007
// always, and at each line break ("\r\n" counted once) when `line_breaks_are_enter`
// (a single-line input, where an inserted line break never submits). Enter is
// pressed between consecutive pieces; pieces may be empty.
std::vector<std::string> split_text_at_enter(std::string_view text, bool line_breaks_are_enter);

// ---- file input helpers (element/file_input.cpp) ----

// Each path's lines (split_file_input_path_lines), each made absolute
// (normalize_file_input_path), in order; the first error.
Result<std::vector<std::string>> normalize_file_input_paths(UploadFilesInput files);
// No path for a blank text; the path unchanged when it holds no line feed;
// else its lines, trimmed, without the empty ones.
std::vector<std::filesystem::path> split_file_input_path_lines(const std::filesystem::path& path);
// The path as the browser is handed it (normalize_upload_path): absolute,
// without "." or ".." steps, links not followed; not checked for existence.
// Invalid UTF-8 becomes U+FFFD.
Result<std::string> normalize_file_input_path(const std::filesystem::path& path);

// ---- template definitions ----

// A status as a result with an empty value, and back: the operations that
// give no value run through the same loops as those that do.
inline Result<std::monostate> as_result(Status s) {
  if (!s) return fail(std::move(s.error()));
  return std::monostate{};
}
inline Status status_of(Result<std::monostate> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

template <class T, class Op>
Result<T> Element::with_resolved(Op op) const {
  return with_resolved_until<T>(nullptr, op);
}

template <class T, class Op>
Result<T> Element::with_resolved_until(const OperationTime* time, Op op) const {
  if (steps_check_connection) return op(*this);
  const ActionInputs inputs;
  std::optional<Element> relocated;
  int relocations = 0;
  int reruns = 0;
  for (;;) {
    const Element& subject = relocated ? *relocated : *this;
    Result<std::optional<Element>> found = subject.resolved_for_operation(time);
    if (found && !*found) {
      Result<T> done = op(subject.checking_connection());
      if (done || inputs.sent() || !left_its_document(done.error())) return done;
      // Its node or its document went while the operation ran, before any
      // input went out: checked and found again, as at the start.
      if (++reruns > kMaxRelocations) return fail(relocation_exhausted_error(*this));
      continue;
    }
    // A relocation whose lookup met the page's document going is tried
    // again; it counts as one.
    if (!found && !left_its_document(found.error())) return fail(std::move(found.error()));
    if (++relocations > kMaxRelocations) return fail(relocation_exhausted_error(*this));
    if (found) relocated = std::move(**found);
  }
}

template <class Op>
Status Element::with_resolved_status(Op op) const {
  return status_of(with_resolved<std::monostate>([&](const Element& target) { return as_result(op(target)); }));
}

template <class T, class Op>
Result<T> Element::with_resolved_within(std::uint64_t timeout_ms, Op op) const {
  const OperationTime time{.deadline = deadline_after(timeout_ms), .timeout_ms = timeout_ms};
  bool started = false;
  return with_resolved_until<T>(&time, [&](const Element& target) -> Result<T> {
    if (!started) {
      started = true;
      return op(target, timeout_ms);
    }
    const std::uint64_t left = remaining_timeout_ms(time.deadline);
    if (left == 0) return fail(relocation_timed_out_error(*this, timeout_ms));
    return op(target, left);
  });
}

template <class Op>
Status Element::with_resolved_status_within(std::uint64_t timeout_ms, Op op) const {
  return status_of(with_resolved_within<std::monostate>(
      timeout_ms, [&](const Element& target, std::uint64_t left) { return as_result(op(target, left)); }));
}

}  // namespace tarnwick
