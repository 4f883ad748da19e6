// Script helpers shared by pages, elements and shadow roots.
#include "tab/script.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cdp/json_text.h"
#include "settings/settings.h"
#include "support/deadline.h"
#include "support/file.h"
#include "support/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

// Chooses between the English and the Chinese wording through settings::localized_message.
std::string javascript_timeout_text() {
  return settings::localized_message("javascript execution timed out", "JavaScript 执行超时");
}

Result<std::string> json_string(std::string_view text) { return cdp::quote_json(text); }

cdp::Task<Result<nlohmann::json>> run_with_timeout(cdp::Task<Result<nlohmann::json>> computation, std::uint64_t timeout_ms,
                                         std::string timeout_text) {
  // A deadline the clock cannot hold means none: a very far one.
  const cdp::Duration limit = capped_span(std::max<std::uint64_t>(timeout_ms, 1));
  // with_timeout yields an empty optional when the limit passes first, which becomes a Timeout
  // error carrying timeout_text; otherwise the computation's own result, success or failure, is
  // passed on unchanged.
  std::optional<Result<nlohmann::json>> r = co_await cdp::with_timeout(std::move(computation), limit);
  if (!r) co_return fail(TarnwickError::timeout(std::move(timeout_text)));
  co_return std::move(*r);
}

std::optional<std::string> read_script_file(const std::string& script) {
  // An empty name, or one holding a NUL, is refused before the filesystem is asked, since the
  // system would read the path only up to the NUL.
  if (script.empty() || script.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // A failed status query counts as not a regular file, so a missing path or a directory gives
  // nullopt, not an error.
  if (!fs::is_regular_file(fs::path(script), ec) || ec) return std::nullopt;
  std::expected<std::string, int> read = read_whole_file(script);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  // Text that is not valid UTF-8 gives nullopt rather than a repaired copy.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tarnwick
