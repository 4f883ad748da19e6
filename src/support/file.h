// Reading a whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick {

// The bytes of the file at `path`, or the errno of the open or read that
// failed.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace tarnwick
