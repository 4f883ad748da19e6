// The Python network classes: NetworkListener with the captured
// NetworkPacket, NetworkRequest and NetworkResponse, and NetworkInterceptor
// with the paused InterceptedRequest.
//
// Starting, stopping, waiting and answering a paused request all talk to the
// browser or wait on it, so they run without the interpreter lock on owned
// copies of their arguments: a test server or an answering thread in the same
// program must keep running meanwhile (a paused document request is answered
// from another thread while goto waits). Packets and their records are plain
// values: reading them never talks to the browser and keeps the lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "intercept/interceptor.h"
#include "listener/listener.h"
#include "listener/records.h"

namespace tarnwick::binding {

namespace {

using Texts = std::optional<std::vector<std::string>>;

// The four filter arguments of `start`, converted in parameter order.
struct Filters {
  Texts targets;
  bool is_regex;
  Texts methods;
  Texts resource_types;

  // Members initialise in declaration order, so the fields must stay in parameter order for the
  // four conversions to run in that order.
  explicit Filters(const Args& a)
      : targets(a.get<Texts>("targets")),
        is_regex(a.get<bool>("is_regex")),
        methods(a.get<Texts>("methods")),
        resource_types(a.get<Texts>("resource_types")) {}
};

// One signature is shared by NetworkListener.start and NetworkInterceptor.start, so both take the
// same filter arguments with the same defaults.
constexpr Text kStartSignature = "start($self, targets=None, is_regex=False, methods=None, resource_types=None)";

// Copies the string's chars as raw bytes with no text decoding, so a binary body reaches Python
// unchanged.
Ref bytes_from_text(const std::string& s) {
  return bytes_object({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// ---- NetworkListener ----

Status listener_start(Listener& l, const Args& a) {
  // The arguments are converted while the lock is still held; only the call to start runs without
  // it, on the moved-in owned values.
  Filters f(a);
  return without_gil([&] {
    return l.start(std::move(f.targets), f.is_regex, std::move(f.methods), std::move(f.resource_types));
  });
}

Result<ListenerPacket> listener_wait(Listener& l, const Args& a) {
  // A None timeout arrives as an empty optional and is handed to wait_one as such.
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] { return l.wait_one(timeout_ms); });
}

// Runs with the lock held, as is_listening and every record read do; only start, wait and stop
// release it here.
Status listener_clear(Listener& l) { return l.clear(); }

Status listener_stop(Listener& l) {
  return without_gil([&] { return l.stop(); });
}

Result<bool> listener_is_listening(Listener& l) { return l.is_listening(); }

// ---- NetworkPacket ----

const std::string& packet_url(ListenerPacket& p) { return p.url; }
const std::string& packet_method(ListenerPacket& p) { return p.method; }
const std::optional<std::string>& packet_resource_type(ListenerPacket& p) { return p.resource_type; }
bool packet_is_failed(ListenerPacket& p) { return p.is_failed; }
// A copy on every access: each read gives a new object.
ListenerRequest packet_request(ListenerPacket& p) { return p.request; }
// Copied on every access like request; None when the packet holds no response.
std::optional<ListenerResponse> packet_response(ListenerPacket& p) { return p.response; }

// ---- NetworkRequest ----

const std::string& request_url(ListenerRequest& r) { return r.url; }
const std::string& request_method(ListenerRequest& r) { return r.method; }
const HeaderMap& request_headers(ListenerRequest& r) { return r.headers; }
const std::optional<std::string>& request_post_data(ListenerRequest& r) { return r.post_data; }
// Built by params() on every read, so each access gives a new object.
std::map<std::string, std::string> request_params(ListenerRequest& r) { return r.params(); }

// ---- NetworkResponse ----

const std::string& response_url(ListenerResponse& r) { return r.url; }
std::int64_t response_status(ListenerResponse& r) { return r.status; }
const std::string& response_status_text(ListenerResponse& r) { return r.status_text; }
const HeaderMap& response_headers(ListenerResponse& r) { return r.headers; }
const std::string& response_mime_type(ListenerResponse& r) { return r.mime_type; }

// bytes, decoded on every access; None without a body.
Ref response_body(ListenerResponse& r) {
  // A failed read raises the library error through raise_error rather than returning a status.
  Result<std::optional<std::string>> body = r.body_bytes();
  if (!body) raise_error(body.error());
  // Only a missing body takes this branch, so an empty body still comes back as empty bytes.
  if (!*body) return Ref::none();
  return bytes_from_text(**body);
}

// ---- NetworkInterceptor ----

Status interceptor_start(Interceptor& in, const Args& a) {
  // Same conversion order and lock handling as listener_start.
  Filters f(a);
  return without_gil([&] {
    return in.start(std::move(f.targets), f.is_regex, std::move(f.methods), std::move(f.resource_types));
  });
}

// None when the deadline passes with nothing paused.
Result<std::optional<InterceptedRequest>> interceptor_wait(Interceptor& in, const Args& a) {
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] { return in.wait(timeout_ms); });
}

Status interceptor_stop(Interceptor& in) {
  return without_gil([&] { return in.stop(); });
}

Result<bool> interceptor_is_listening(Interceptor& in) { return in.is_listening(); }

// ---- InterceptedRequest ----

const std::string& intercepted_url(InterceptedRequest& r) { return r.url(); }
// These accessors return references into the held request and are read with the lock held.
const std::string& intercepted_method(InterceptedRequest& r) { return r.method(); }
const HeaderMap& intercepted_headers(InterceptedRequest& r) { return r.headers(); }
const std::string& intercepted_resource_type(InterceptedRequest& r) { return r.resource_type(); }

Status continue_request(InterceptedRequest& r, const Args& a) {
  // Each override given as None stays empty in ContinueOverrides; all four are converted before
  // the lock is released, and the struct is moved into the call.
  ContinueOverrides o;
  o.url = a.get<std::optional<std::string>>("url");
  o.method = a.get<std::optional<std::string>>("method");
  o.headers = a.get<std::optional<HeaderMap>>("headers");
  o.post_data = a.get<std::optional<std::string>>("post_data");
  return without_gil([&] { return r.continue_request(std::move(o)); });
}

// Answering the paused request talks to the browser, so abort releases the lock like
// continue_request and fulfill.
Status abort(InterceptedRequest& r) {
  return without_gil([&] { return r.abort(); });
}

Status fulfill(InterceptedRequest& r, const Args& a) {
  auto status = a.get<Py_ssize_t>("status");
  std::optional<std::string> body;
  // Body bytes are copied byte for byte into a string; None leaves the body absent, while an empty
  // bytes object gives an empty but present body.
  if (auto bytes = a.get<std::optional<std::vector<std::uint8_t>>>("body")) body.emplace(bytes->begin(), bytes->end());
  auto headers = a.get<std::optional<HeaderMap>>("headers");
  auto phrase = a.get<std::optional<std::string>>("phrase");
  // status, body, headers and phrase are all owned by this frame before the lock is released, so
  // the call uses no Python objects.
  return without_gil([&] { return r.fulfill(status, std::move(body), std::move(headers), std::move(phrase)); });
}

}  // namespace

