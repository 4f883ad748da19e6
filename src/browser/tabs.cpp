// Listing, selecting and activating tabs.
#include <set>

#include "browser/browser.h"

namespace tarnwick {

namespace {
// The single error used for any selector that matches no listed tab.
TarnwickError tab_not_found() {
  return TarnwickError::browser_operation(settings::localized_message("target tab not found", "没有找到指定标签页"));
}
}  // namespace

// Used both for listing and by the newest-tab tracker: only page and tab targets count, and
// DevTools windows are left out.
bool is_listed_tab(std::string_view type, std::string_view url) {
  return (type == "page" || type == "tab") && !url.starts_with("devtools://");
}

// Target order is kept, and rotate moves only the newest tab to the front: [A,B,C] with newest C
// becomes [C,A,B]. A newest id that is not listed changes nothing.
std::vector<TabInfo> tab_infos_from_targets(const std::vector<cdp::target::TargetInfo>& targets,
                                            const std::optional<std::string>& newest_tab) {
  std::vector<TabInfo> tabs;
  for (const auto& t : targets) {
    if (!is_listed_tab(t.type, t.url)) continue;
    tabs.push_back(TabInfo{t.target_id, t.type, t.title, t.url, t.attached});
  }
  if (newest_tab) {
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.target_id == *newest_tab; });
    if (it != tabs.end()) std::rotate(tabs.begin(), it, it + 1);
  }
  return tabs;
}

// The first exact id match; the pointer points into `tabs` and is valid only while that vector
// lives.
const TabInfo* select_browser_tab_info_by_selector(const std::vector<TabInfo>& tabs, BrowserTabSelector selector) {
  for (const TabInfo& t : tabs) {
    if (t.target_id == selector.target_id) return &t;
  }
  return nullptr;
}

Result<std::string> resolve_browser_tab_target_id(const std::vector<TabInfo>& tabs, BrowserTabSelector selector) {
  const TabInfo* t = select_browser_tab_info_by_selector(tabs, selector);
  if (!t) return fail(tab_not_found());
  return t->target_id;
}

// The first selector that matches no tab fails the whole call. Repeats are dropped and first-seen
// order is kept: [B,A,B] gives [B,A].
Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                const std::vector<BrowserTabSelector>& selection) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const BrowserTabSelector& s : selection) {
    Result<std::string> id = resolve_browser_tab_target_id(tabs, s);
    if (!id) return fail(std::move(id.error()));
    if (seen.insert(*id).second) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                BrowserTabSelector selector) {
  return resolve_browser_tab_target_ids(tabs, std::vector<BrowserTabSelector>{selector});
}

// Each call sends a fresh target query and then reads the tracked newest id, so the list reflects
// the browser at that moment.
Result<std::vector<TabInfo>> Browser::tab_infos() const {
  Result<std::vector<cdp::target::TargetInfo>> targets =
      execute_command_blocking(GetTargetsCommand{}, "Browser::tab_infos()");
  if (!targets) return fail(std::move(targets.error()));
  Result<std::optional<std::string>> newest = tracked_newest_tab_id();
  if (!newest) return fail(std::move(newest.error()));
  return tab_infos_from_targets(*targets, *newest);
}

Result<std::vector<std::string>> Browser::tab_ids() const {
  Result<std::vector<TabInfo>> tabs = tab_infos();
  if (!tabs) return fail(std::move(tabs.error()));
  std::vector<std::string> ids;
  ids.reserve(tabs->size());
  for (TabInfo& t : *tabs) ids.push_back(std::move(t.target_id));
  return ids;
}

Result<std::size_t> Browser::tabs_count() const {
  Result<std::vector<TabInfo>> tabs = tab_infos();
  if (!tabs) return fail(std::move(tabs.error()));
  return tabs->size();
}

// An id that is not a listed tab is refused before any activation command is sent.
Status Browser::activate_tab(std::string_view target) const {
  Result<std::vector<TabInfo>> tabs = tab_infos();
  if (!tabs) return fail(std::move(tabs.error()));
  Result<std::string> id = resolve_browser_tab_target_id(*tabs, BrowserTabSelector{target});
  if (!id) return fail(std::move(id.error()));
  return execute_command_blocking(ActivateTargetCommand{std::move(*id)}, "Browser::activate_tab()");
}

Result<std::optional<std::string>> Browser::tracked_newest_tab_id() const { return s_->newest_tab->get(); }

Status Browser::set_tracked_newest_tab_id(std::optional<std::string> id) const {
  return s_->newest_tab->set(std::move(id));
}

// The front entry is the tracked newest tab when it is listed, else the first target; an empty
// list clears the cell.
Status Browser::seed_newest_tab_id_from_tab_infos() const {
  Result<std::vector<TabInfo>> tabs = tab_infos();
  if (!tabs) return fail(std::move(tabs.error()));
  std::optional<std::string> first;
  if (!tabs->empty()) first = std::move(tabs->front().target_id);
  return set_tracked_newest_tab_id(std::move(first));
}

}  // namespace tarnwick
