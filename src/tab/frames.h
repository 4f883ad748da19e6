// Frame code at the level of a tab's handles: frame-tree reads, frame
// execution contexts, scripts in a frame's context or lookup world, frame
// owners, and the marker scan that finds which frame holds a node. Page,
// Frame and Element members forward here, so each step (and its labels and
// errors) exists once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/domain_dom.h"
#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "locator/locator.h"
#include "tab/tab.h"

namespace tarnwick {

// ---- timeouts and evaluation ----

// The script timeout: the browser's, read on each call; 30000 ms without one.
Result<std::uint64_t> script_timeout_ms(const std::optional<Browser>& browser);
// Runtime.evaluate with prepared parameters on the tab (awaitPromise and
// returnByValue default to true); a result without a value gives null. A
// limit of 0 counts as 1 ms; expiry gives Timeout with `timeout_text`.
Result<nlohmann::json> evaluate_params_on_tab(const TabHandles& tab, cdp::runtime::EvaluateParams params,
                                              std::uint64_t timeout_ms, std::string timeout_text);
// One Runtime.evaluate. A client failure and an exception in the page are
// JavaScript errors with the client's text. Without a value the result is
// null, or the error "No value found" when a value is required.
cdp::Task<Result<nlohmann::json>> evaluate_once(cdp::Page page, cdp::runtime::EvaluateParams params,
                                                bool value_required);

// An expression evaluated in a frame's lookup world (see cdp/domain_dom.h)
// under the script timeout, or the shorter `timeout_ms` when given, for the
// library's own scripts that read or change the DOM: its value, null without
// one. Errors as evaluate_once's; expiry gives Timeout "javascript execution
// timed out".
Result<nlohmann::json> evaluate_in_lookup_world_on_tab(const TabHandles& tab, std::string frame_id,
                                                       std::string expression,
                                                       std::optional<std::uint64_t> timeout_ms = std::nullopt);

// ---- the frame tree ----

// Page.getFrameTree under the DevTools command timeout: the "frameTree"
// member. Frames of another renderer are not in it.
cdp::Task<Result<nlohmann::json>> read_frame_tree(cdp::Page page, std::string label);
// Appends the tree's frame ids in pre-order (the walk is the DevTools
// client's, beside the command that reads the tree).
using cdp::page::collect_frame_ids;
// The root frame's id (label "Page::main_frame_id()").
Result<std::string> read_main_frame_id(const TabHandles& tab);
// Every frame id of the tree in pre-order (label "Page::download_scope_frame_ids()").
Result<std::vector<std::string>> read_frame_ids(const TabHandles& tab);
// The parent frame's id and the frame's URL (url + urlFragment); none for a
// frame not in the tree. Bounded by the DevTools command timeout.
cdp::Task<Result<std::optional<std::string>>> read_frame_parent_id(cdp::Page page, std::string frame_id);
cdp::Task<Result<std::optional<std::string>>> read_frame_url(cdp::Page page, std::string frame_id);

// ---- frame execution contexts ----

// The frame's default execution context as the client last learnt it;
// PageOperation "frame execution context is unavailable" without one.
Result<std::int64_t> frame_context_of(const cdp::Page& page, std::string_view frame_id);
cdp::Task<Result<std::int64_t>> read_frame_context_id(cdp::Page page, std::string frame_id);
// A failure in the frame's lookup world that says the frame went away: the
// browser's answer can tell of a removal before the client hears its events,
// so it reads as the context check would a moment later.
TarnwickError frame_world_failure(std::string_view frame_id, TarnwickError e);
// Runtime.evaluate in the frame's default context (returnByValue), retried
// every 50 ms while the context is being replaced, within the script timeout
// (or `timeout_ms`).
Result<nlohmann::json> evaluate_in_frame(const TabHandles& tab, std::string_view frame_id, std::string expression,
                                         std::optional<std::uint64_t> timeout_ms, bool await_promise);

// ---- lookups in a frame's lookup world ----

// The scripts a frame lookup runs in the frame's lookup world (out of the
// page scripts' reach; nothing is written into the page): the first element
// match of a locator, or every element match in document order.
Result<std::string> frame_find_script(const Locator& locator);
Result<std::string> frame_find_all_script(const Locator& locator);
// The hits of a frame lookup, under the script timeout. A frame the tab's
// session has no context for (another renderer's) fails at once; a thrown
// query (a selector the browser rejects) is a JavaScript error.
Result<std::vector<cdp::dom::ClientElement>> frame_lookup_hits(const TabHandles& tab, std::string_view frame_id,
                                                               const Locator& locator, bool all);
// The first hit; ElementNotFound with the locator's text when none.
Result<cdp::dom::ClientElement> frame_lookup_first(const TabHandles& tab, std::string_view frame_id,
                                                   const Locator& locator);

// ---- frame owners and backend nodes ----

// The owner element of a frame and the element of a backend node, built from
// the node itself (DOM.resolveNode, then DOM.describeNode of the object):
// nothing is written into the page and no node id is used.
cdp::Task<Result<cdp::dom::ClientElement>> frame_owner_client_element(cdp::Page page, std::string frame_id);
cdp::Task<Result<cdp::dom::ClientElement>> backend_node_client_element(cdp::Page page, std::int64_t backend_node_id);

// ---- the marker scan ----

// The frame, other than `main_frame_id`, whose document holds the node the
// `selector` locator finds (the node carries a marker); none when no frame
// does. Each frame's owner is resolved first, then the frame is searched as
// a frame lookup does.
Result<std::optional<std::string>> scan_frames_for_marker(const TabHandles& tab, const std::string& main_frame_id,
                                                          const std::string& selector);

// ---- the frame caches ----

// Drops cache entries of frames no longer in the tab.
void prune_frame_caches(const FrameCache& frames, const FrameConfigCache& configs,
                        const std::set<std::string>& live_ids);

}  // namespace tarnwick
