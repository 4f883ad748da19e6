// The Python classes Session and Response.
//
// Every HTTP exchange runs without the interpreter lock: a request may wait
// on the network and sleep between retries for seconds, and a server living
// in another thread of the same program (a test server, a local app) could
// not answer while the lock was held. The arguments are copied into owned
// values first, and the lock is taken back before the result or the error
// becomes a Python object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/body_bytes.h"
#include "binding/define.h"
#include "binding/members.h"
#include "session/net/decoder.h"
#include "session/session.h"

namespace tarnwick::binding {

namespace {

// A response as Python holds it: the core value, the bytes object that
// `content` made from a body not held in one and the str that `text` made,
// each handed out again on every later read.
struct ResponseObject {
  Response response;
  Ref content;
  Ref text;
};

Result<ResponseObject> response_object(Result<Response> r) {
  if (!r) return fail(r.error());
  return ResponseObject{std::move(*r), Ref(), Ref()};
}

// ---- Session ----

Result<Session> new_session() { return Session::create(SessionOptions::defaults()); }

// One request verb: the URL is copied before the lock is released.
template <Result<Response> (Session::*Verb)(std::string_view) const>
Result<ResponseObject> request(Session& session, const Args& a) {
  auto url = a.get<std::string>("url");
  DropReleasedBodies drop;
  return response_object(without_gil([&] { return (session.*Verb)(url); }));
}

Result<ResponseObject> post_body(Session& session, const Args& a) {
  auto [url, body] = a.all<std::string, std::string>();
  DropReleasedBodies drop;
  return response_object(without_gil([&] { return session.post_body(url, body); }));
}

Status set_header(Session& session, const Args& a) {
  auto [name, value] = a.all<std::string_view, std::string_view>();
  return session.set_header(name, value);
}

// The three setters below rebuild the HTTP client (which may read
// certificate files), so they too run without the lock.
Status set_timeout(Session& session, const Args& a) {
  auto secs = a.get<std::uint64_t>("timeout_secs");
  return without_gil([&] { return session.set_timeout(secs); });
}

Status set_verify(Session& session, const Args& a) {
  bool verify = a.get<bool>("verify");
  return without_gil([&] { return session.set_verify(verify); });
}

Status set_max_redirects(Session& session, const Args& a) {
  // Required, but None is a value here: it leaves the client's own bound.
  auto limit = a.get<std::optional<std::size_t>>("max_redirects");
  return without_gil([&] { return session.set_max_redirects(limit); });
}

Status set_user_agent(Session& session, const Args& a) { return session.set_user_agent(a.get<std::string_view>("user_agent")); }

Status set_download_path(Session& session, const Args& a) {
  return session.set_download_path(a.get<std::filesystem::path>("path"));
}

Status set_stream(Session& session, const Args& a) { return session.set_stream(a.get<bool>("stream")); }

// ---- Response ----

const std::optional<std::string>& response_url(ResponseObject& r) { return r.response.url; }
std::optional<std::uint16_t> status_code(ResponseObject& r) { return r.response.status; }

// A str of the narrowest kind, written by the decoder in place, its memory
// backed before it is written as `.content`'s is; none where the decoder
// cannot write this text so (an encoding it does not serve, or UTF-8 that
// is not valid).
Ref code_unit_text(const net::Decoder& decoder, std::string_view bytes) {
  using net::decoding::Width;
  const auto m = decoder.measure(bytes);
  if (!m) return Ref();
  const Py_UCS4 max = m->width == Width::Ascii    ? 0x7F
                      : m->width == Width::Latin1 ? 0xFF
                      : m->width == Width::Bmp    ? 0xFFFF
                                                  : 0x10FFFF;
  Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(m->length), max));
  void* data = PyUnicode_DATA(out.get());
  const std::size_t size = m->length * PyUnicode_KIND(out.get());
  net::Prefaulter prefault;
  prefault.start(static_cast<char*>(data), size);
  prefault.upto(size);
  bool written = false;
  switch (m->width) {
    case Width::Ascii:
    case Width::Latin1: written = decoder.write(bytes, static_cast<Py_UCS1*>(data)); break;
    case Width::Bmp: written = decoder.write(bytes, static_cast<Py_UCS2*>(data)); break;
    case Width::Astral: written = decoder.write(bytes, static_cast<Py_UCS4*>(data)); break;
  }
  return written ? std::move(out) : Ref();
}

