// Reading a whole file, and the absolute form of a path a caller gave.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick {

// The bytes of the file at `path`, or the errno of the open or read that
// failed.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// `path` joined to the working directory read now when it is relative, with
// its "." and ".." steps and repeated separators taken out of the text alone:
// links are not followed, so a ".." after a link leaves the link's name, as
// any program that takes a path apart reads it. For paths handed to the
// browser, which reads no file through a path with a ".." step. The error is
// the working directory's.
std::expected<std::filesystem::path, std::error_code> absolute_lexical_path(const std::filesystem::path& path);

}  // namespace tarnwick
