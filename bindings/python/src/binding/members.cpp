#include "binding/members.h"

#include <stdexcept>
#include <string>

namespace tarnwick::binding {

namespace {

struct ClassEntry {
  const char* name;
  void (*add)(PyObject* module);  // nullptr: the class has not landed yet
};

// The classes in the order the module exposes them. A class that lands
// fills in its function here, in its own row.
constexpr ClassEntry kClasses[] = {
    {"Browser", add_browser_class},
    {"Page", add_page_class},
    {"Element", add_element_class},
    {"Frame", add_frame_class},
    {"ShadowRoot", add_shadow_root_class},
    {"Session", add_session_class},
    {"Response", add_response_class},
    {"Document", add_document_class},
    {"DocumentElement", add_document_element_class},
    {"NetworkListener", add_network_listener_class},
    {"NetworkPacket", add_network_packet_class},
    {"NetworkRequest", add_network_request_class},
    {"NetworkResponse", add_network_response_class},
    {"NetworkInterceptor", add_network_interceptor_class},
    {"InterceptedRequest", add_intercepted_request_class},
};

}  // namespace

void register_members(PyObject* module) {
  add_diff_functions(module);
  for (const ClassEntry& entry : kClasses) {
    if (entry.add == nullptr) continue;
    entry.add(module);
    if (PyObject_HasAttrString(module, entry.name) == 0)
      throw std::logic_error(std::string("class row ") + entry.name + " added no class of that name");
  }
}

}  // namespace tarnwick::binding
