// Defining module functions and classes.
//
// Every callable is declared by its Python signature text and a body. The
// text becomes the stored text signature (`__text_signature__`), the
// parameter list that arguments are matched against and the source of the
// defaults. A body receives the matched arguments (`const Args&`, omitted
// when the callable takes none) and, for instance methods and properties,
// the wrapped core value; whatever it returns goes through to_py
// (convert.h): `Result<T>` raises its error, `void` gives None.
//
//   Ref goto_url(Page& page, const Args& a) {
//     auto url = a.get<std::string>("url");                       // under the lock
//     return to_py(without_gil([&] { return page.goto_url(url); }));
//   }
//   Result<std::string> title(Page& page) { return page.title(); }
//
//   void add_page_class(PyObject* module) {
//     Class<Page>("Page")
//         .method<"goto($self, url)", goto_url>()
//         .method<"title($self)", title>()
//         .add_to(module);
//   }
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/process.h"
#include "binding/py.h"
#include "binding/signature.h"

namespace tarnwick::binding {

// Adds `value` to the module under `name`; throws PythonError on failure.
void add_object(PyObject* module, const char* name, Ref value);

namespace detail {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyCFunction as_cfunction(FastCall f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Calls a body and turns its result into a new reference.
template <class F, class... A>
PyObject* call_body(F&& f, A&&... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(std::forward<F>(f), std::forward<A>(a)...);
    return Ref::none().release();
  } else {
    return to_py(std::invoke(std::forward<F>(f), std::forward<A>(a)...)).release();
  }
}

// A body without `const Args&` is only allowed for an empty parameter list.
template <Text Sig, class F, class... Leading>
PyObject* call_with_args(F&& f, const Args& a, Leading&... leading) {
  if constexpr (std::is_invocable_v<F, Leading&..., const Args&>) {
    return call_body(std::forward<F>(f), leading..., a);
  } else {
    static_assert(signature_of<Sig>.count == 0, "a body for parameters takes const Args&");
    return call_body(std::forward<F>(f), leading...);
  }
}

template <Text Sig, auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary(
      [&]() -> PyObject* {
        Args a(signature_of<Sig>, nullptr, args, nargs, kwnames);
        return call_with_args<Sig>(Fn, a);
      },
      static_cast<PyObject*>(nullptr));
}

template <class T, Text Sig, auto Fn>
PyObject* static_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary(
      [&]() -> PyObject* {
        Args a(signature_of<Sig>, PyClass<T>::name, args, nargs, kwnames);
        return call_with_args<Sig>(Fn, a);
      },
      static_cast<PyObject*>(nullptr));
}

// The method descriptor has already checked that `self` is an instance of
// the class. The caller's reference keeps `self` and the arguments alive for
// the whole call, also while the body runs without the lock.
template <class T, Text Sig, auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary(
      [&]() -> PyObject* {
        if constexpr (ProcessBound<T>) refuse_made_elsewhere(value_of<T>(self));
        Args a(signature_of<Sig>, PyClass<T>::name, args, nargs, kwnames);
        return call_with_args<Sig>(Fn, a, value_of<T>(self));
      },
      static_cast<PyObject*>(nullptr));
}

template <class T, auto Fn>
PyObject* getter_entry(PyObject* self, void*) {
  return boundary(
      [&]() -> PyObject* {
        if constexpr (ProcessBound<T>) refuse_made_elsewhere(value_of<T>(self));
        return call_body(Fn, value_of<T>(self));
      },
      static_cast<PyObject*>(nullptr));
}

template <class T, Text Sig, auto Fn>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        Args a(signature_of<Sig>, nullptr, args, kwargs);
        auto made = [&] {
          if constexpr (std::is_invocable_v<decltype(Fn), const Args&>) {
            return Fn(a);
          } else {
            static_assert(signature_of<Sig>.count == 0, "a constructor for parameters takes const Args&");
            return Fn();
          }
        }();
        using M = decltype(made);
        Ref obj;
        if constexpr (IsExpected<M>::value) {
          if (!made) raise_error(made.error());
          obj = Ref::steal(type->tp_alloc(type, 0));
          new (&value_of<T>(obj.get())) T(std::move(*made));
        } else {
          obj = Ref::steal(type->tp_alloc(type, 0));
          new (&value_of<T>(obj.get())) T(std::move(made));
        }
        return obj.release();
      },
      static_cast<PyObject*>(nullptr));
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // A forked child's copy is left as it is (see process.h).
  bool keep = false;
  if constexpr (ProcessBound<T>) keep = made_elsewhere(value_of<T>(self));
  if (!keep) value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