// UTF-8 as a str. Python's decoder takes one pass, and while its output
// stays in the caches and its memory is recycled it is the quicker; past
// about a megabyte its growing buffer is mapped afresh at every read, and
// the decoder's exact str (backed beforehand when big) is. The latter takes
// valid UTF-8 only; Python's U+FFFD for each invalid sequence is the
// Encoding Standard's.
Ref utf8_text(std::string_view bytes) {
  constexpr std::size_t kStraightFrom = std::size_t(1) << 20;
  static const net::Decoder utf8 = *net::Decoder::of("utf-8");
  if (bytes.size() >= kStraightFrom)
    if (Ref text = code_unit_text(utf8, bytes)) return text;
  return text_object(bytes);
}

// The text as a str, made in one pass over the body where the decoder can
// write it straight into the str: single-byte and UTF-16 bodies. Other
// encodings, and a text already made, go through the response's UTF-8 text.
Ref make_text(const Response& response) {
  if (auto source = response.text.source()) {
    const std::string_view bytes = std::string_view(*source->body).substr(source->skip);
    const std::string_view encoding = source->encoding.value_or("utf-8");
    if (encoding == "utf-8") return utf8_text(bytes);
    if (auto decoder = net::Decoder::of(encoding))
      if (Ref text = code_unit_text(*decoder, bytes)) return text;
  }
  return utf8_text(*response.text);
}

// The same str on every read, made once under the interpreter lock (which
// nothing here lets go), so two threads reading at once get the same object.
Ref response_text(ResponseObject& r) {
  if (!r.text) r.text = make_text(r.response);
  return Ref::borrow(r.text.get());
}

// The same bytes object on every read. A body held in one is handed out
// as it is; any other is copied once, under the interpreter lock (so two
// threads reading at once get the same object), into a bytes object backed
// with memory the way the receive buffer is (net::Prefaulter) before the
// copy.
Ref response_content(ResponseObject& r) {
  if (!r.content) {
    const net::Body& body = *r.response.content;
    if (PyObject* held = body_bytes(body)) return Ref::borrow(held);
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body.size())));
    char* data = PyBytes_AS_STRING(out.get());
    net::Prefaulter prefault;
    prefault.start(data, body.size());
    prefault.upto(body.size());
    std::memcpy(data, body.data(), body.size());
    r.content = std::move(out);
  }
  return Ref::borrow(r.content.get());
}
bool is_success(ResponseObject& r) { return r.response.is_success(); }
Document response_document(ResponseObject& r) { return r.response.document(); }

}  // namespace

void add_session_class(PyObject* module) {
  Class<Session>("Session")
      .constructor<"Session()", new_session>()
      .method<"get($self, url)", request<&Session::get>>()
      .method<"post($self, url)", request<&Session::post>>()
      .method<"post_body($self, url, body)", post_body>()
      .method<"put($self, url)", request<&Session::put>>()
      .method<"delete($self, url)", request<&Session::delete_>>()
      .method<"patch($self, url)", request<&Session::patch>>()
      .method<"head($self, url)", request<&Session::head>>()
      .method<"options($self, url)", request<&Session::options>>()
      .method<"set_header($self, name, value)", set_header>()
      .method<"set_timeout($self, timeout_secs)", set_timeout>()
      .method<"set_user_agent($self, user_agent)", set_user_agent>()
      .method<"set_download_path($self, path)", set_download_path>()
      .method<"set_verify($self, verify)", set_verify>()
      .method<"set_stream($self, stream)", set_stream>()
      .method<"set_max_redirects($self, max_redirects)", set_max_redirects>()
      .add_to(module);
}

void add_response_class(PyObject* module) {
  keep_big_bodies_in_bytes();
  Class<ResponseObject>("Response")
      .property<"url", response_url>()
      .property<"status_code", status_code>()
      .property<"text", response_text>()
      .property<"content", response_content>()
      .method<"is_success($self)", is_success>()
      .property<"document", response_document>()
      .add_to(module);
}

}  // namespace tarnwick::binding
