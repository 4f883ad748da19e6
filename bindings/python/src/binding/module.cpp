// The module's initialisation: one multi-phase definition whose single
// execution step fills the module.
#include <string>

#include "binding/define.h"
#include "binding/members.h"
#include "browser/launch_options.h"
#include "cdp/launcher.h"

namespace tarnwick::binding {
namespace {

std::string version() { return TARNWICK_VERSION; }

std::string default_debugger_address() { return LaunchOptions::defaults().address(); }

// Daemon threads may still wait inside a call when the interpreter exits, so
// no destructor would end their browsers: every launched browser's process
// group is killed at interpreter exit instead.
PyObject* end_launched_browsers(PyObject*, PyObject*) {
  cdp::end_launched_browsers();
  Py_RETURN_NONE;
}

PyMethodDef end_launched_browsers_def = {"_end_launched_browsers", end_launched_browsers, METH_NOARGS, nullptr};

int register_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject* hook = PyCFunction_New(&end_launched_browsers_def, nullptr);
  PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return done ? 0 : -1;
}

// Adds the attributes in their fixed order; the first failure leaves its
// exception set and fails the import (what was added stays).
int exec_module(PyObject* module) {
  return boundary(
      [&] {
        add_object(module, "__version__", text_object(TARNWICK_VERSION));
        add_function<"version()", version>(module);
        add_function<"default_debugger_address()", default_debugger_address>(module);
        register_members(module);
        return register_exit_hook();
      },
      -1);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tarnwick_native", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarnwick::binding

PyMODINIT_FUNC PyInit_tarnwick_native() { return PyModuleDef_Init(&tarnwick::binding::definition); }
