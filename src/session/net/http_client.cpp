#include "session/net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "error/interrupt.h"
#include "session/net/content_coding.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "support/base64.h"
#include "support/deadline.h"

namespace tarnwick::net {

// One curl easy handle driven through its own multi handle, which holds the
// connection cache: a slot that goes back to the pool keeps its connections
// open for the next request.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;
  // The handle holds the client's fixed options and nothing from a previous
  // hop that the next hop's own options would not overwrite: true after a
  // plain GET (no body), so the next hop skips resetting the handle and
  // setting every option again.
  bool clean = false;
  // The hop advertises content codings and undoes them (only a download
  // turns it off for its hops). curl undoes none: see content_coding.h.
  bool decoding = false;
  // The hop is a HEAD request: its answer has no body, whatever its head says.
  bool head_request = false;
  // The lines of `header_list`, and a scratch list for the next hop's lines:
  // an unchanged set of lines keeps the list curl already has.
  std::vector<std::string> header_lines;
  std::vector<std::string> next_lines;
  // The URL the handle holds (empty after a reset): a clean handle asked
  // for the same URL again keeps it instead of copying it anew. It goes to
  // curl parsed, in `parsed_url`: curl then neither parses nor reformats the
  // text on every transfer.
  std::string url;
  CURLU* parsed_url = nullptr;
  std::string request_body;
  // curl's own sends again (see HttpRequest::max_resends): how many the
  // call made and may still make; for the hop in flight, its sends so far,
  // whether it may be sent again, and whether a send again was refused.
  std::size_t resends = 0;
  std::size_t resends_left = 0;
  std::size_t hop_sends = 0;
  bool hop_may_resend = false;
  bool resend_refused = false;
  // State of the hop in flight.
  std::uint16_t status = 0;
  HeaderList headers_in;
  bool headers_done = false;
  bool discard = false;
  // Undoes the response's content codings, if it has any.
  std::unique_ptr<ContentDecoder> decoder;
  Body body;
  // The body length the final head announces (0: none); a server may
  // announce anything, so it only steers how the buffer grows.
  std::size_t announced = 0;
  // The response did not fit in memory: the transfer was ended for it.
  bool out_of_memory = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    detach();
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (parsed_url) curl_url_cleanup(parsed_url);
  }
  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }
};

namespace {

std::once_flag g_curl_init;

void init_curl_once() {
  // Every curl handle is made by a client, and every client is built here
  // first, so no handle exists before this runs. Debian's libcurl (7.84 and
  // later) also reports CURL_VERSION_THREADSAFE: its global init is safe
  // against another library's concurrent init, and OpenSSL 3 initialises
  // itself thread-safely.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void read_head_line(Slot& s, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s.headers_in.clear();
    s.headers_in.reserve(16);  // one allocation for the usual head
    s.status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10 + (line[i] - '0');
      s.status = std::uint16_t(v);
    }
    return;
  }
  if (line.empty()) {
    if (s.status >= 200) s.headers_done = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!s.headers_in.empty()) {
      s.headers_in.back().second.push_back(' ');
      s.headers_in.back().second += text::trim_ows(line);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  s.headers_in.emplace_back(text::ascii_lower(text::trim_ows(line.substr(0, colon))), std::string(text::trim_ows(line.substr(colon + 1))));
}

std::optional<std::string> content_length_refusal(const HeaderList& headers, bool bodiless);
std::size_t announced_length(const HeaderList& headers);
std::unique_ptr<ContentDecoder> decoder_for(const HeaderList& headers);

// RFC 9112 section 6.3: the answer to a HEAD request and a 204 or 304
// response end with their head, whatever it says (as a 1xx head does, which
// is never the final one here); a Content-Length there frames nothing.
bool bodiless(const Slot& s) { return s.head_request || s.status == 204 || s.status == 304; }

