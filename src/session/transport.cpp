/*
 * Handles the session's HTTP transport: a lock-guarded cookie jar, building the HTTP client from
 * session options, preparing requests, deciding retries, loading response bodies and naming
 * downloads. A request goes through prepare_request, which appends query parameters, parses the
 * URL (reusing a shared parse memo when its text matches) and adds a Referer through
 * effective_request_headers. Then make_http_request or take_http_request turns it into a
 * net::HttpRequest. After a response, ensure_response_body_loaded moves the pending body into
 * SessionState::content and refresh_state_body_encoding chooses a decoder. The resulting BodyText
 * decodes at most once, on its first decoded() call, under the lock of a cell that its copies
 * share. rebuild_session_client must run after client options change for them to take effect.
 */
#include "session/transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "session/net/encoding.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "support/file.h"
#include "support/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

// Takes the exclusive lock because storing changes the store; unlike set_cookies, the text is not
// screened for control bytes here.
void SessionCookieJar::add_cookie_str(std::string_view set_cookie, const net::Url& url) {
  std::unique_lock lock(mutex_);
  store_.store(set_cookie, url);
}

// Matches are copied out under the shared lock and joined after it is released. For example, hits
// ("a","1") and ("b","2") give "a=1; b=2". The result is nullopt when nothing matches or when the
// joined text would hold a control byte other than tab.
std::optional<std::string> SessionCookieJar::cookie_header(const net::Url& url) const {
  std::vector<std::pair<std::string, std::string>> hits;
  {
    std::shared_lock lock(mutex_);
    if (store_.cookies().empty()) return std::nullopt;  // the usual case: no work, no allocation
    hits = store_.matches(url);
  }
  std::string header;
  for (const auto& [name, value] : hits) {
    if (!header.empty()) header += "; ";
    header += name;
    header.push_back('=');
    header += value;
  }
  if (header.empty()) return std::nullopt;
  // One bad byte refuses the whole header rather than dropping only the cookie that carries it.
  for (unsigned char c : header)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return std::nullopt;
  return header;
}

// Each value is screened on its own: a refused value is skipped silently and the rest are still
// stored, all under one exclusive lock.
void SessionCookieJar::set_cookies(const std::vector<std::string>& values, const net::Url& url) {
  // Non-ASCII bytes (UTF-8 values) are kept and sent back as received, as
  // browsers do; control bytes other than tab are refused.
  auto is_cookie_text = [](std::string_view v) {
    return std::ranges::none_of(v, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
  };
  std::unique_lock lock(mutex_);
  for (const auto& v : values)
    if (is_cookie_text(v)) store_.store(v, url);
}

// Snapshot of the fields that shape the client; rebuild_session_client builds from it.
SessionClientOptions SessionState::client_options() const {
  return SessionClientOptions{max_redirects, http_proxy, https_proxy, cert, timeout_secs, verify, use_env_proxy};
}

}  // namespace tarnwick

namespace tarnwick::session::transport {
namespace {

// Returns a view into the same storage, so it must not outlive the text it came from.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Clamps before multiplying so secs * 1000 fits in int64. kMax is INT64_MAX / 1000 =
// 9223372036854775, so secs = UINT64_MAX gives 9223372036854775000 ms instead of wrapping.
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1000);
  return std::chrono::milliseconds(std::int64_t(std::min(secs, kMax) * 1000));
}

}  // namespace

