#include "binding/args.h"

#include <charconv>
#include <stdexcept>

namespace tarnwick::binding {

namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw_python_error();
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

void raise_expected(const char* expected, PyObject* got) {
  raise(PyExc_TypeError, std::string("expected ") + expected + ", got " + type_name(got));
}

// ---- Conversions ----

void refuse_embedded_null(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
}

void refuse_embedded_null(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) refuse_embedded_null(t);
}

std::string_view From<std::string_view>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_expected("str", o);
  return utf8_view(o);
}

std::span<const std::uint8_t> From<std::span<const std::uint8_t>>::convert(PyObject* o) {
  if (!PyBytes_Check(o)) raise_expected("bytes", o);
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

bool From<bool>::convert(PyObject* o) {
  if (!PyBool_Check(o)) raise_expected("bool", o);
  return o == Py_True;
}

std::uint64_t unsigned_from(PyObject* o, std::uint64_t max, const char* what) {
  if (!PyLong_Check(o)) raise_expected("int", o);
  // Raises OverflowError itself for a negative or too large value.
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  if (v > max) raise(PyExc_OverflowError, std::string("int too large to convert to ") + what);
  return v;
}

std::int64_t signed_from(PyObject* o, std::int64_t min, std::int64_t max, const char* what) {
  if (!PyLong_Check(o)) raise_expected("int", o);
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  if (v < min || v > max) raise(PyExc_OverflowError, std::string("int out of range for ") + what);
  return v;
}

double From<double>::convert(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_python_error();
  return v;
}

std::vector<std::string> From<std::vector<std::string>>::convert(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "expected a list of str, got a single str");
  if (!PySequence_Check(o)) raise_expected("a list of str", o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_python_error();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!PyUnicode_Check(item.get()))
      raise(PyExc_TypeError, "expected a list of str, item " + std::to_string(i) + " is " + type_name(item.get()));
    out.emplace_back(utf8_view(item.get()));
  }
  return out;
}

std::pair<std::uint16_t, std::uint16_t> From<std::pair<std::uint16_t, std::uint16_t>>::convert(PyObject* o) {
  if (!PyTuple_Check(o)) raise_expected("a tuple of two int", o);
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 2) raise(PyExc_ValueError, "expected a tuple of two int, got " + std::to_string(n) + " items");
  return {From<std::uint16_t>::convert(PyTuple_GET_ITEM(o, 0)), From<std::uint16_t>::convert(PyTuple_GET_ITEM(o, 1))};
}

std::vector<std::pair<std::string, std::string>> text_pairs_from(PyObject* o) {
  if (!PyDict_Check(o)) raise_expected("a dict of str to str", o);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(PyDict_Size(o)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "expected a dict of str to str, got a key of type " + type_name(key));
    if (!PyUnicode_Check(value))
      raise(PyExc_TypeError, "expected a dict of str to str, got a value of type " + type_name(value));
    out.emplace_back(std::string(utf8_view(key)), std::string(utf8_view(value)));
  }
  return out;
}

// ---- Matching ----

Args::Args(const Signature& sig, const char* owner, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(&sig), owner_(owner) {
  positional(args, nargs);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
  }
  check_required();
}

Args::Args(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs) : sig_(&sig), owner_(owner) {
  positional(reinterpret_cast<PyTupleObject*>(args)->ob_item, PyTuple_GET_SIZE(args));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keyword(key, value);
  }
  check_required();
}

std::string Args::callable() const {
  std::string out = owner_ != nullptr ? std::string(owner_) + "." : std::string();
  out.append(sig_->name);
  out += "()";
  return out;
}

void Args::positional(PyObject* const* args, Py_ssize_t nargs) {
  const auto n = static_cast<std::size_t>(nargs);
  if (n > sig_->count) {
    std::string limit;
    if (sig_->count == 0) {
      limit = "no arguments";
    } else {
      const bool all_required = sig_->params[sig_->count - 1].kind == Default::Required;
      limit = (all_required ? "" : "at most ") + std::to_string(sig_->count) + (sig_->count == 1 ? " argument" : " arguments");
    }
    raise(PyExc_TypeError, callable() + " takes " + limit + " (" + std::to_string(n) + " given)");
  }
  for (std::size_t i = 0; i < n; ++i) values_[i] = args[i];
}

void Args::keyword(PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) raise(PyExc_TypeError, callable() + " keywords must be strings");
  const std::string_view key = utf8_view(name);
  const std::size_t i = sig_->index_of(key);
  if (i == sig_->count) raise(PyExc_TypeError, callable() + " got an unexpected keyword argument '" + std::string(key) + "'");
  if (values_[i] != nullptr) raise(PyExc_TypeError, callable() + " got multiple values for argument '" + std::string(key) + "'");
  values_[i] = value;
}

void Args::check_required() const {
  for (std::size_t i = 0; i < sig_->count; ++i) {
    if (values_[i] == nullptr && sig_->params[i].kind == Default::Required)
      raise(PyExc_TypeError, callable() + " missing required argument '" + std::string(sig_->params[i].name) + "'");
  }
}

const Param& Args::param(std::size_t i) const {
  if (i >= sig_->count) throw std::logic_error(callable() + ": no parameter at index " + std::to_string(i));
  return sig_->params[i];
}

std::size_t Args::index(std::string_view name) const {
  const std::size_t i = sig_->index_of(name);
  if (i == sig_->count) throw std::logic_error(callable() + ": no parameter named " + std::string(name));
  return i;
}

void Args::misuse(std::size_t i, const char* what) const {
  throw std::logic_error(callable() + ": parameter " + std::string(param(i).name) + " " + what);
}

void Args::name_in_type_error(std::size_t i) const {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref exc = Ref::steal(value);
#endif
  std::string message = "argument '" + std::string(sig_->params[i].name) + "': ";
  if (PyObject* text = PyObject_Str(exc.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) message.append(data, static_cast<std::size_t>(size));
    Py_DECREF(text);
  }
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

Ref Args::default_object(std::string_view literal) {
  if (literal == "True") return Ref::borrow(Py_True);
  if (literal == "False") return Ref::borrow(Py_False);
  if (literal.find('.') != std::string_view::npos) {
    double v = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), v);
    return Ref::steal(PyFloat_FromDouble(v));
  }
  return Ref::steal(PyLong_FromString(std::string(literal).c_str(), nullptr, 10));
}

}  // namespace tarnwick::binding
