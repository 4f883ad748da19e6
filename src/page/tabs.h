// Opening, taking, caching and closing tabs of a browser: every road that
// hands out a Page ends in realize_page, which keeps one Page per tab in the
// browser's page cache (stored without its browser) and hands out copies that
// hold the browser.
//
//   Result<Page> p = new_tab(browser, "about:blank", /*new_window=*/false, /*background=*/false,
//                            /*new_context=*/true);
//   close_tabs(browser, p->target_id(), /*others=*/true);
//
// Each browser command takes the browser lock ("{label}.lock()") and runs one
// client call, each under the DevTools timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "page/page.h"

namespace tarnwick {

// A tab at the URL ("about:blank" when absent), realised with the browser's
// load mode and recorded as the newest tab. The tab opens blank and is sent
// to the URL once its page listens (a dialog its page opens at once is known
// to the page); the call returns at the document's commit, waiting for it
// at most 2 s (less under a shorter page-load timeout), and waits for no
// load. A failure closes the tab.
Result<Page> new_page(const Browser& browser, std::optional<std::string> url = std::nullopt);
// As new_page with the window, background and own-context choices; a tab in a
// new context always asks for a new window. A failure after the context was
// made disposes of it.
Result<Page> new_tab(const Browser& browser, std::optional<std::string> url, bool new_window, bool background,
                     bool new_context);
// The page of an existing tab (the client is asked even on a cache hit); a
// failed lookup drops the tab's cache entry.
// With `hand_out_at`, a tab whose set-up the browser has not answered by
// then (its first document still on its way) is returned as it stands.
Result<Page> get_page(const Browser& browser, const std::string& target_id,
                      std::optional<WaitClock::time_point> hand_out_at = std::nullopt);
// get_page, retried every 50 ms while the client does not know the target.
Result<Page> wait_for_page(const Browser& browser, const std::string& target_id, std::uint64_t timeout_ms);
// The cached page of the tab (storing the load mode in it), or a new one.
// `wait_first_look`: see NavigationTracker::create.
Result<Page> realize_page(const Browser& browser, cdp::Page client_page, LoadMode load_mode,
                          bool wait_first_look = true);

// Polls the tab ids every 50 ms for a tab not listed in `before`. With
// `watched` (the tab expected to open it), the wait ends at once with
// tab_gone_error when that tab can answer no more.
Result<std::optional<std::string>> wait_for_new_tab_from(const Browser& browser,
                                                         const std::vector<std::string>& before,
                                                         std::optional<std::string> origin,
                                                         std::uint64_t timeout_ms,
                                                         const cdp::Page* watched = nullptr);
std::optional<std::string> find_new_tab_id(const std::vector<std::string>& before,
                                           const std::vector<std::string>& current,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& newest);

Result<std::optional<std::string>> isolated_context_id(const Browser& browser, const std::string& target_id);
Status record_isolated_context(const Browser& browser, const std::string& target_id, std::string context_id);
Status remove_cached_page(const Browser& browser, const std::string& target_id);
Status dispose_browser_context(const Browser& browser, const std::string& context_id);
// True when the page cache holds an entry for the tab.
Result<bool> page_is_cached(const Browser& browser, const std::string& target_id);

// Disposes of the tab's own context when it has one, else Target.closeTarget;
// then drops the cache entry.
Status close_target(const Browser& browser, const std::string& target_id);
// Closes the listed tab with that exact id, or (others) every other listed
// tab; the number closed.
Result<std::size_t> close_tabs(const Browser& browser, const std::string& target_id, bool others);

// The download directory of the tab's page: its own when one was set for its
// main frame, else the browser's, else none. Fails for an unknown tab.
Result<std::optional<std::string>> page_download_path(const Browser& browser, const std::string& target_id);

}  // namespace tarnwick