// Every failure returns early with an error message; cfg is handed to the client only once all of
// its parts are valid. The proxy text passes through net::redact_url_credentials before it goes
// into an error message.
Result<SessionClient> build_session_client(const SessionClientOptions& options, std::shared_ptr<SessionCookieJar> jar) {
  net::HttpClientConfig cfg;
  cfg.timeout = seconds_to_ms(options.timeout_secs);
  cfg.use_env_proxy = options.use_env_proxy;
  auto proxy = [](std::string_view scheme, const std::string& text) -> Result<std::string> {
    auto p = net::parse_proxy(text);
    if (!p) return fail(TarnwickError::http(settings::invalid_session_proxy_message(scheme, net::redact_url_credentials(text), p.error())));
    return *p;
  };
  if (options.http_proxy) {
    auto p = proxy("http", *options.http_proxy);
    if (!p) return fail(p.error());
    cfg.http_proxy = *p;
  }
  if (options.https_proxy) {
    auto p = proxy("https", *options.https_proxy);
    if (!p) return fail(p.error());
    cfg.https_proxy = *p;
  }
  cfg.verify = options.verify;
  // The certificate is either one PEM file or a certificate file plus a key file; both cases fill
  // a single PEM buffer that is parsed once into the identity.
  if (options.cert) {
    std::string pem;
    auto read = [&](std::string_view kind, const fs::path& path) -> Status {
      auto data = read_whole_file(path);
      if (!data) {
        return fail(TarnwickError::io(settings::session_cert_read_failed_message(kind, path, std::strerror(data.error()))));
      }
      pem += *data;
      return {};
    };
    if (const auto* single = std::get_if<SessionCertPem>(&*options.cert)) {
      if (auto s = read("cert", single->path); !s) return fail(s.error());
    } else {
      const auto& pair = std::get<SessionCertAndKey>(*options.cert);
      if (auto s = read("cert", pair.cert); !s) return fail(s.error());
      // Without this newline, a certificate file lacking a final newline would run its END line
      // into the key's BEGIN line, and the PEM parse could fail.
      if (pem.empty() || pem.back() != '\n') pem.push_back('\n');
      if (auto s = read("key", pair.key); !s) return fail(s.error());
    }
    auto identity = net::identity_from_pem(pem);
    if (!identity) return fail(TarnwickError::http(settings::session_identity_parse_failed_message(identity.error())));
    cfg.identity = std::move(*identity);
  }
  // A session without its own limit uses the library default.
  cfg.max_redirects = options.max_redirects.value_or(net::kDefaultMaxRedirects);
  // The jar is a shared pointer, so the client and SessionState::cookie_jar hold the same jar, and
  // cookies survive a rebuild.
  auto client = net::HttpClient::build(std::move(cfg), std::move(jar));
  if (!client) return fail(TarnwickError::http(settings::session_client_build_failed_message(client.error())));
  return SessionClient(std::move(*client));
}

// state.client is replaced only on success; on failure the previous client stays in use.
Status rebuild_session_client(SessionState& state) {
  auto client = build_session_client(state.client_options(), state.cookie_jar);
  if (!client) return fail(client.error());
  state.client = std::move(*client);
  return {};
}

// Matches names case-insensitively. The first match keeps its position but takes the new spelling
// and value, and every later duplicate is removed. For example,
// [("Accept","a"),("X","1"),("ACCEPT","b")] upserted with ("accept","c") gives
// [("accept","c"),("X","1")]. With no match, the pair is appended.
void upsert_header_map(DefaultHeaderList& map, std::string_view name, std::string_view value) {
  auto it = std::ranges::find_if(map, [&](const auto& e) { return text::ascii_iequals(e.first, name); });
  if (it != map.end()) {
    it->first = std::string(name);
    it->second = std::string(value);
    std::erase_if(map, [&](const auto& e) { return &e != &*it && text::ascii_iequals(e.first, name); });
    return;
  }
  map.emplace_back(std::string(name), std::string(value));
}

// Defaults come first. Each extra pair overwrites the first case-insensitive match in place, name
// spelling included, or is appended. Duplicate defaults after the first match are kept, and a
// later extra with the same name overwrites an earlier one.
HeaderPairs merge_request_headers(const DefaultHeaderList& map, const HeaderPairs& extra) {
  HeaderPairs out(map.begin(), map.end());
  for (const auto& [name, value] : extra) {
    auto it = std::ranges::find_if(out, [&](const auto& e) { return text::ascii_iequals(e.first, name); });
    if (it != out.end()) *it = {name, value};
    else out.emplace_back(name, value);
  }
  return out;
}

