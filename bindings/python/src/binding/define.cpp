#include "binding/define.h"

#include <string>

namespace tarnwick::binding {

void add_object(PyObject* module, const char* name, Ref value) {
#if PY_VERSION_HEX >= 0x030A0000
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) throw_python_error();
#else
  PyObject* v = value.release();
  if (PyModule_AddObject(module, name, v) < 0) {
    Py_DECREF(v);
    throw_python_error();
  }
#endif
}

namespace detail {

PyTypeObject* create_class(PyObject* module, const ClassSpec& spec) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) throw_python_error();
  // The class keeps pointers to its name and to its member tables for its
  // whole life, and a class may outlive any builder: give them static
  // lifetime. This happens once per class per import.
  auto* qualified = new std::string(std::string(module_name) + "." + spec.name);
  auto* methods = new std::vector<PyMethodDef>(spec.methods);
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* getters = new std::vector<PyGetSetDef>(spec.getters);
  getters->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, getters->data()});
  if (spec.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.constructor_doc)});
  }
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
  if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  PyType_Spec type_spec{qualified->c_str(), static_cast<int>(spec.basic_size), 0, flags, slots.data()};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  // Older interpreters: a class without tp_new cannot be called.
  if (spec.constructor == nullptr) reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  add_object(module, spec.name, Ref::borrow(type.get()));
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace detail
}  // namespace tarnwick::binding
