// diff_text and diff_screenshot.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "binding/define.h"
#include "binding/diff_json.h"
#include "binding/members.h"
#include "diff/diff.h"
#include "settings/settings.h"

namespace tarnwick::binding {

namespace {

constexpr Text kDiffTextDoc =
    "Diff two text snapshots (Myers algorithm). Returns a JSON string with\n"
    "`identical`, `changed`, `additions`, `removals`, `unchanged`, and the\n"
    "unified `diff` text. (Parsed into a dict by the Python facade.)";

constexpr Text kDiffScreenshotDoc =
    "Diff two screenshot images pixel-by-pixel. `threshold` is the per-channel\n"
    "color distance in 0.0..=1.0 (fraction of 255). Returns a JSON string with\n"
    "`matched`, `mismatch_percentage`, `different_pixels`, `total_pixels`, and\n"
    "`dimension_mismatch` (only present when image sizes differ).";

// Both diffs work on views of the immutable argument objects, which the
// caller keeps alive, so they run without the interpreter lock.
Ref diff_text(const Args& a) {
  const auto [before, after] = a.all<std::string_view, std::string_view>();
  const std::string json = without_gil([&] { return text_diff_json(diff::diff_snapshots(before, after)); });
  return text_object(json);
}

Ref diff_screenshot(const Args& a) {
  using Bytes = std::span<const std::uint8_t>;
  const auto [baseline, current, threshold] = a.all<Bytes, Bytes, double>();
  // Outside 0..1 every pixel differs (below 0) or none can (above 1).
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    raise(PyExc_ValueError, settings::invalid_diff_threshold_message(threshold));
  }
  const auto json = without_gil([&]() -> std::expected<std::string, std::string> {
    auto result = diff::diff_screenshot(baseline, current, threshold);
    if (!result) return std::unexpected(std::move(result.error()));
    return screenshot_diff_json(*result);
  });
  // The diff's own failure text, without the attributes of library errors.
  if (!json) raise(PyExc_RuntimeError, json.error());
  return text_object(*json);
}

}  // namespace

void add_diff_functions(PyObject* module) {
  add_function<"diff_text(before, after)", diff_text, kDiffTextDoc>(module);
  add_function<"diff_screenshot(baseline, current, threshold=0.1)", diff_screenshot, kDiffScreenshotDoc>(module);
}

}  // namespace tarnwick::binding