// A caller's Referer header wins (an empty one means "send none"). Otherwise
// the Referer comes from the previous response's URL, when that was http or
// https: without credentials or fragment, only its origin for another origin,
// and none at all from https to http. Without such a source the request's
// own origin is sent.
Result<HeaderPairs> effective_request_headers(const HeaderPairs& headers, const net::Url* source, std::string_view url,
                                              const net::UrlResult& target) {
  HeaderPairs out;
  out.reserve(headers.size() + 1);
  bool had_referer = false;
  // Every caller Referer is kept except empty ones, which only mark that the caller chose.
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.first, "referer")) {
      had_referer = true;
      if (h.second.empty()) continue;
    }
    out.push_back(h);
  }
  // With a caller Referer, the target URL is not checked, so an unparsable URL is no error here.
  if (had_referer) return out;
  if (!target) return fail(TarnwickError::http(settings::invalid_url_message(url, target.error())));
  std::optional<std::string> value;
  if (source && (source->scheme() == "http" || source->scheme() == "https")) {
    // From https to http, no Referer is sent at all, not even the target-origin fallback below.
    if (source->scheme() == "https" && target->scheme() == "http") return out;
    if (source->same_origin(*target)) {
      // The href is used as it is when there is nothing to strip, which avoids copying the Url.
      if (source->username().empty() && source->password().empty() && !source->fragment()) {
        value = source->href();
      } else {
        net::Url bare = *source;
        bare.clear_credentials();
        bare.set_fragment(std::nullopt);
        value = bare.href();
      }
    } else {
      value = source->origin();
    }
  }
  // Covers no source and sources with other schemes. When neither source nor target yields a
  // value, the headers go out without a Referer.
  if (!value) value = target->origin();
  if (!value) return out;
  out.emplace_back("Referer", std::move(*value));
  return out;
}

// An empty or unparsable source counts as no source. A parse error in url surfaces only when a
// Referer has to be computed.
Result<HeaderPairs> effective_request_headers(const HeaderPairs& headers, std::optional<std::string_view> referer_source,
                                              std::string_view url) {
  std::optional<net::Url> source;
  if (referer_source && !referer_source->empty())
    if (auto parsed = net::Url::parse(*referer_source)) source = std::move(*parsed);
  return effective_request_headers(headers, source ? &*source : nullptr, url, net::Url::parse(url));
}

// Parses are shared through memos. ctx.url_memo is reused when its text equals the final URL, and
// the Referer source reuses the request's own parse when both texts are equal. A failed parse is
// stored in the memo as is; effective_request_headers reports it only when it needs the target.
Result<PreparedRequest> prepare_request(std::string_view url, const SessionRequestContext& ctx) {
  auto request_url = append_query_params(url, ctx.params);
  if (!request_url) return fail(request_url.error());
  auto parse = [&](std::string_view text) -> SharedUrlMemo {
    if (ctx.url_memo && ctx.url_memo->text == text) return ctx.url_memo;
    return std::make_shared<const ParsedUrlMemo>(ParsedUrlMemo{std::string(text), net::Url::parse(text)});
  };
  PreparedRequest p;
  p.parsed = parse(*request_url);
  p.url = std::move(*request_url);
  SharedUrlMemo source = ctx.referer_memo;
  if (!source && ctx.referer_source && !ctx.referer_source->empty())
    source = *ctx.referer_source == p.url ? p.parsed : parse(*ctx.referer_source);
  // A source whose parse failed counts as no source.
  const net::Url* source_url = source && source->url ? &*source->url : nullptr;
  auto headers = effective_request_headers(ctx.headers, source_url, p.url, p.parsed->url);
  if (!headers) return fail(headers.error());
  p.headers = std::move(*headers);
  return p;
}

// Headers are copied, so prepared can be reused afterwards.
net::HttpRequest make_http_request(std::string_view method, const PreparedRequest& prepared, const SessionRequestContext& ctx) {
  net::HttpRequest req;
  req.method = std::string(method);
  // Shares the memo's parse: the client need not parse the URL again (nor
  // read its text).
  if (prepared.parsed->url) req.parsed_url = std::shared_ptr<const net::Url>(prepared.parsed, &*prepared.parsed->url);
  else req.url = prepared.url;
  apply_request_options(req, ctx.user_agent, prepared.headers, ctx.auth, ctx.timeout);
  return req;
}

