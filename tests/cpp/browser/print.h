// Readable gtest output for launch options, so a failed comparison shows the
// members that differ instead of raw bytes.
#pragma once

#include <ostream>

#include "browser/launch_options.h"

namespace tarnwick {

void PrintTo(const LaunchOptions& o, std::ostream* os);
void PrintTo(const NormalizedDebuggerAddress& a, std::ostream* os);

}  // namespace tarnwick
