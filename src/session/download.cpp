// Session downloads: a GET through the session's retries and hooks, the body
// saved under a chosen or server-suggested name.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "error/interrupt.h"
#include "session/net/encoding.h"
#include "session/session.h"
#include "session/transport.h"
#include "settings/settings.h"
#include "support/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace transport = session::transport;
namespace cookies = session::cookies;

namespace {

// Reads the umask from the "Umask:" line of /proc/self/status instead of calling umask(), which
// can only report the mask by changing it. A missing file, a missing line or a value that does not
// parse all give 022.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // substr(6) drops "Umask:", stoul skips the leading whitespace, and base 8 reads "\t0022"
        // as 022 (18 decimal).
        return mode_t(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// Writes `body` to a fresh file beside `target` and renames it into place,
// so a failed or partial download never leaves a truncated target and never
// follows a link planted at the target's name, and downloads racing for one
// name leave one whole body. A file already there is replaced: the
// browser's download_file_exists setting is not read. Returns the system
// error text.
std::optional<std::string> write_atomically(const fs::path& target, std::string_view body) {
  // A bare name such as "report.pdf" has an empty parent, so the temporary goes in "." beside it;
  // keeping it in the target's directory keeps the final rename on one filesystem.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ".tarnwick-download-XXXXXX").string();
  // mkostemp fills in the XXXXXX of tmpl in place and creates the file exclusively with mode 0600,
  // so tmpl is afterwards the real name that unlink and rename use.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  // Closes and removes the temporary, reporting `err`, which was taken before close or unlink
  // could overwrite errno.
  auto fail_with = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::optional<std::string>(std::strerror(err));
  };
  // The 0600 from mkostemp is widened to what a plain create with 0666 would give; umask 022 gives
  // 0644.
  if (::fchmod(fd, 0666 & ~current_umask()) != 0) return fail_with(errno);
  std::size_t off = 0;
  // Short writes advance `off` and loop; EINTR retries the same range without advancing.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    off += std::size_t(n);
  }
  // A failing close can report a deferred write error, so it is checked. The descriptor is already
  // released here, which is why fail_with (which closes again) is not used.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::strerror(err);
  }
  // rename swaps the name in one step and replaces an existing file or link at the target without
  // following it; on failure the temporary is removed.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::strerror(err);
  }
  return std::nullopt;
}

}  // namespace