// Moves the headers out of prepared, whose header list is empty afterwards; its URL and parse stay
// usable.
net::HttpRequest take_http_request(std::string_view method, PreparedRequest& prepared, const SessionRequestContext& ctx) {
  net::HttpRequest req;
  req.method = std::string(method);
  if (prepared.parsed->url) req.parsed_url = std::shared_ptr<const net::Url>(prepared.parsed, &*prepared.parsed->url);
  else req.url = prepared.url;
  // The user agent (if any) comes first, the prepared headers after it.
  apply_request_options(req, ctx.user_agent, {}, ctx.auth, ctx.timeout);
  // With no user agent there is nothing to keep ahead of the prepared headers, so the whole vector
  // is moved instead of moving its elements one by one.
  if (req.headers.empty()) {
    req.headers = std::move(prepared.headers);
  } else {
    req.headers.reserve(req.headers.size() + prepared.headers.size());
    for (auto& h : prepared.headers) req.headers.push_back(std::move(h));
  }
  prepared.headers.clear();
  return req;
}

bool is_idempotent_method(std::string_view method) { return net::may_send_twice(method); }

bool is_retried_status(std::uint16_t status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A transient failure is retried for a method that may be sent twice, or for any method when the
// request never reached the server. For example, a POST that failed to connect is retried, while
// one that timed out after reaching the server is not.
bool is_retried_failure(const net::HttpError& error, std::string_view method) {
  return error.transient() && (is_idempotent_method(method) || !error.reached_server);
}

// With no parameters the text is returned unparsed, so even an invalid URL passes. Otherwise the
// result is the parsed URL re-serialised, which may differ in form from the input.
Result<std::string> append_query_params(std::string_view url, const HeaderPairs& params) {
  if (params.empty()) return std::string(url);
  auto u = net::Url::parse(url);
  if (!u) return fail(TarnwickError::http(settings::invalid_url_message(url, u.error())));
  u->append_query_pairs(params);
  return u->href();
}

// Headers are appended, never replaced, with User-Agent first. Auth and timeout overwrite the
// request's values only when given.
void apply_request_options(net::HttpRequest& request, const std::optional<std::string>& user_agent,
                           const HeaderPairs& headers, const std::optional<std::pair<std::string, std::string>>& auth,
                           std::optional<std::uint64_t> timeout_secs) {
  if (user_agent) request.headers.emplace_back("User-Agent", *user_agent);
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  if (auth) request.basic_auth = auth;
  if (timeout_secs) request.timeout = seconds_to_ms(*timeout_secs);
}

Result<std::optional<fs::path>> resolve_local_file_path(std::string_view target) {
  if (target.size() >= 7 && target.starts_with("file://")) {
    auto u = net::Url::parse(target);
    if (!u) return fail(TarnwickError::io(settings::invalid_file_url_message(target, u.error())));
    auto path = u->host().empty() ? u->to_file_path() : std::nullopt;
    if (!path) return fail(TarnwickError::io(settings::invalid_file_url_message(target)));
    return std::optional<fs::path>(*path);
  }
  // A NUL would cut the text short for lstat, so such text is never looked up.
  if (target.empty() || target.find('\0') != std::string_view::npos) return std::optional<fs::path>();
  // A web URL is fetched, not looked up: the file system is asked only
  // about targets of other forms.
  if (target.starts_with("http://") || target.starts_with("https://")) return std::optional<fs::path>();
  // Anything that exists, whatever its type (a dangling symbolic link too),
  // is a local path; any failure to look means it is not. A plain lstat
  // keeps the common case (a URL) to one system call, with the text on the
  // stack when it is short.
  struct stat st;
  // The size test leaves room for the terminating NUL; longer text takes the heap copy below.
  char buf[512];
  if (target.size() < sizeof buf) {
    std::memcpy(buf, target.data(), target.size());
    buf[target.size()] = '\0';
    // The path is built from the text as given, without normalisation.
    if (::lstat(buf, &st) == 0) return std::optional<fs::path>(fs::path(std::string(target)));
    return std::optional<fs::path>();
  }
  std::string text(target);
  if (::lstat(text.c_str(), &st) == 0) return std::optional<fs::path>(fs::path(std::move(text)));
  return std::optional<fs::path>();
}

// Hooks run in list order; a null pointer or an empty function is skipped.
void run_response_hooks(const SessionHooks& hooks, const SessionHookEvent& event) {
  for (const auto& hook : hooks) {
    if (!hook || !*hook) continue;
    try {
      (*hook)(event);
    } catch (...) {
      // A hook only observes; its failure must not fail the request.
    }
  }
}

// Does nothing when the body is already loaded or nothing is pending, so it may be called
// repeatedly. The pending response is cleared before the read, so a failed read is not attempted
// again.
Status ensure_response_body_loaded(SessionState& state) {
  if (state.content || !state.pending_response) return {};
  PendingSessionResponse pending = std::move(*state.pending_response);
  state.pending_response.reset();
  auto body = pending.response->take_body();
  if (!body) return fail(TarnwickError::http(settings::session_response_body_read_failed_message(pending.request_url, body.error())));
  state.content = std::make_shared<const net::Body>(std::move(*body));
  // Runs after content is set because the encoding choice depends on the bytes.
  refresh_state_body_encoding(state);
  return {};
}

namespace {

// A body the HTML prescan may read: served as text/html, or a local file
// named .htm or .html.
bool is_html_body(const SessionState& state) {
  // A Content-Type decides alone, even for a file URL. For example, "Text/HTML ; charset=x" trims
  // to "Text/HTML", which matches.
  if (state.content_type) {
    std::string_view type = trim_ascii(std::string_view(*state.content_type).substr(0, state.content_type->find(';')));
    return text::ascii_iequals(type, "text/html");
  }
  // The "file:" test is case-sensitive.
  if (!state.url || !state.url->starts_with("file:")) return false;
  std::string_view path = *state.url;
  path = path.substr(0, path.find_first_of("?#"));
  auto ends_nocase = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && text::ascii_iequals(path.substr(path.size() - suffix.size()), suffix);
  };
  return ends_nocase(".html") || ends_nocase(".htm");
}

}  // namespace

