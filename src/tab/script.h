// Script helpers shared by pages, elements and shadow roots: JSON literals,
// script files, and a script run under its deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/runtime.h"
#include "error/error.h"

namespace tarnwick {

// The text as a JSON string literal, quotes included.
Result<std::string> json_string(std::string_view text);
// Runs the computation until it completes or the deadline (0 counts as 1 ms)
// passes: then Timeout with `timeout_text`. Awaited inside the runtime.
cdp::Task<Result<nlohmann::json>> run_with_timeout(cdp::Task<Result<nlohmann::json>> computation,
                                                   std::uint64_t timeout_ms, std::string timeout_text);
// The localised "javascript execution timed out".
std::string javascript_timeout_text();
// The file's text when `script` names a regular file readable as UTF-8.
std::optional<std::string> read_script_file(const std::string& script);

}  // namespace tarnwick
