#include "binding/py.h"

#include <atomic>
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

bool SignalCheck::run(void* self) {
  auto* check = static_cast<SignalCheck*>(self);
  PyEval_RestoreThread(check->state);
  if (PyErr_CheckSignals() < 0) check->raised = true;
  check->state = PyEval_SaveThread();
  return check->raised;
}

bool on_main_thread() {
  // Looked up once; a lost race only repeats the look-up. No static guard:
  // the import may release the lock, and a second thread blocked on the
  // guard while holding the lock would deadlock.
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* thread = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* id = thread ? PyObject_GetAttrString(thread, "ident") : nullptr;
    if (id != nullptr && PyLong_Check(id)) ident = PyLong_AsUnsignedLong(id);
    Py_XDECREF(id);
    Py_XDECREF(thread);
    Py_XDECREF(threading);
    if (PyErr_Occurred()) PyErr_Clear();
    if (ident == static_cast<unsigned long>(-1)) ident = 0;
    if (ident == 0) return false;
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == ident;
}

Ref text_object(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace tarnwick::binding