// Which encoding decodes the body, decided when the body is stored; the
// decoding itself waits until the text is read.
//
// HTML is read as a browser reads it: a byte-order mark, then a known label
// (the session's override, else the Content-Type's), then what the document
// declares, then UTF-8 when the bytes are valid UTF-8, then the charset
// detector's confident guess, else windows-1252. An unknown label counts as
// none. `encoding` names the encoding used, except that a known label whose
// decoding a mark overrode stays named.
//
// Other bodies: a mark, else the label (an unknown one decodes as UTF-8 with
// U+FFFD for invalid sequences), else UTF-8; `encoding` names the label,
// else the mark's encoding, else "utf-8" for valid UTF-8 and none otherwise.
void refresh_state_body_encoding(SessionState& state) {
  std::optional<std::string> label;
  // The override is lowercased and takes the place of the Content-Type label entirely.
  if (state.encoding_override) label = text::ascii_lower(*state.encoding_override);
  else label = declared_content_type_encoding(state.content_type);
  // Without a body, only the label is recorded and any earlier text is dropped.
  if (!state.content) {
    state.encoding = std::move(label);
    state.text.reset();
    return;
  }
  const SharedBytes& content = *state.content;
  std::string_view bytes = *content;
  const bool html = is_html_body(state);
  std::optional<std::string_view> known = label ? net::encoding_for_label(*label) : std::nullopt;
  if (html && !known) label.reset();  // an unknown label is no label
  std::optional<std::string_view> decoder;  // none: UTF-8, U+FFFD for invalid sequences
  std::size_t skip = 0;
  // skip keeps the mark's bytes out of the decoded text. An existing label is kept as the name
  // even though the mark's encoding decodes.
  if (auto bom = net::sniff_bom(bytes)) {
    decoder = bom->encoding;
    skip = bom->length;
    if (!label) label = std::string(bom->encoding);
  } else if (known) {
    decoder = known;
  } else if (label) {
    // An unknown label on a body other than HTML: lossy UTF-8.
  } else if (auto declared = html ? net::prescan_html_encoding(bytes) : std::nullopt) {
    decoder = declared;
    label = std::string(*declared);
  } else if (is_valid_utf8(bytes)) {
    // Valid UTF-8 is the text itself: share the body.
    state.encoding = "utf-8";
    state.text = BodyText(content);
    return;
  } else if (html) {
    // For invalid bytes that are not HTML, decoder stays unset and the body decodes as lossy
    // UTF-8.
    decoder = net::detect_html_encoding(bytes).value_or("windows-1252");
    label = std::string(*decoder);
  }
  // A small UTF-8 body is checked at once (cheaper than keeping it for
  // later); valid, it is its own text.
  constexpr std::size_t kCheckedAtOnce = 4096;
  // For example, a 100-byte valid ASCII body with a UTF-8 or unknown label shares the body at
  // once, while a 10 KB one is validated later in decoded().
  if ((!decoder || *decoder == "utf-8") && skip == 0 && bytes.size() <= kCheckedAtOnce && is_valid_utf8(bytes))
    state.text = BodyText(content);
  else
    state.text = BodyText(content, decoder, skip);
  state.encoding = std::move(label);
}

