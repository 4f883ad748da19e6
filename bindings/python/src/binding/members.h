// What the module's execution step adds after `version` and
// `default_debugger_address`.
#pragma once

#include "binding/py.h"

namespace tarnwick::binding {

// Adds diff_text, diff_screenshot and the classes, in the module's fixed
// order; stops at the first failure (PythonError, exception set).
void register_members(PyObject* module);

void add_diff_functions(PyObject* module);

// One function per class: defines it and adds it to the module.
void add_browser_class(PyObject* module);
void add_page_class(PyObject* module);
void add_element_class(PyObject* module);
void add_frame_class(PyObject* module);
void add_shadow_root_class(PyObject* module);
void add_session_class(PyObject* module);
void add_response_class(PyObject* module);
void add_document_class(PyObject* module);
void add_document_element_class(PyObject* module);
void add_network_listener_class(PyObject* module);
void add_network_packet_class(PyObject* module);
void add_network_request_class(PyObject* module);
void add_network_response_class(PyObject* module);
void add_network_interceptor_class(PyObject* module);
void add_intercepted_request_class(PyObject* module);

}  // namespace tarnwick::binding