// Fetches `url` with GET, retrying transport failures and retried statuses. It runs the response
// hooks on every response and keeps the first one with status 200–399. It then writes the raw body
// to `target`, or to the download directory under the suggested name, records it as last_download
// and returns the saved path.
Result<std::string> Session::download_request(std::string_view url, const SessionRequestOptions& options,
                                              const std::optional<fs::path>& target) const {
  auto ctx = request_context(options);
  if (!ctx) return fail(ctx.error());

  // What the accepted response leaves behind once the response object has been released.
  struct Got {
    std::string request_url, final_url;
    std::uint16_t status;
    std::optional<std::string> content_type, content_disposition;
    SharedBytes body;
  };
  std::optional<Got> got;
  auto prepared = transport::prepare_request(url, *ctx);
  if (!prepared) return fail(prepared.error());
  // Points into `prepared`, which outlives the loop, so the URL named in errors and events stays
  // the prepared one on every attempt.
  const std::string* request_url = &prepared->url;
  // `attempt` counts loop passes plus curl's own resends. With retry_times 3 and every send
  // failing after one internal resend, the first pass allows 3 resends and ends at attempt 1. The
  // second runs at 2 with 1 allowed, the third at 3 with 0 allowed, then the loop stops. The loop
  // only continues while attempt < retry_times, so retry_times - attempt never wraps.
  for (std::size_t attempt = 0;; ++attempt) {
    net::HttpRequest req = transport::make_http_request("GET", *prepared, *ctx);
    // The file holds the bytes as the server sent them: ask for no coding.
    req.decode_body = false;
    // curl's own sends again count as attempts (see run_request).
    req.max_resends = ctx->retry_times - attempt;
    auto sent = ctx->client->send(std::move(req));
    attempt += sent ? (*sent)->resends() : sent.error().resends;
    // With retry_times 0 the first response or failure is already the last.
    const bool last = attempt >= ctx->retry_times;
    if (!sent) {
      // A failure ends the download at once when no attempts remain or when is_retried_failure
      // rejects it for GET.
      if (last || !transport::is_retried_failure(sent.error(), "GET"))
        return fail(TarnwickError::http(settings::session_request_failed_message("GET", *request_url, sent.error().message)));
    } else {
      net::HttpResponse& resp = **sent;
      const std::uint16_t status = resp.status();
      HeaderPairs pairs = transport::response_header_pairs(resp);
      std::optional<std::string> content_type, disposition;
      if (auto v = resp.header("content-type")) content_type = transport::header_text(*v);
      if (auto v = resp.header("content-disposition")) disposition = transport::header_text(*v);
      std::string final_url = resp.url();
      // The body is taken and the response object reset before the hooks run and before any retry
      // sleep; hooks share `content` rather than a copy.
      auto body = resp.take_body();
      if (!body)
        return fail(TarnwickError::http(settings::session_response_body_read_failed_message(*request_url, body.error())));
      auto content = std::make_shared<const net::Body>(std::move(*body));
      sent->reset();
      // Hooks see every response, including error statuses that are about to be retried.
      if (!ctx->hooks.empty()) {
        SessionHookEvent event{*request_url, final_url, status, std::move(pairs), content_type, std::nullopt, content};
        transport::run_response_hooks(ctx->hooks, event);
      }
      // Redirect statuses that reach here count as success, and their body is what gets saved.
      if (status >= 200 && status <= 399) {
        got = Got{*request_url, std::move(final_url), status, std::move(content_type), std::move(disposition), content};
        break;
      }
      // Other statuses fail unless is_retried_status accepts them and attempts remain.
      if (last || !transport::is_retried_status(status))
        return fail(TarnwickError::http(
            settings::localized_message(fmt::format("download request returned status {} for {}", status, *request_url),
                                        fmt::format("下载请求 {} 返回状态码 {}", *request_url, status))));
    }
    // An interrupted transfer is abandoned, not retried.
    if (interrupt::pending() || !interrupt::sleep_for(std::chrono::milliseconds(ctx->retry_interval_ms))) {
      // Reached when an interrupt is already pending or arrives during the retry pause; no further
      // attempt is made.
      return fail(interrupt::interrupted_error());
    }
  }

  // Computed even with an explicit target, because it is also the fallback file_name recorded
  // below.
  const std::string suggested =
      cookies::suggested_session_download_filename(got->content_disposition, got->request_url, got->final_url);
  fs::path path;
  if (target) {
    path = *target;
  } else {
    // The state lock is held only while download_path is read and is released before any directory
    // creation or writing.
    auto st = lock_state();
    if (!st) return fail(st.error());
    path = (*st)->download_path / suggested;
  }
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // create_directories succeeds when the directories exist already; the error_code form reports
    // failure without throwing.
    fs::create_directories(parent, ec);
    if (ec) return fail(TarnwickError::io(settings::session_download_file_failed_message("create parent directory", parent, ec.message())));
  }
  if (auto err = write_atomically(path, *got->body))
    return fail(TarnwickError::io(settings::session_download_file_failed_message("write", path, *err)));

  // The returned and recorded path is made valid UTF-8, and file_name falls back to the suggested
  // name when the path's last component is empty or not UTF-8.
  std::string saved = repair_utf8(path.native());
  std::string file_name = path.filename().native();
  if (file_name.empty() || !is_valid_utf8(file_name)) file_name = suggested;
  {
    // The lock is taken again only after the file is in place, so last_download never names a file
    // that was not written.
    auto st = lock_state();
    if (!st) return fail(st.error());
    (*st)->last_download = SessionDownload{got->request_url, got->final_url, saved, file_name, got->content_type,
                                           std::uint64_t(got->body->size()), got->status};
  }
  return saved;
}

// The path is normalised first; a rejected path fails before any request is sent.
Result<std::string> Session::download_to(std::string_view url, const fs::path& path) const {
  auto target = cookies::normalize_session_download_path(path);
  if (!target) return fail(target.error());
  return download_request(url, SessionRequestOptions{}, *target);
}

}  // namespace tarnwick
