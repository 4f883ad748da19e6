// The module's initialisation: one multi-phase definition whose single
// execution step fills the module.
#include <string>

#include "binding/define.h"
#include "binding/members.h"
#include "browser/launch_options.h"

namespace tarnwick::binding {
namespace {

std::string version() { return TARNWICK_VERSION; }

std::string default_debugger_address() { return LaunchOptions::defaults().address(); }

// Adds the attributes in their fixed order; the first failure leaves its
// exception set and fails the import (what was added stays).
int exec_module(PyObject* module) {
  return boundary(
      [&] {
        add_object(module, "__version__", text_object(TARNWICK_VERSION));
        add_function<"version()", version>(module);
        add_function<"default_debugger_address()", default_debugger_address>(module);
        register_members(module);
        return 0;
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