// No exception may unwind through curl: it would leave the multi handle
// inside its callback for good, and every later transfer on it would fail
// to start. Running out of memory ends this transfer instead.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  Slot& s = *static_cast<Slot*>(user);
  const size_t total = size * count;
  if (s.headers_done) return total;  // trailers
  try {
    read_head_line(s, std::string_view(data, total));
    // A head whose length is not a number, or whose lengths differ, leaves
    // the body's end, and so where the next response on the connection
    // starts, unknown: the transfer ends here, which closes the connection
    // instead of pooling it (the response is refused once the transfer
    // returns).
    if (s.headers_done && content_length_refusal(s.headers_in, bodiless(s))) return 0;
    // What the body needs is taken from the head now: the head goes to the
    // response once it is in, and the body may come after that.
    if (s.headers_done) {
      if (s.decoding) s.decoder = decoder_for(s.headers_in);
      // An announced length counts the bytes as sent, not as decoded.
      s.announced = s.decoder ? 0 : announced_length(s.headers_in);
    }
  } catch (const std::bad_alloc&) {
    s.out_of_memory = true;
    return 0;
  }
  return total;
}

// The body length the head announces, when it frames the body: with a
// Transfer-Encoding the Content-Length means nothing (RFC 9112 section 6.3).
std::size_t announced_length(const HeaderList& headers) {
  const std::string* length = nullptr;
  for (const auto& [name, value] : headers) {
    if (name == "transfer-encoding") return 0;
    if (name == "content-length" && !length) length = &value;
  }
  if (!length) return 0;
  constexpr std::uint64_t kLargest = std::uint64_t(1) << 40;
  std::uint64_t n = 0;
  for (char c : *length) {
    if (c < '0' || c > '9' || n > kLargest) return 0;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n > kLargest ? 0 : std::size_t(n);
}

// At most this much room is reserved for bytes that have not arrived: an
// announced length is a promise the server may not keep.
constexpr std::size_t kReserveAhead = std::size_t(128) << 20;
// How far ahead of the bytes the buffer is backed with memory: as far as
// the bytes already in, within these bounds, so a length that is not kept
// costs little.
constexpr std::size_t kPrefaultLeast = std::size_t(256) << 10;
constexpr std::size_t kPrefaultMost = std::size_t(8) << 20;

// Room for `more` bytes. The first bytes get the announced length up to
// the bound; after that the room grows by as much as it holds, within the
// bound, but never past an announced length the bytes still agree with, so
// an honest body ends in room of exactly its size.
void make_room(Slot& s, std::size_t more) {
  Body& b = s.body;
  const std::size_t need = b.size() + more;
  if (need > b.capacity() || (b.empty() && s.announced > b.capacity())) {
    std::size_t room = b.empty() ? std::max(need, std::min(s.announced, kReserveAhead))
                                 : std::max(need, b.capacity() + std::min(b.capacity(), kReserveAhead));
    const bool whole = s.announced >= need && room >= s.announced;
    b.reserve(whole ? s.announced : room, whole);
  }
  if (need > b.backed()) b.back_upto(need + std::clamp(b.size(), kPrefaultLeast, kPrefaultMost));
}

// Decoded bytes of a coded body.
void take_decoded(void* user, const char* data, std::size_t n) {
  Slot& s = *static_cast<Slot*>(user);
  make_room(s, n);
  s.body.append(data, n);
}

std::unique_ptr<ContentDecoder> decoder_for(const HeaderList& headers) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers)
    if (name == "content-encoding") codings.push_back(value);
  return codings.empty() ? nullptr : ContentDecoder::for_codings(codings);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Slot& s = *static_cast<Slot*>(user);
  const size_t total = size * count;
  if (s.discard) return total;
  try {
    if (s.decoder) {
      if (!s.decoder->feed(data, total, take_decoded, &s)) return CURL_WRITEFUNC_ERROR;
    } else {
      make_room(s, total);
      s.body.append(data, total);
    }
  } catch (const std::bad_alloc&) {
    s.out_of_memory = true;
    s.body.release();
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

// Called by curl before each send of the hop: the first, and every send
// again after a kept-alive connection closed before any answer. curl does
// that on its own, unseen by the retry policy, so each such send is counted
// and one that is not allowed is refused before a byte of it goes out.
int on_send(void* user, char*, char*, int, int) {
  Slot& s = *static_cast<Slot*>(user);
  if (s.hop_sends++ == 0) return CURL_PREREQFUNC_OK;
  if (!s.hop_may_resend || s.resends_left == 0) {
    s.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  --s.resends_left;
  ++s.resends;
  return CURL_PREREQFUNC_OK;
}

// Runs the slot's transfer until it ends or, with `until_headers`, until the
// final headers of the hop are in.
void drive(Slot& s, bool until_headers) {
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi, &running);
    if (mc != CURLM_OK) {
      s.done = true;
      s.result = CURLE_SEND_ERROR;
      std::snprintf(s.errbuf, sizeof s.errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(s.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        s.done = true;
        s.result = m->data.result;
      }
    }
    if (s.done) return;
    if (until_headers && s.headers_done) return;
    // A caller that may be interrupted wakes often enough to notice; the
    // transfer is then abandoned like one that failed.
    const bool may_interrupt = interrupt::active();
    const int poll_ms = may_interrupt ? static_cast<int>(interrupt::kInterval.count()) : 1000;
    curl_multi_poll(s.multi, nullptr, 0, poll_ms, nullptr);
    if (may_interrupt && interrupt::requested()) {
      s.done = true;
      s.result = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
  }
}

std::string describe(const Slot& s) {
  std::string e = curl_easy_strerror(s.result);
  std::string_view buf(s.errbuf);
  while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.remove_suffix(1);
  if (!buf.empty() && buf != e) {
    e += ": ";
    e += buf;
  }
  return e;
}

// The Accept-Encoding line for the codings we undo. Sent as one of our own
// header lines, it stays in the handle's cached header list.
const std::string& accept_encoding_line() {
  static const std::string line = "Accept-Encoding: " + std::string(accepted_content_codings());
  return line;
}

// The connection closed after some of the head came but before the blank
// line that ends the final one: there is no status and headers to answer
// with. curl calls that a success once a whole line came (its text is "No
// error"), a partial file once a line announced a body, and an empty reply
// when only interim heads came.
bool head_cut(const Slot& s) {
  if (s.headers_done) return false;
  return s.result == CURLE_OK || (s.status != 0 && (s.result == CURLE_PARTIAL_FILE || s.result == CURLE_GOT_NOTHING));
}

// The error of a finished transfer. A response that did not fit in memory,
// a head cut short, a body that does not decode and two curl codes get a
// text of their own: an over-long header line (curl 7.88 reports only "out
// of memory" with an empty buffer) and a content coding curl failed to undo.
std::string failure_text(const Slot& s, std::string_view coding) {
  if (s.out_of_memory) return settings::session_response_out_of_memory_message();
  if (head_cut(s)) return settings::session_response_head_cut_message();
  if (s.decoder && s.decoder->failure())
    return settings::session_body_decode_failed_message(s.decoder->failure()->coding, s.decoder->failure()->detail);
  if (s.result == CURLE_OUT_OF_MEMORY && !s.headers_done) return settings::session_response_header_too_large_message();
  if (s.result == CURLE_BAD_CONTENT_ENCODING)
    return settings::session_body_decode_failed_message(coding.empty() ? std::string_view("unknown") : coding, describe(s));
  return describe(s);
}

// A failed transfer as the retry policy sees it. `after_redirect`: an
// earlier hop already reached a server.
HttpError transfer_error(const Slot& s, bool after_redirect) {
  if (s.resend_refused) {
    HttpError refused(settings::session_request_not_sent_again_message(), HttpErrorKind::not_resent, true);
    refused.resends = s.resends;
    return refused;
  }
  HttpErrorKind kind = HttpErrorKind::other;
  switch (s.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = HttpErrorKind::resolve; break;
    case CURLE_COULDNT_CONNECT: kind = HttpErrorKind::connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = HttpErrorKind::timeout; break;
    case CURLE_SEND_ERROR: kind = HttpErrorKind::send; break;
    case CURLE_RECV_ERROR: kind = HttpErrorKind::receive; break;
    case CURLE_GOT_NOTHING: kind = HttpErrorKind::empty_reply; break;
    default: break;
  }
  if (head_cut(s)) kind = HttpErrorKind::receive;
  bool reached = true;
  if (!after_redirect) {
    if (kind == HttpErrorKind::resolve || kind == HttpErrorKind::connect) {
      reached = false;
    } else if (kind == HttpErrorKind::timeout) {
      // No connection, and so nothing written: the request never left. A
      // reused connection may report no connect time, so bytes already
      // written count as reaching the server too.
      curl_off_t connect_us = 0;
      long request_bytes = 0;
      curl_easy_getinfo(s.easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(s.easy, CURLINFO_REQUEST_SIZE, &request_bytes);
      reached = connect_us != 0 || request_bytes != 0;
    }
  }
  std::string coding;
  for (const auto& [name, value] : s.headers_in)
    if (name == "content-encoding") coding = value;
  HttpError error(failure_text(s, coding), kind, reached);
  error.resends = s.resends;
  return error;
}

// RFC 9112 section 6.3: a Content-Length that is not a number (unless a
// Transfer-Encoding frames the body, or the response has none), or values
// that differ, leave the body's end unknown. Returns why the response is
// refused. A number past 2^63 - 1 is refused too: curl would take it for
// no length at all and read the body up to the connection's close.
std::optional<std::string> content_length_refusal(const HeaderList& headers, bool bodiless) {
  if (bodiless) return std::nullopt;
  const bool coded = std::ranges::any_of(headers, [](const auto& h) { return h.first == "transfer-encoding"; });
  auto number = [](std::string_view v) {
    if (v.empty()) return false;
    constexpr std::uint64_t kMost = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      const unsigned digit = unsigned(c - '0');
      if (n > (kMost - digit) / 10) return false;
      n = n * 10 + digit;
    }
    return true;
  };
  std::optional<std::string_view> first;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view v = text::trim_ows(rest.substr(0, comma));
      if (!coded && !number(v))
        return settings::session_invalid_content_length_message(value);
      if (!first) first = v;
      else if (v != *first) return settings::session_conflicting_content_length_message(*first, v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

// RFC 9110 token characters, as a table: every header name of every hop is
// checked.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool is_token_char(unsigned char c) { return kTokenChars[c]; }

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(char(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

bool has_header(const HeaderList& h, std::string_view name) {
  return std::ranges::any_of(h, [&](const auto& p) { return text::ascii_iequals(p.first, name); });
}

void remove_headers(HeaderList& h, std::initializer_list<std::string_view> names) {
  std::erase_if(h, [&](const auto& p) {
    return std::ranges::any_of(names, [&](std::string_view n) { return text::ascii_iequals(p.first, n); });
  });
}

// The Referer a redirect hop may carry: none from https to http, only the
// origin to another origin.
void adjust_referer(HeaderList& h, const Url& next) {
  for (auto it = h.begin(); it != h.end();) {
    if (!text::ascii_iequals(it->first, "referer")) {
      ++it;
      continue;
    }
    auto ref = Url::parse(it->second);
    if (!ref || (ref->scheme() == "https" && next.scheme() == "http")) {
      it = h.erase(it);
      continue;
    }
    if (!ref->same_origin(next)) {
      if (auto o = ref->origin()) it->second = *o;
    }
    ++it;
  }
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n));
}

}  // namespace

std::optional<std::string> invalid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
    return "invalid HTTP header name \"" + printable(name) + "\"";
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid HTTP header value for \"" + printable(name) + "\"";
  return std::nullopt;
}

std::expected<HttpIdentity, std::string> identity_from_pem(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  std::unique_ptr<BIO, BioFree> certs_out(BIO_new(BIO_s_mem()));
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // end of the data
      break;
    }
    std::string_view block(name), hdr(header ? header : "");
    std::expected<void, std::string> step;
    if (block == "CERTIFICATE" || block == "X509 CERTIFICATE" || block == "TRUSTED CERTIFICATE") {
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(block == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                                                           : d2i_X509(nullptr, &p, len));
      if (!cert) step = std::unexpected(openssl_error("invalid certificate"));
      else {
        PEM_write_bio_X509(certs_out.get(), cert.get());
        if (!leaf) leaf = std::move(cert);
      }
    } else if (block.find("PRIVATE KEY") != std::string_view::npos) {
      if (block.find("ENCRYPTED") != std::string_view::npos || hdr.find("ENCRYPTED") != std::string_view::npos) {
        step = std::unexpected("encrypted private keys are not supported");
      } else if (!key) {
        const unsigned char* p = data;
        key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
        if (!key) step = std::unexpected(openssl_error("invalid private key"));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!step) return std::unexpected(step.error());
  }
  if (!leaf) return std::unexpected("no certificate found in the PEM data");
  if (!key) return std::unexpected("no private key found in the PEM data");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("the private key does not match the certificate");
  }
  std::unique_ptr<BIO, BioFree> key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error("cannot encode the private key"));
  return HttpIdentity{bio_text(certs_out.get()), bio_text(key_out.get())};
}

