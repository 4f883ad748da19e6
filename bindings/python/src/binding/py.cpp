#include "binding/py.h"

#include <string>

namespace tarnwick::binding {

void throw_python_error() {
  // A failing C API call always sets its exception; keep the promise of
  // PythonError even if one did not.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "tarnwick_native: error without an exception set");
  throw PythonError{};
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonError{};
}

void set_internal_error(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "tarnwick_native internal error: %s", what);
}

Ref text_object(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace tarnwick::binding