// Scans every ';'-separated part, the media type included, and returns the first non-empty
// charset, lowercased. For example, `text/html; Charset="UTF-8"` gives "utf-8". An empty charset=
// is skipped and the scan goes on.
std::optional<std::string> declared_content_type_encoding(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  std::string_view rest = *content_type;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view part = trim_ascii(rest.substr(0, semi));
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(trim_ascii(part.substr(0, eq)), "charset")) {
      // Double quotes are stripped first, then single quotes, so "'x'" wrapped in double quotes
      // gives x.
      std::string_view v = trim_ascii(part.substr(eq + 1));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      if (!v.empty()) return text::ascii_lower(v);
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return std::nullopt;
}

namespace {
// Accepts only tab and printable ASCII; any byte at 0x80 or above fails.
bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}
}  // namespace

std::optional<std::string> header_text(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  return std::string(value);
}

// A value with other bytes becomes an empty string, so the header name is still listed.
HeaderPairs response_header_pairs(const net::HttpResponse& response) {
  HeaderPairs out;
  out.reserve(response.headers().size());
  for (const auto& [name, value] : response.headers()) out.emplace_back(name, header_text(value).value_or(""));
  return out;
}

// Same screening as response_header_pairs, but the headers are moved out of the response instead
// of copied.
HeaderPairs take_response_header_pairs(net::HttpResponse& response) {
  HeaderPairs out = response.take_headers();
  for (auto& [name, value] : out)
    if (!is_header_text(value)) value.clear();
  return out;
}

// Name and value are trimmed, and Domain and Path are added only when non-blank. For example, ("
// sid ", " 1 ", "example.com", none) gives "sid=1; Domain=example.com".
std::string cookie_assignment(std::string_view name, std::string_view value, std::optional<std::string_view> domain,
                              std::optional<std::string_view> path) {
  std::string out = std::string(text::trim(name)) + "=" + std::string(text::trim(value));
  if (domain && !text::is_blank(*domain)) out += "; Domain=" + std::string(text::trim(*domain));
  if (path && !text::is_blank(*path)) out += "; Path=" + std::string(text::trim(*path));
  return out;
}

}  // namespace tarnwick::session::transport