std::expected<std::string, std::string> parse_proxy(std::string_view text) {
  std::string t(text::trim_ows(text));
  if (t.empty()) return std::unexpected("empty proxy URL");
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto u = Url::parse(t);
  if (!u) return std::unexpected(u.error());
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(kSchemes, u->scheme()) == std::end(kSchemes))
    return std::unexpected("unsupported proxy scheme `" + u->scheme() + "`");
  if (u->host().empty()) return std::unexpected("empty host");
  return u->href();
}

HttpResponse::~HttpResponse() { release(); }

void HttpResponse::release() {
  if (slot_) {
    slot_->detach();
    client_->give_back(std::move(slot_));
  }
}

void HttpResponse::take_outcome(Slot& s) {
  // A coded body is whole only when its streams reached their ends.
  if (s.result == CURLE_OK && (!s.decoder || s.decoder->finish())) {
    s.body.trim();
    body_ = std::move(s.body);
  } else {
    body_error_ = failure_text(s, content_coding_);
    // The room of a failed body goes now, not with the slot's next use.
    s.body.release();
  }
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers_)
    if (n == lower_name) return v;
  return std::nullopt;
}

void HttpResponse::load_body() {
  if (body_ || body_error_) return;
  if (!slot_) {
    body_error_ = "response body is no longer available";
    return;
  }
  if (!slot_->done) drive(*slot_, false);
  take_outcome(*slot_);
  release();
}

