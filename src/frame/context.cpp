// Frame-tree queries and evaluation in a frame's own execution context.
#include <algorithm>
#include <chrono>
#include <thread>

#include "cdp/json_fields.h"
#include "frame/frame.h"
#include "command/executor.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {


// The pause before the frame's context is read again after the browser rejected a replaced
// context.
constexpr auto kContextRetryPause = std::chrono::milliseconds(50);

// frame points into the tree json being searched and is valid only while that json lives. parent
// is the id of the enclosing frame and stays empty for the top frame.
struct TreeEntry {
  const json* frame = nullptr;
  std::optional<std::string> parent;
};

// Searches depth-first, each frame before its children, and returns the first frame whose id
// matches. A frame passes its own id down as its children's parent. A node without a frame object
// ends that branch, children included. A frame without an id is still searched, but its children
// get no parent.
std::optional<TreeEntry> find_in_tree(const json& node, std::string_view frame_id,
                                      const std::optional<std::string>& parent) {
  auto frame = node.find("frame");
  if (frame == node.end() || !frame->is_object()) return std::nullopt;
  std::optional<std::string> id = cdp::fields::opt_string(*frame, "id");
  if (id && *id == frame_id) return TreeEntry{.frame = &*frame, .parent = parent};
  auto children = node.find("childFrames");
  if (children == node.end() || !children->is_array()) return std::nullopt;
  for (const json& child : *children) {
    if (std::optional<TreeEntry> hit = find_in_tree(child, frame_id, id)) return hit;
  }
  return std::nullopt;
}

// An unknown frame and the top frame both give an empty optional. Only a failed tree read is an
// error.
cdp::Task<Result<std::optional<std::string>>> parent_query(cdp::Page page, std::string frame_id) {
  cdp::Task<Result<json>> read = read_frame_tree(page, "read frame parent");
  Result<json> tree = co_await std::move(read);
  if (!tree) co_return fail(std::move(tree.error()));
  std::optional<TreeEntry> entry = find_in_tree(*tree, frame_id, std::nullopt);
  if (!entry) co_return std::optional<std::string>();
  co_return std::move(entry->parent);
}

cdp::Task<Result<std::optional<std::string>>> url_query(cdp::Page page, std::string frame_id) {
  cdp::Task<Result<json>> read = read_frame_tree(page, "read frame url");
  Result<json> tree = co_await std::move(read);
  if (!tree) co_return fail(std::move(tree.error()));
  std::optional<TreeEntry> entry = find_in_tree(*tree, frame_id, std::nullopt);
  if (!entry) co_return std::optional<std::string>();
  // A frame with no url gives an empty result. Otherwise the fragment is appended: url /page with
  // urlFragment #top gives /page#top, and a missing fragment adds nothing.
  std::optional<std::string> url = cdp::fields::opt_string(*entry->frame, "url");
  if (!url) co_return std::optional<std::string>();
  *url += cdp::fields::string_or_empty(*entry->frame, "urlFragment");
  co_return url;
}

// The client learns contexts from the tab's events; there is nothing to wait
// for, so this answers at once.
Result<std::int64_t> context_of(const cdp::Page& page, std::string_view frame_id) {
  if (std::optional<std::int64_t> context = page.execution_context(frame_id)) return *context;
  return fail(TarnwickError::page_operation(settings::frame_execution_context_unavailable_message(frame_id)));
}

// Wraps the immediate lookup in a task so it matches the other frame queries. Its body awaits
// nothing.
cdp::Task<Result<std::int64_t>> context_query(cdp::Page page, std::string frame_id) {
  co_return context_of(page, frame_id);
}

// Matches on the root's variant and detail, so the browser's error still counts when it is wrapped
// in a diagnosed error.
bool context_replaced(const TarnwickError& e) {
  return e.root_variant() == ErrorVariant::JavaScript &&
         e.detail().find("Cannot find context with specified id") != std::string::npos;
}

}  // namespace

// The queries copy what they need before returning the task: the task may be
// awaited after this page value is gone.

cdp::Task<Result<std::optional<std::string>>> Page::frame_parent_id(std::string frame_id) const {
  return parent_query(client_page_, std::move(frame_id));
}

cdp::Task<Result<std::optional<std::string>>> Page::frame_url_by_id(std::string frame_id) const {
  return url_query(client_page_, std::move(frame_id));
}

cdp::Task<Result<std::int64_t>> Page::frame_context_id(std::string frame_id) const {
  return context_query(client_page_, std::move(frame_id));
}

Result<json> Page::evaluate_in_frame_with_options(std::string_view frame_id, std::string expression,
                                                  std::optional<std::uint64_t> timeout_ms, bool await_promise) const {
  // An explicit timeout wins. Otherwise the page's script timeout applies, and a failure to read
  // it fails the call.
  std::uint64_t limit = 0;
  if (timeout_ms) {
    limit = *timeout_ms;
  } else {
    Result<std::uint64_t> script_timeout = javascript_timeout_ms();
    if (!script_timeout) return fail(std::move(script_timeout.error()));
    limit = *script_timeout;
  }
  // One deadline covers every attempt, so each retry gets only the time left before it.
  const WaitClock::time_point deadline = deadline_after(limit);

  for (;;) {
    // The context is read again on every pass, so a retry uses the context announced after a
    // navigation.
    Result<std::int64_t> context = context_of(client_page_, frame_id);
    if (!context) return fail(std::move(context.error()));
    // expression is copied rather than moved, because a retry needs it again.
    cdp::runtime::EvaluateParams params{.expression = expression, .context_id = *context,
                                        .await_promise = await_promise};
    Result<json> value =
        evaluate_params_with_timeout(std::move(params), remaining_timeout_ms(deadline), javascript_timeout_text());
    if (value) return value;
    // The frame navigated (or reloaded) between our reading its context and
    // the browser running the script; its new context is announced before
    // the answer arrives, so the next read normally has it.
    if (!context_replaced(value.error()) || WaitClock::now() >= deadline) return value;
    std::this_thread::sleep_for(kContextRetryPause);
  }
}

}  // namespace tarnwick
