#include "binding/error.h"

#include <optional>
#include <string>

#include "protocol/protocol.h"
#include "settings/settings.h"
#include "upload/upload_tracker.h"

namespace tarnwick::binding {

namespace {

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* text_or_none(const std::optional<std::string>& v) {
  if (!v) return none();
  return PyUnicode_DecodeUTF8(v->data(), static_cast<Py_ssize_t>(v->size()), "replace");
}

template <class N>
PyObject* int_or_none(const std::optional<N>& v) {
  if (!v) return none();
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(*v));
}

// Sets one attribute and takes over `value`; a failure is dropped so that
// the remaining attributes are still set.
void set(PyObject* exc, const char* name, PyObject* value) {
  if (value == nullptr || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
  Py_XDECREF(value);
}

Ref build(const std::string& text, std::string_view kind, const ErrorDiagnostic& d) {
  Ref message = text_object(text);
  Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  set(exc.get(), "kind", PyUnicode_DecodeUTF8(kind.data(), static_cast<Py_ssize_t>(kind.size()), "replace"));
  set(exc.get(), "operation", text_or_none(d.operation));
  set(exc.get(), "locator", text_or_none(d.locator));
  set(exc.get(), "url", text_or_none(d.url));
  set(exc.get(), "timeout", int_or_none(d.timeout_ms));
  set(exc.get(), "matched_count", int_or_none(d.matched_count));
  set(exc.get(), "element_state", text_or_none(d.element_state));
  set(exc.get(), "failure_reason", text_or_none(d.failure_reason));
  return exc;
}

// A file path holding a NUL, on any road to a file input: Python's own
// error for such a path.
bool is_embedded_null_path(const TarnwickError& e) {
  return e.root_variant() == ErrorVariant::PageOperation &&
         e.detail() == settings::path_with_embedded_null_message(kUploadPathWord);
}

Ref value_error(const char* text) {
  Ref message = text_object(text);
  return Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
}

}  // namespace

Ref error(const TarnwickError& e) {
  const bool null_path = is_embedded_null_path(e);
  const std::string text = e.text();
  const std::string_view kind = protocol::tarnwick_error_kind(e);
  // Only the outermost level counts: a plain error wrapping nothing, or a
  // Diagnosed one with its own diagnostic. Revisions are never exposed.
  ErrorDiagnostic d;
  if (e.is_diagnosed() && e.diagnostic() != nullptr) d = *e.diagnostic();

  auto make = [&] { return null_path ? value_error("embedded null byte") : build(text, kind, d); };
  if (PyGILState_Check()) return make();
  const PyGILState_STATE state = PyGILState_Ensure();
  try {
    Ref exc = make();
    PyGILState_Release(state);
    return exc;
  } catch (const PythonError&) {
    PyGILState_Release(state);
    throw;
  }
}

void raise_error(const TarnwickError& e) {
  Ref exc = error(e);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw PythonError{};
}

}  // namespace tarnwick::binding