namespace tarnwick {

// Shared by every copy of a lazily decoded BodyText. The mutex serialises decoding. done is stored
// with release and loaded with acquire, so once it reads true, text can be read without the lock.
// body is dropped after decoding.
struct BodyText::Cell {
  SharedBytes body;
  std::optional<std::string_view> encoding;
  std::size_t skip = 0;
  std::mutex mutex;
  std::atomic<bool> done{false};
  SharedText text;
};

BodyText::BodyText() : text_(shared_empty_text()) {}

BodyText::BodyText(SharedText text) : text_(std::move(text)) {}

// When shared_string gives text for the body, it is used directly; otherwise the body goes into a
// cell that decodes as UTF-8 with no skip.
BodyText::BodyText(const SharedBytes& body) {
  if (SharedText text = shared_string(body)) text_ = std::move(text);
  else *this = BodyText(body, std::nullopt, 0);  // copied once it is read
}

BodyText::BodyText(SharedBytes body, std::optional<std::string_view> encoding, std::size_t skip)
    : cell_(std::make_shared<Cell>()) {
  cell_->body = std::move(body);
  cell_->encoding = encoding;
  // Clamping keeps the substr in decoded() in range. For example, a skip of 3 on a 2-byte body
  // becomes 2, which yields empty text.
  cell_->skip = std::min(skip, cell_->body->size());
}

// Returns the undecoded bytes and the decoding only while decoding has not happened; nullopt once
// decoded, or when the text was ready from the start. The lock keeps it from racing with decoded()
// dropping the body.
std::optional<BodyText::Source> BodyText::source() const {
  if (!cell_) return std::nullopt;
  Cell& c = *cell_;
  std::lock_guard lock(c.mutex);
  if (c.done.load(std::memory_order_relaxed)) return std::nullopt;
  return Source{c.body, c.encoding, c.skip};
}

// Dereferences cell_, so it applies only to a BodyText built for lazy decoding. The first check is
// lock-free; the second, under the lock, stops two threads from both decoding.
const SharedText& BodyText::decoded() const {
  Cell& c = *cell_;
  if (c.done.load(std::memory_order_acquire)) return c.text;
  std::lock_guard lock(c.mutex);
  if (c.done.load(std::memory_order_relaxed)) return c.text;
  std::string_view bytes = std::string_view(*c.body).substr(c.skip);
  // Invalid UTF-8 is repaired. A valid whole body is offered to shared_string, and a copy is made
  // when that gives nothing or when a mark was skipped.
  if (!c.encoding || *c.encoding == "utf-8") {
    if (!is_valid_utf8(bytes)) c.text = std::make_shared<const std::string>(repair_utf8(bytes));
    else if (bytes.size() == c.body->size()) c.text = shared_string(c.body);
    if (!c.text) c.text = std::make_shared<const std::string>(bytes);
  } else {
    c.text = std::make_shared<const std::string>(net::decode_with_encoding(*c.encoding, bytes));
  }
  c.body.reset();  // the text holds what it needs
  c.done.store(true, std::memory_order_release);
  return c.text;
}

}  // namespace tarnwick