// The name given here must match this class's row in register_members's table, which throws
// logic_error when no module attribute of that name appears after the call.
void add_network_listener_class(PyObject* module) {
  Class<Listener>("NetworkListener")
      .method<kStartSignature, listener_start>()
      .method<"wait($self, timeout_ms=None)", listener_wait>()
      .method<"clear($self)", listener_clear>()
      .method<"stop($self)", listener_stop>()
      .property<"is_listening", listener_is_listening>()
      .add_to(module);
}

void add_network_packet_class(PyObject* module) {
  // Only properties: reading a packet never calls into the browser, and request and response give
  // copies.
  Class<ListenerPacket>("NetworkPacket")
      .property<"url", packet_url>()
      .property<"method", packet_method>()
      .property<"resource_type", packet_resource_type>()
      .property<"is_failed", packet_is_failed>()
      .property<"request", packet_request>()
      .property<"response", packet_response>()
      .add_to(module);
}

void add_network_request_class(PyObject* module) {
  Class<ListenerRequest>("NetworkRequest")
      .property<"url", request_url>()
      .property<"method", request_method>()
      .property<"headers", request_headers>()
      .property<"post_data", request_post_data>()
      .property<"params", request_params>()
      .add_to(module);
}

void add_network_response_class(PyObject* module) {
  Class<ListenerResponse>("NetworkResponse")
      .property<"url", response_url>()
      .property<"status", response_status>()
      .property<"status_text", response_status_text>()
      .property<"headers", response_headers>()
      .property<"mime_type", response_mime_type>()
      .property<"body", response_body>()
      .add_to(module);
}

void add_network_interceptor_class(PyObject* module) {
  // Unlike NetworkListener there is no clear method; is_listening is a property in both.
  Class<Interceptor>("NetworkInterceptor")
      .method<kStartSignature, interceptor_start>()
      .method<"wait($self, timeout_ms=None)", interceptor_wait>()
      .method<"stop($self)", interceptor_stop>()
      .property<"is_listening", interceptor_is_listening>()
      .add_to(module);
}

void add_intercepted_request_class(PyObject* module) {
  // The three methods answer the paused request: continue it with optional overrides, abort it, or
  // fulfill it with a given status, body, headers and phrase.
  Class<InterceptedRequest>("InterceptedRequest")
      .property<"url", intercepted_url>()
      .property<"method", intercepted_method>()
      .property<"headers", intercepted_headers>()
      .property<"resource_type", intercepted_resource_type>()
      .method<"continue_request($self, url=None, method=None, headers=None, post_data=None)", continue_request>()
      .method<"abort($self)", abort>()
      .method<"fulfill($self, status, body=None, headers=None, phrase=None)", fulfill>()
      .add_to(module);
}

}  // namespace tarnwick::binding
