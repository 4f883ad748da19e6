// Where the conformance data the tests run lives (tests/data in the source
// tree, set by the build).
#pragma once

#include <filesystem>

namespace tarnwick::testing_data {

inline std::filesystem::path dir() { return TARNWICK_TEST_DATA_DIR; }

}  // namespace tarnwick::testing_data
