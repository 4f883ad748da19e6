// The base of the binding layer: owned references, raising Python exceptions
// from C++, the call boundary that turns C++ exceptions into Python ones, and
// running core work with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/interrupt.h"
#include "support/stack.h"

namespace tarnwick::binding {

// Thrown once a Python exception has been set; the call boundary returns the
// error indicator to the interpreter. Not a std::exception on purpose, so that
// no generic handler mistakes it for an internal fault.
struct PythonError {};

// Throws PythonError; the Python exception must already be set.
[[noreturn]] void throw_python_error();
// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; throws PythonError on nullptr (the failing
  // call has set the exception).
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw_python_error();
    return Ref(p);
  }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref none() { return borrow(Py_None); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  void reset() {
    // A thread that unwinds without the lock (the interpreter ending while
    // it waited) must not touch reference counts: leak instead.
    if (p_ != nullptr && PyGILState_Check()) Py_DECREF(p_);
    p_ = nullptr;
  }
  PyObject* p_ = nullptr;
};

// Sets the exception for an internal fault (a C++ exception that is no
// library error) so that it reaches Python instead of ending the process.
void set_internal_error(const char* what);

// The boundary of every entry point the interpreter calls. `body` returns
// the value for the interpreter; any C++ exception becomes a Python
// exception and `failure` is returned. The forced unwind that ends a thread
// while it takes the lock back during interpreter shutdown passes through.
// A thread's first call takes the thread's storage before anything can
// throw: glibc would otherwise allocate it at the first throw, and end the
// process when memory has run out.
template <class R, class F>
R boundary(F&& body, R failure) {
  if (!take_thread_storage()) {
    PyErr_NoMemory();
    return failure;
  }
  try {
    return std::forward<F>(body)();
  } catch (const PythonError&) {
    return failure;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return failure;
  } catch (const std::exception& e) {
    set_internal_error(e.what());
    return failure;
  } catch (...) {
    set_internal_error("unknown exception");
    return failure;
  }
}

// While the main thread waits in `without_gil`, core waits run this now and
// then: it takes the interpreter lock for a moment to run the signal handlers,
// so Ctrl-C raises KeyboardInterrupt instead of waiting for the call's end.
struct SignalCheck {
  PyThreadState* state = nullptr;
  bool raised = false;
  static bool run(void* self);
};
// True on the interpreter's main thread (the one that runs signal handlers).
// Needs the lock.
bool on_main_thread();

// Runs `work` with the interpreter lock released and takes the lock back
// before returning or rethrowing, so results and exceptions are built under
// the lock. `work` must not touch Python objects; convert the arguments into
// owned values (or views of immutable argument objects) first. On the main
// thread a signal handler that raises (Ctrl-C) abandons the work: its result
// is dropped and the handler's exception is raised.
//
// The lock is taken back by plain calls, not in a destructor: during
// interpreter shutdown taking the lock ends the thread by a forced unwind,
// which must not meet a noexcept frame or a handler that swallows it.
template <class F>
std::invoke_result_t<F&> without_gil(F&& work) {
  using R = std::invoke_result_t<F&>;
  SignalCheck check;
  const bool main = on_main_thread();
  check.state = PyEval_SaveThread();
  std::optional<interrupt::Scope> scope;
  if (main) scope.emplace(&SignalCheck::run, &check);
  if constexpr (std::is_void_v<R>) {
    try {
      work();
    } catch (...) {
      scope.reset();
      PyEval_RestoreThread(check.state);
      if (check.raised) throw_python_error();
      throw;
    }
    scope.reset();
    PyEval_RestoreThread(check.state);
    if (check.raised) throw_python_error();
  } else {
    std::optional<R> result;
    try {
      result.emplace(work());
    } catch (...) {
      scope.reset();
      PyEval_RestoreThread(check.state);
      if (check.raised) throw_python_error();
      throw;
    }
    scope.reset();
    PyEval_RestoreThread(check.state);
    if (check.raised) throw_python_error();
    return std::move(*result);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// UTF-8 text as a new str. Invalid sequences become U+FFFD rather than
// failing: core texts come partly from the network.
Ref text_object(std::string_view text);

}  // namespace tarnwick::binding
