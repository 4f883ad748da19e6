// The frame tree of a tab: its main frame and every frame id in pre-order.
#include "command/executor.h"
#include "page/page.h"

namespace tarnwick {

using json = nlohmann::json;

// Sends Page.getFrameTree under the page command timeout and yields the answer's frameTree object;
// a failed send passes its error through unchanged.
cdp::Task<Result<json>> read_frame_tree(cdp::Page page, std::string label) {
  cdp::Task<Result<json>> ask = run_page_future_with_cdp_timeout(page.execute("Page.getFrameTree"), label);
  Result<json> answer = co_await std::move(ask);
  if (!answer) co_return fail(std::move(answer.error()));
  auto tree = answer->find("frameTree");
  // A missing key and a non-object value both fail, reported under the caller's label.
  if (tree == answer->end() || !tree->is_object()) {
    co_return fail(page_operation_error(label, TarnwickError::browser_operation("no frameTree in the answer")));
  }
  co_return std::move(*tree);
}

namespace {
Result<json> frame_tree(const Page& page, std::string_view label) {
  return page.runtime()->block_on(read_frame_tree(page.client_page(), std::string(label)));
}
}  // namespace

// Pre-order: a node's id comes before its children's, which follow in array order. A node without
// a string id is skipped, but its children are still walked. Example: A with children B (child C)
// and D gives A, B, C, D.
void collect_frame_ids(const json& tree, std::vector<std::string>& out) {
  auto frame = tree.find("frame");
  if (frame != tree.end() && frame->is_object()) {
    auto id = frame->find("id");
    if (id != frame->end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const json& child : *children) collect_frame_ids(child, out);
}

// Only the root node is read; a root without a string id fails.
Result<std::string> Page::main_frame_id() const {
  constexpr std::string_view label = "Page::main_frame_id()";
  Result<json> tree = frame_tree(*this, label);
  if (!tree) return fail(std::move(tree.error()));
  auto frame = tree->find("frame");
  if (frame != tree->end() && frame->is_object()) {
    auto id = frame->find("id");
    if (id != frame->end() && id->is_string()) return id->get<std::string>();
  }
  return fail(page_operation_error(label, TarnwickError::browser_operation("the root frame has no id")));
}

// The main frame comes first; the list is empty when no node has an id.
Result<std::vector<std::string>> Page::download_scope_frame_ids() const {
  Result<json> tree = frame_tree(*this, "Page::download_scope_frame_ids()");
  if (!tree) return fail(std::move(tree.error()));
  std::vector<std::string> ids;
  collect_frame_ids(*tree, ids);
  return ids;
}

}  // namespace tarnwick
