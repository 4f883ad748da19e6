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

#include "binding/define.h"
#include "binding/members.h"
#include "session/session.h"

namespace tarnwick::binding {

namespace {

// ---- Session ----

Result<Session> new_session() { return Session::create(SessionOptions::defaults()); }

// One request verb: the URL is copied before the lock is released.
template <Result<Response> (Session::*Verb)(std::string_view) const>
Result<Response> request(Session& session, const Args& a) {
  auto url = a.get<std::string>("url");
  return without_gil([&] { return (session.*Verb)(url); });
}

Result<Response> post_body(Session& session, const Args& a) {
  auto [url, body] = a.all<std::string, std::string>();
  return without_gil([&] { return session.post_body(url, body); });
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

const std::optional<std::string>& response_url(Response& r) { return r.url; }
std::optional<std::uint16_t> status_code(Response& r) { return r.status; }
std::string_view response_text(Response& r) { return *r.text; }
// One copy of the shared body per read, into a bytes object backed with
// memory the way the receive buffer is (net::Prefaulter) before the copy.
Ref response_content(Response& r) {
  std::string_view body = *r.content;
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body.size())));
  char* data = PyBytes_AS_STRING(out.get());
  net::Prefaulter prefault;
  prefault.start(data, body.size());
  prefault.upto(body.size());
  std::memcpy(data, body.data(), body.size());
  return out;
}
bool is_success(Response& r) { return r.is_success(); }
Document response_document(Response& r) { return r.document(); }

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
  Class<Response>("Response")
      .property<"url", response_url>()
      .property<"status_code", status_code>()
      .property<"text", response_text>()
      .property<"content", response_content>()
      .method<"is_success($self)", is_success>()
      .property<"document", response_document>()
      .add_to(module);
}

}  // namespace tarnwick::binding
