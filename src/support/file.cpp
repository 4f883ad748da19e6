/*
 * Reads a file's whole content through POSIX open and read in fixed heap chunks, and makes a
 * caller's path absolute by text alone.
 */
#include "support/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarnwick {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  // On the heap: callers may run on threads with a 64 KB stack.
  constexpr std::size_t kChunk = 65536;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other errno is saved before close can
      // overwrite it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    // A read of zero bytes is end of file, so an empty file yields an empty string.
    if (n == 0) break;
    data.append(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::filesystem::path, std::error_code> absolute_lexical_path(const std::filesystem::path& path) {
  // An absolute path never reads the working directory, so it cannot fail.
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec);
  return (cwd / path).lexically_normal();
}

}  // namespace tarnwick