std::expected<std::string_view, std::string> HttpResponse::read_body() {
  if (body_taken_) return std::unexpected("response body is no longer available");
  load_body();
  if (body_error_) return std::unexpected(*body_error_);
  return body_->view();
}

std::expected<Body, std::string> HttpResponse::take_body() {
  if (body_taken_) return std::unexpected("response body is no longer available");
  load_body();
  if (body_error_) return std::unexpected(*body_error_);
  Body out = std::move(*body_);
  body_.reset();
  body_taken_ = true;
  return out;
}

HttpClient::HttpClient(HttpClientConfig config, std::shared_ptr<CookieProvider> cookies)
    : config_(std::move(config)), cookies_(std::move(cookies)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpClientConfig config,
                                                                          std::shared_ptr<CookieProvider> cookies) {
  init_curl_once();
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(cookies)));
  // A first handle proves curl can serve us; it stays pooled for reuse.
  auto slot = std::make_unique<Slot>();
  if (!slot->easy || !slot->multi) return std::unexpected("cannot create a curl handle");
  client->give_back(std::move(slot));
  return client;
}

std::unique_ptr<Slot> HttpClient::take_slot() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void HttpClient::give_back(std::unique_ptr<Slot> slot) const {
  constexpr std::size_t kMaxIdle = 16;
  // A transfer that was cut short or failed leaves the handle to be reset
  // before its next use; only a finished one is reused as it stands.
  if (!slot->done || slot->result != CURLE_OK) slot->clean = false;
  std::lock_guard lock(pool_mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
}

// Options that stay the same for every hop this client sends: set once on a
// fresh or reset handle.
void HttpClient::apply_fixed_options(Slot& s) const {
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_send);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  if (!config_.http_proxy && !config_.https_proxy && !config_.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!config_.verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (config_.identity) {
    curl_blob cert{const_cast<char*>(config_.identity->cert_chain_pem.data()), config_.identity->cert_chain_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(config_.identity->key_pem.data()), config_.identity->key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    // Never let OpenSSL ask the terminal for a pass phrase.
    curl_easy_setopt(e, CURLOPT_KEYPASSWD, "");
  }
}

std::expected<std::unique_ptr<HttpResponse>, HttpError> HttpClient::send(HttpRequest req) const {
  // The hop's URL: the caller's parse when it gave one, else ours; a
  // redirect target lives in `next_url`.
  std::shared_ptr<const Url> first = std::move(req.parsed_url);
  if (!first) {
    auto parsed = Url::parse(req.url);
    if (!parsed) return std::unexpected("builder error: " + parsed.error());
    first = std::make_shared<const Url>(std::move(*parsed));
  }
  const Url* current = first.get();
  std::optional<Url> next_url;
  const WaitClock::time_point started = WaitClock::now();
  const WaitClock::time_point deadline = deadline_from(started, capped_span(req.timeout.value_or(config_.timeout)));
  std::string method = std::move(req.method);
  std::optional<std::string> body = std::move(req.body);
  HeaderList headers = std::move(req.headers);
  auto auth = std::move(req.basic_auth);
  std::size_t redirects = 0;
  std::unique_ptr<Slot> slot = take_slot();
  if (!slot->easy || !slot->multi) return std::unexpected("cannot create a curl handle");
  // Whatever happens, an idle slot goes back to the pool with its connections.
  struct Return {
    const HttpClient* client;
    std::unique_ptr<Slot>& slot;
    ~Return() {
      if (slot) {
        slot->detach();
        client->give_back(std::move(slot));
      }
    }
  } give_back_on_exit{this, slot};
  slot->resends = 0;
  slot->resends_left = req.max_resends;

  while (true) {
    if (current->scheme() != "http" && current->scheme() != "https")
      return std::unexpected("unsupported URL scheme `" + current->scheme() + "`");
    for (const auto& [name, value] : headers)
      if (auto bad = invalid_header(name, value)) return std::unexpected("builder error: " + *bad);
    // The first hop starts with the whole timeout (no second clock read).
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - (redirects == 0 ? started : WaitClock::now()));
    if (remaining.count() <= 0) {
      HttpError timed_out("operation timed out", HttpErrorKind::timeout, redirects > 0);
      timed_out.resends = slot->resends;
      return std::unexpected(std::move(timed_out));
    }

    Slot& s = *slot;
    CURL* e = s.easy;
    const bool plain_get = method == "GET" && !body;
    // A clean handle still holds the last plain GET's method, URL and
    // header list; only what changed is set again.
    const bool was_clean = s.clean;
    if (!was_clean) {
      curl_easy_reset(e);
      apply_fixed_options(s);
      s.url.clear();
    }
    // Until this hop is set up and sent, the handle's state is unknown.
    s.clean = false;
    s.status = 0;
    s.headers_in.clear();
    s.headers_done = false;
    s.discard = false;
    s.decoder.reset();
    s.announced = 0;
    s.out_of_memory = false;
    // A large buffer left by a body nobody read (a response dropped
    // before its body) is not carried into the next response.
    s.body.clear();
    s.done = false;
    s.result = CURLE_OK;
    s.errbuf[0] = 0;
    s.hop_sends = 0;
    s.hop_may_resend = may_send_twice(method);
    s.resend_refused = false;

    // Every option below is set on every hop (a plain GET hop sets each one
    // that any hop may change), so a clean handle needs no reset.
    if (!was_clean || s.url != current->href()) {
      s.url = current->href();
      // Parsed with the flags curl gives a URL text of its own; a text curl
      // refuses goes to it as text, so the transfer fails in curl's words.
      if (!s.parsed_url) s.parsed_url = curl_url();
      constexpr unsigned kCurlUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
      if (s.parsed_url && curl_url_set(s.parsed_url, CURLUPART_URL, s.url.c_str(), kCurlUrlFlags) == CURLUE_OK) {
        curl_easy_setopt(e, CURLOPT_CURLU, s.parsed_url);
      } else {
        curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
        curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(remaining.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(remaining.count()));
    s.decoding = req.decode_body;
    s.head_request = method == "HEAD";

    if (method == "GET") {
      if (!was_clean) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      // The answer has no body, so its Content-Length frames nothing: curl
      // is not to refuse one it cannot read (the handle is reset before
      // any later hop, as after every hop but a plain GET).
      curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body || method == "POST") {
      s.request_body = body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s.request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.request_body.c_str());
    }

    // The header lines go to curl as a list; the list of the previous hop is
    // kept when the lines are the same (the usual case for repeated requests).
    std::size_t n_lines = 0;
    auto line = [&]() -> std::string& {
      if (n_lines == s.next_lines.size()) s.next_lines.emplace_back();
      std::string& l = s.next_lines[n_lines++];
      l.clear();
      return l;
    };
    for (const auto& [name, value] : headers) {
      std::string& l = line();
      l += name;
      if (value.empty()) {
        l += ';';
      } else {
        l += ": ";
        l += value;
      }
    }
    if (auth) line() = "Authorization: Basic " + encode_base64(auth->first + ":" + auth->second);
    if (cookies_ && !has_header(headers, "cookie"))
      if (auto c = cookies_->cookies(*current)) {
        std::string& l = line();
        l += "Cookie: ";
        l += *c;
      }
    // curl adds "Expect: 100-continue" and a form Content-Type only to
    // requests with a body; only those need the lines that suppress them.
    const bool has_body = body || method == "POST";
    if (has_body && !has_header(headers, "expect")) line() += "Expect:";
    if (has_body && !has_header(headers, "content-type")) line() += "Content-Type:";
    if (!has_header(headers, "accept-encoding")) line() += req.decode_body ? accept_encoding_line() : "Accept-Encoding: identity";
    s.next_lines.resize(n_lines);
    const bool same_lines = s.header_list && s.next_lines == s.header_lines;
    if (!same_lines) {
      if (s.header_list) curl_slist_free_all(s.header_list);
      s.header_list = nullptr;
      for (const auto& l : s.next_lines) {
        curl_slist* grown = curl_slist_append(s.header_list, l.c_str());
        if (!grown) {
          if (s.header_list) curl_slist_free_all(s.header_list);
          s.header_list = nullptr;
          s.header_lines.clear();
          return std::unexpected("out of memory building the request headers");
        }
        s.header_list = grown;
      }
      std::swap(s.header_lines, s.next_lines);
    }
    if (!was_clean || !same_lines) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

    if (config_.http_proxy || config_.https_proxy) {
      // The proxy depends on the hop's scheme.
      const auto& proxy = current->scheme() == "https" ? config_.https_proxy : config_.http_proxy;
      if (proxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      } else {
        curl_easy_setopt(e, CURLOPT_PROXY, config_.use_env_proxy ? nullptr : "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, nullptr);
      }
    }

    if (curl_multi_add_handle(s.multi, e) != CURLM_OK) return std::unexpected("cannot start the transfer");
    s.attached = true;
    s.clean = plain_get;
    drive(s, true);

    if (!s.headers_done) {
      if (!s.done) return std::unexpected("the response ended before its headers");
      return std::unexpected(transfer_error(s, redirects > 0));
    }
    if (auto refusal = content_length_refusal(s.headers_in, bodiless(s))) return std::unexpected(std::move(*refusal));

    std::vector<std::string> set_cookies;
    for (const auto& [name, value] : s.headers_in)
      if (name == "set-cookie") set_cookies.push_back(value);
    if (cookies_ && !set_cookies.empty()) cookies_->set_cookies(set_cookies, *current);

    const std::uint16_t st = s.status;
    const bool redirect_status = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    const std::string* location = nullptr;
    if (redirect_status && config_.max_redirects > 0)
      for (const auto& [name, value] : s.headers_in)
        if (name == "location") {
          location = &value;
          break;
        }
    if (location) {
      // A Location that does not parse is the server's error, not an
      // answer: returning the 3xx would pass it off as the final response.
      auto next = Url::parse(*location, *current);
      if (!next) return std::unexpected(settings::invalid_url_message(*location, next.error()));
      {
        if (redirects >= config_.max_redirects || (next->scheme() != "http" && next->scheme() != "https")) {
          std::string err = redirects >= config_.max_redirects
                                ? "too many redirects (" + std::to_string(config_.max_redirects) + ")"
                                : "redirect to unsupported URL scheme `" + next->scheme() + "`";
          return std::unexpected("error following redirect for url (" + current->href() + "): " + err);
        }
        // Finish the redirect body so the connection can be reused.
        s.discard = true;
        s.body.clear();
        if (!s.done) drive(s, false);
        s.detach();
        ++redirects;
        if ((st == 303 && method != "HEAD") || ((st == 301 || st == 302) && method == "POST")) {
          method = "GET";
          body.reset();
          remove_headers(headers, {"content-type", "content-length", "content-encoding", "content-language",
                                   "content-location", "transfer-encoding"});
        }
        if (!next->same_origin(*current)) {
          remove_headers(headers, {"authorization", "proxy-authorization", "cookie"});
          auth.reset();
        }
        adjust_referer(headers, *next);
        next_url = std::move(*next);
        current = &*next_url;
        continue;
      }
    }

    auto resp = std::unique_ptr<HttpResponse>(new HttpResponse);
    resp->client_ = shared_from_this();
    resp->url_ = current->href();
    resp->status_ = st;
    resp->resends_ = s.resends;
    for (const auto& [name, value] : s.headers_in)
      if (name == "content-encoding") resp->content_coding_ = value;
    resp->headers_ = std::move(s.headers_in);
    if (s.done) {
      resp->take_outcome(s);
    } else {
      resp->slot_ = std::move(slot);
    }
    return resp;
  }
}

}  // namespace tarnwick::net
