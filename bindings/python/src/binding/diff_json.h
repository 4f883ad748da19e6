// The JSON texts of the two diff functions: compact, members in ascending
// key order at every level, strings with standard JSON escaping (UTF-8
// kept), numbers as Python's json module writes them.
#pragma once

#include <string>
#include <string_view>

#include "diff/diff.h"

namespace tarnwick::binding {

// {"additions":..,"changed":..,"diff":..,"identical":..,"removals":..,"unchanged":..}
std::string text_diff_json(const diff::SnapshotDiff& d);
// {"different_pixels":..,["dimension_mismatch":{"actual":{"height":..,"width":..},"expected":{..}},]
//  "matched":..,"mismatch_percentage":..,"total_pixels":..}
std::string screenshot_diff_json(const diff::ScreenshotDiff& d);

// The shortest text that reads back to the same double, with ".0" on whole
// values ("100.0", "0.0", "12.5", "1e-07").
void append_json_double(std::string& out, double v);

}  // namespace tarnwick::binding
