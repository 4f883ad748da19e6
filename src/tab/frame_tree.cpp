// The frame tree of a tab: its main frame, every frame id in pre-order, a
// frame's parent and URL.
#include "cdp/json_fields.h"
#include "command/executor.h"
#include "tab/frames.h"
#include "cdp/domain_page.h"

namespace tarnwick {

using json = nlohmann::json;

// Runs Page.getFrameTree under the DevTools command timeout and accepts only an object answer;
// anything else fails as a page operation named by `label`, so every caller gets an object to look
// up "frame" and "childFrames" in.
cdp::Task<Result<json>> read_frame_tree(cdp::Page page, std::string label) {
  cdp::Task<Result<json>> ask = run_page_future_with_cdp_timeout(cdp::page::get_frame_tree(page.session()), label);
  Result<json> tree = co_await std::move(ask);
  if (!tree) co_return fail(std::move(tree.error()));
  if (!tree->is_object()) {
    co_return fail(page_operation_error(label, TarnwickError::browser_operation("no frameTree in the answer")));
  }
  co_return std::move(*tree);
}

namespace {

// Blocks the calling thread on the tab's runtime until the tree read finishes or fails.
Result<json> frame_tree(const TabHandles& tab, std::string_view label) {
  return tab.runtime->block_on(read_frame_tree(tab.client_page, std::string(label)));
}

// `frame` points into the tree json it was found in, so it is valid only while that json lives;
// `parent` is empty for the root frame.
struct TreeEntry {
  const json* frame = nullptr;
  std::optional<std::string> parent;
};

// A depth-first, pre-order search in which each node hands its own id to its children as their
// parent. A node without an object "frame" ends the search of that branch, children included.
// Example: root A with child B, looking for B: A does not match, B is searched with parent A,
// giving {B's frame, "A"}.
std::optional<TreeEntry> find_in_tree(const json& node, std::string_view frame_id,
                                      const std::optional<std::string>& parent) {
  auto frame = node.find("frame");
  if (frame == node.end() || !frame->is_object()) return std::nullopt;
  std::optional<std::string> id = cdp::fields::opt_string(*frame, "id");
  // The first match in pre-order wins.
  if (id && *id == frame_id) return TreeEntry{.frame = &*frame, .parent = parent};
  auto children = node.find("childFrames");
  if (children == node.end() || !children->is_array()) return std::nullopt;
  for (const json& child : *children) {
    if (std::optional<TreeEntry> hit = find_in_tree(child, frame_id, id)) return hit;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_main_frame_id(const TabHandles& tab) {
  constexpr std::string_view label = "Page::main_frame_id()";
  Result<json> tree = frame_tree(tab, label);
  if (!tree) return fail(std::move(tree.error()));
  auto frame = tree->find("frame");
  if (frame != tree->end() && frame->is_object()) {
    auto id = frame->find("id");
    if (id != frame->end() && id->is_string()) return id->get<std::string>();
  }
  return fail(page_operation_error(label, TarnwickError::browser_operation("the root frame has no id")));
}

Result<std::vector<std::string>> read_frame_ids(const TabHandles& tab) {
  Result<json> tree = frame_tree(tab, "Page::download_scope_frame_ids()");
  if (!tree) return fail(std::move(tree.error()));
  std::vector<std::string> ids;
  cdp::page::collect_frame_ids(*tree, ids);
  return ids;
}

cdp::Task<Result<std::optional<std::string>>> read_frame_parent_id(cdp::Page page, std::string frame_id) {
  cdp::Task<Result<json>> read = read_frame_tree(page, "read frame parent");
  Result<json> tree = co_await std::move(read);
  if (!tree) co_return fail(std::move(tree.error()));
  std::optional<TreeEntry> entry = find_in_tree(*tree, frame_id, std::nullopt);
  // A frame missing from the tree and the root frame both come back as no parent.
  if (!entry) co_return std::optional<std::string>();
  co_return std::move(entry->parent);
}

cdp::Task<Result<std::optional<std::string>>> read_frame_url(cdp::Page page, std::string frame_id) {
  cdp::Task<Result<json>> read = read_frame_tree(page, "read frame url");
  Result<json> tree = co_await std::move(read);
  if (!tree) co_return fail(std::move(tree.error()));
  std::optional<TreeEntry> entry = find_in_tree(*tree, frame_id, std::nullopt);
  if (!entry) co_return std::optional<std::string>();
  // No "url" means no answer. An absent "urlFragment" appends nothing, so "/p" with "#top" gives
  // "/p#top", and "/p" alone stays "/p".
  std::optional<std::string> url = cdp::fields::opt_string(*entry->frame, "url");
  if (!url) co_return std::optional<std::string>();
  *url += cdp::fields::string_or_empty(*entry->frame, "urlFragment");
  co_return url;
}

}  // namespace tarnwick