struct ClassSpec {
  const char* name = nullptr;
  std::size_t basic_size = 0;
  destructor dealloc = nullptr;
  newfunc constructor = nullptr;
  const char* constructor_doc = nullptr;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
};

// Creates the class object and adds it to the module; returns a new
// reference to it.
PyTypeObject* create_class(PyObject* module, const ClassSpec& spec);

}  // namespace detail

// A module function. `Doc` is documentation text that follows the signature.
template <Text Sig, auto Fn, Text Doc = "">
void add_function(PyObject* module) {
  static_assert(!signature_of<Sig>.has_self, "a module function's signature has no $self");
  static PyMethodDef def{name_of<Sig>.c_str(), detail::as_cfunction(&detail::function_entry<Sig, Fn>),
                         METH_FASTCALL | METH_KEYWORDS, doc_of<Sig, Doc>.c_str()};
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  add_object(module, def.ml_name, Ref::steal(PyCFunction_NewEx(&def, module, module_name.get())));
}

// A Python class over core type T, whose instances each own one T. Without
// a constructor the class cannot be instantiated from Python; instances
// come from results (to_py / wrap). Members keep the order they are added in.
template <class T>
class Class {
 public:
  // `name` is the Python class name, a string literal.
  explicit Class(const char* name) {
    spec_.name = name;
    spec_.basic_size = sizeof(Instance<T>);
    spec_.dealloc = &detail::dealloc<T>;
  }

  // "name($self, a, b=None)"; body: R(T&, const Args&) or R(T&).
  template <Text Sig, auto Fn>
  Class& method() {
    static_assert(signature_of<Sig>.has_self, "an instance method's signature starts with $self");
    spec_.methods.push_back({name_of<Sig>.c_str(), detail::as_cfunction(&detail::method_entry<T, Sig, Fn>),
                             METH_FASTCALL | METH_KEYWORDS, doc_of<Sig, "">.c_str()});
    return *this;
  }

  // "name(a, b=None)"; body: R(const Args&) or R().
  template <Text Sig, auto Fn>
  Class& static_method() {
    static_assert(!signature_of<Sig>.has_self, "a static method's signature has no $self");
    spec_.methods.push_back({name_of<Sig>.c_str(), detail::as_cfunction(&detail::static_method_entry<T, Sig, Fn>),
                             METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc_of<Sig, "">.c_str()});
    return *this;
  }

  // A read-only property without documentation; body: R(T&), run on every
  // access.
  template <Text Name, auto Fn>
  Class& property() {
    spec_.getters.push_back({Name.c_str(), &detail::getter_entry<T, Fn>, nullptr, nullptr, nullptr});
    return *this;
  }

  // "Name(a, b=None)", stored as the class's documentation; body returns T
  // or Result<T>: R(const Args&) or R().
  template <Text Sig, auto Fn>
  Class& constructor() {
    static_assert(!signature_of<Sig>.has_self, "a constructor's signature has no $self");
    spec_.constructor = &detail::new_entry<T, Sig, Fn>;
    spec_.constructor_doc = doc_of<Sig, "">.c_str();
    return *this;
  }

  // Creates the class, adds it to the module under its name and makes it the
  // class that results of type T are wrapped in.
  void add_to(PyObject* module) {
    PyTypeObject* created = detail::create_class(module, spec_);
    // A module executed again (a fresh import) replaces the class; instances
    // of the old one keep their own reference to it.
    PyTypeObject* old = std::exchange(PyClass<T>::type, created);
    PyClass<T>::name = spec_.name;
    Py_XDECREF(old);
  }

 private:
  detail::ClassSpec spec_;
};

}  // namespace tarnwick::binding