namespace tarnwick::session::cookies {

// Attributes follow in a fixed order: Domain, Path, Secure, HttpOnly, SameSite. A SameSite value
// is passed through as given.
std::string cookie_param_to_set_cookie(const SessionCookieParam& p) {
  std::string out = transport::cookie_assignment(p.name, p.value, p.domain, p.path);
  if (p.secure) out += "; Secure";
  if (p.http_only) out += "; HttpOnly";
  if (p.same_site && !p.same_site->empty()) out += "; SameSite=" + *p.same_site;
  return out;
}

Result<net::Url> cookie_scope_url_from_param(const SessionCookieParam& p) {
  if (p.url) {
    auto u = net::Url::parse(*p.url);
    if (!u) return fail(TarnwickError::http(settings::invalid_url_message(*p.url, u.error())));
    return *u;
  }
  if (p.domain && !text::is_blank(*p.domain)) {
    std::string_view domain = text::trim(*p.domain);
    while (domain.starts_with('.')) domain.remove_prefix(1);
    std::string text = std::string(p.secure ? "https" : "http") + "://" + std::string(domain);
    if (p.path && !p.path->empty()) {
      // A path such as "docs" must stay a path, not run into the host.
      if (!p.path->starts_with('/')) text.push_back('/');
      text += *p.path;
    } else {
      text.push_back('/');
    }
    auto u = net::Url::parse(text);
    if (!u) return fail(TarnwickError::http(settings::invalid_url_message(text, u.error())));
    return *u;
  }
  // The error names the cookie when neither a url nor a non-blank domain is given.
  return fail(TarnwickError::http(settings::session_cookie_requires_url_or_domain_message(p.name)));
}

// Stops at the first bad parameter; cookies added before it stay in the jar.
Status initialize_session_cookies(SessionCookieJar& jar, const std::vector<SessionCookieParam>& params) {
  for (const auto& p : params) {
    auto url = cookie_scope_url_from_param(p);
    if (!url) return fail(url.error());
    jar.add_cookie_str(cookie_param_to_set_cookie(p), *url);
  }
  return {};
}

// Makes the path absolute and drops "." and empty parts, but keeps ".." and leaves symbolic links
// unresolved. For example, "a/./b/" in /home/u gives /home/u/a/b.
Result<fs::path> normalize_session_download_path(const fs::path& path) {
  // The system reads a path only up to a NUL: the file would land elsewhere.
  if (path.native().find('\0') != std::string::npos) {
    return fail(TarnwickError::io(settings::path_with_embedded_null_message({"download path", "下载路径"})));
  }
  fs::path full = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(TarnwickError::io(settings::session_download_path_resolve_failed_message(path, ec.message())));
    full = cwd / path;
  }
  fs::path out;
  for (const auto& part : full) {
    if (part == "/") out = "/";
    else if (part.empty() || part == ".") continue;
    else out /= part;
  }
  return out;
}

// Separators become '_' and then any name with a leading dot is refused. For example, " ../etc "
// trims to "../etc", becomes ".._etc" and is refused.
std::optional<std::string> sanitize_download_filename(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty()) return std::nullopt;
  std::string out(t);
  for (auto& c : out)
    if (c == '/' || c == '\\') c = '_';
  // ".", ".." and hidden names are never written as chosen by a server.
  if (out.starts_with('.')) return std::nullopt;
  return out;
}

// Uses the last non-empty path segment, so "/a/b/" gives "b". A URL with an opaque path or an
// empty path gives none.
std::optional<std::string> filename_from_url(std::string_view url) {
  auto u = net::Url::parse(url);
  if (!u || u->opaque_path()) return std::nullopt;
  std::string_view path = u->path();
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!seg.empty()) return sanitize_download_filename(seg);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

// In Content-Disposition the first part, the disposition type, is skipped. The parameter names are
// matched case-sensitively, and the first one that yields a usable name wins in header order.
// Failing that, the final URL, then the request URL, then "download" name the file.
std::string suggested_session_download_filename(std::optional<std::string_view> content_disposition,
                                                std::string_view request_url, std::string_view final_url) {
  auto unquote = [](std::string_view v) {
    v = text::trim(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    return v;
  };
  if (content_disposition) {
    std::string_view rest = *content_disposition;
    std::size_t semi = rest.find(';');
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!rest.empty()) {
      semi = rest.find(';');
      std::string_view piece = text::trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      std::optional<std::string> name;
      if (piece.size() >= 10 && piece.starts_with("filename*=")) {
        std::string_view v = unquote(piece.substr(10));
        std::size_t pair = v.find("''");
        // Whatever precedes "''" (charset and language) is dropped; the rest is not
        // percent-decoded.
        if (pair != std::string_view::npos) v = v.substr(pair + 2);
        name = sanitize_download_filename(v);
      } else if (piece.size() >= 9 && piece.starts_with("filename=")) {
        name = sanitize_download_filename(unquote(piece.substr(9)));
      }
      if (name) return *name;
    }
  }
  if (auto n = filename_from_url(final_url)) return *n;
  if (auto n = filename_from_url(request_url)) return *n;
  return "download";
}

}  // namespace tarnwick::session::cookies
