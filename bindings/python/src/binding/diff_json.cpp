/*
 * Builds the JSON texts of the text and screenshot diffs by appending literal keys and converted
 * values to one string, with keys written by hand in ascending order at every level. Small local
 * helpers write booleans, a height and width object, and doubles. The double writer is the one
 * helper also declared in the header.
 */
#include "binding/diff_json.h"

#include <cmath>
#include <cstdint>

#include "cdp/json_text.h"
#include "settings/settings.h"

namespace tarnwick::binding {

// Example: 12.5 gives "12.5" unchanged, 100 gives "100" and gains ".0", and 1e-07 already holds an
// "e", so it is left as is.
void append_json_double(std::string& out, double v) {
  // Not reachable from the diffs (the percentage is always finite); written
  // as Python's json module writes them.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  const std::string text = settings::shortest_double(v);
  out += text;
  if (text.find_first_of(".e") == std::string::npos) out += ".0";
}

namespace {

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Height comes before width so the nested object also keeps its keys in ascending order.
void append_size(std::string& out, const diff::Dimensions& d) {
  out += "{\"height\":";
  out += std::to_string(d.height);
  out += ",\"width\":";
  out += std::to_string(d.width);
  out += '}';
}

}  // namespace

std::string text_diff_json(const diff::SnapshotDiff& d) {
  std::string out;
  // Reserves the diff text plus an eighth for escapes, plus 128 for keys and numbers; an 800-byte
  // diff reserves 800 + 100 + 128 = 1028.
  out.reserve(d.diff.size() + d.diff.size() / 8 + 128);
  out += "{\"additions\":";
  out += std::to_string(d.additions);
  out += ",\"changed\":";
  append_bool(out, d.changed);
  out += ",\"diff\":";
  out += cdp::quote_json_lossy(d.diff);
  out += ",\"identical\":";
  // identical is always the negation of changed, not a separate field.
  append_bool(out, !d.changed);
  out += ",\"removals\":";
  out += std::to_string(d.removals);
  out += ",\"unchanged\":";
  out += std::to_string(d.unchanged);
  out += '}';
  return out;
}

std::string screenshot_diff_json(const diff::ScreenshotDiff& d) {
  std::string out = "{\"different_pixels\":";
  out += std::to_string(d.different_pixels);
  // Written only when the sizes differ, and placed between different_pixels and matched so the
  // keys stay in ascending order.
  if (d.dimension_mismatch) {
    out += ",\"dimension_mismatch\":{\"actual\":";
    append_size(out, d.dimension_mismatch->actual);
    out += ",\"expected\":";
    append_size(out, d.dimension_mismatch->expected);
    out += '}';
  }
  out += ",\"matched\":";
  append_bool(out, d.matched);
  out += ",\"mismatch_percentage\":";
  append_json_double(out, d.mismatch_percentage);
  out += ",\"total_pixels\":";
  out += std::to_string(d.total_pixels);
  out += '}';
  return out;
}

}  // namespace tarnwick::binding
