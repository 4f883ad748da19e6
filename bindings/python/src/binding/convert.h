// Result conversions: C++ values to new Python objects.
//
//   to_py(Result<std::string>)       -> str, or raises the error
//   to_py(std::optional<Page>)       -> a new Page object, or None
//   to_py(std::vector<Element>)      -> a list of new Element objects
//   to_py(std::pair<int, int>)       -> a tuple
//
// Core values that have a Python class become new instances of it (see
// class.h); each result is a new object, nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/error.h"
#include "binding/py.h"

namespace tarnwick::binding {

// ---- Wrapper objects ----

// The layout of every wrapper object: the object header, then the one core
// value it owns.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

// The Python class of core type T, set when the class is added to the module.
template <class T>
struct PyClass {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = nullptr;  // "Page"
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// Moves `value` into a new instance of its Python class.
template <class T>
Ref wrap(T value) {
  PyTypeObject* type = PyClass<T>::type;
  if (type == nullptr) throw std::logic_error("tarnwick_native: a core type has no Python class registered");
  Ref obj = Ref::steal(type->tp_alloc(type, 0));
  new (&value_of<T>(obj.get())) T(std::move(value));
  return obj;
}

// ---- Conversions ----

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
Ref to_py(T&& v);

inline Ref bool_object(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

inline Ref bytes_object(std::span<const std::uint8_t> b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

template <class T>
Ref to_py(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Ref>) {
    return std::move(v);
  } else if constexpr (IsExpected<V>::value) {
    static_assert(std::is_same_v<typename V::error_type, TarnwickError>, "results carry a TarnwickError");
    if (!v) raise_error(v.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Ref::none();
    } else {
      return to_py(std::move(*v));
    }
  } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return Ref::none();
  } else if constexpr (IsOptional<V>::value) {
    if (!v) return Ref::none();
    return to_py(std::move(*v));
  } else if constexpr (std::is_same_v<V, bool>) {
    return bool_object(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return Ref::steal(PyLong_FromLongLong(static_cast<long long>(v)));
  } else if constexpr (std::is_integral_v<V>) {
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  } else if constexpr (std::is_floating_point_v<V>) {
    return Ref::steal(PyFloat_FromDouble(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    return text_object(v.string());
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return text_object(std::string_view(v));
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::span<const std::uint8_t>>) {
    return bytes_object(v);
  } else if constexpr (MapLike<V>) {
    Ref dict = Ref::steal(PyDict_New());
    for (auto& [key, value] : v) {
      Ref k = to_py(key);
      Ref item = to_py(value);
      if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) throw_python_error();
    }
    return dict;
  } else if constexpr (IsTuple<V>::value) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::tuple_size_v<V>)));
    std::apply(
        [&](auto&&... items) {
          Py_ssize_t i = 0;
          ((PyTuple_SET_ITEM(tuple.get(), i++, to_py(std::forward<decltype(items)>(items)).release())), ...);
        },
        std::forward<T>(v));
    return tuple;
  } else if constexpr (IsVector<V>::value) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    Py_ssize_t i = 0;
    for (auto& item : v) {
      // Moves core values into their wrappers when the vector is ours.
      Ref obj;
      if constexpr (std::is_rvalue_reference_v<T&&>) {
        obj = to_py(std::move(item));
      } else {
        obj = to_py(item);
      }
      PyList_SET_ITEM(list.get(), i++, obj.release());
    }
    return list;
  } else {
    static_assert(std::is_class_v<V>, "no Python conversion for this type");
    return wrap<V>(std::forward<T>(v));
  }
}

}  // namespace tarnwick::binding
