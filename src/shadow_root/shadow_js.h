// Internals shared by the shadow-root sources.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"
#include "cdp/domain_runtime.h"
#include "cdp/runtime.h"
#include "command/executor.h"
#include "settings/settings.h"

namespace tarnwick::shadow_detail {

// A CSS query on a root (its lookup-world object) in the lookup world: the
// first match, or every match in document order.
cdp::Task<Result<cdp::dom::WorldHits>> root_world_query(cdp::Page page, std::string root_world_object_id,
                                                        std::string selector, bool all);
// The text a rejected selector leaves, as the DOM domain's query gave it.
std::string rejected_selector_text(bool all, std::string_view selector);

}  // namespace tarnwick::shadow_detail

namespace tarnwick {

// One lookup step of a root (building its hits) under the
// DevTools command timeout: Timeout "{label} timed out after {ms} ms" at the
// deadline; a client error becomes ElementNotFound
// "ShadowRoot operation {label} failed: {client text}".
TarnwickError shadow_root_lookup_error(std::string_view label, const TarnwickError& client_error);
template <class T>
cdp::Task<Result<T>> run_shadow_root_lookup_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> lookup) {
  return run_command_with_cdp_timeout(std::move(label), std::move(lookup), shadow_root_lookup_error);
}

// A failed selector query of a root: a Timeout stays as it is; anything else
// (a selector the browser rejects, a failed command) becomes ElementNotFound
// "ShadowRoot operation selector lookup failed: {error}".
TarnwickError shadow_root_selector_error(TarnwickError error);

}  // namespace tarnwick
