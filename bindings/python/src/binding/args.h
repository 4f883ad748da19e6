// Argument matching and the strict argument conversions.
//
// Every parameter is positional-or-keyword. `Args` matches one call's
// arguments against a signature (TypeError naming the callable and the
// parameter on a mismatch) and then converts them on request:
//
//   auto url = a.get<std::string>("url");                    // required text
//   auto timeout = a.get<std::optional<std::uint64_t>>(1);   // "=None"
//   bool by_js = a.get<bool>("by_js");                       // "=False": default applied
//
// `std::optional<T>` accepts None (and an omitted "=None" parameter); plain
// `T` refuses None. A conversion TypeError is reworded to start with
// "argument '<name>': "; other exception types pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/py.h"
#include "binding/signature.h"

namespace tarnwick::binding {

// ---- Conversions of one Python value ----
//
// From<T>::convert(obj) returns the C++ value or throws PythonError with the
// exception set. Messages are written without the argument prefix; `Args`
// adds it. A later type gets its conversion by specialising From.

template <class T, class = void>
struct From;

[[noreturn]] void raise_expected(const char* expected, PyObject* got);

// Text: str only. The view stays valid while the argument object lives
// (for the whole call: the caller holds the arguments).
template <>
struct From<std::string_view> {
  static std::string_view convert(PyObject* o);
};
template <>
struct From<std::string> {
  static std::string convert(PyObject* o) { return std::string(From<std::string_view>::convert(o)); }
};
// Text that becomes a path, a command-line switch or a file name: the system
// would read it only up to a NUL, so one is refused with ValueError
// "embedded null byte", as open() refuses it. A URL is refused the same way
// before anything is sent: no URL holds a NUL.
void refuse_embedded_null(std::string_view text);
void refuse_embedded_null(const std::vector<std::string>& texts);

// A file-system path, given as text without NUL.
template <>
struct From<std::filesystem::path> {
  static std::filesystem::path convert(PyObject* o) {
    std::string_view text = From<std::string_view>::convert(o);
    refuse_embedded_null(text);
    return std::filesystem::path(text);
  }
};

// Bytes: bytes only (not bytearray, not memoryview). The span views the
// immutable bytes object.
template <>
struct From<std::span<const std::uint8_t>> {
  static std::span<const std::uint8_t> convert(PyObject* o);
};
template <>
struct From<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> convert(PyObject* o) {
    auto s = From<std::span<const std::uint8_t>>::convert(o);
    return {s.begin(), s.end()};
  }
};

// True or False only; integers such as 1 are refused.
template <>
struct From<bool> {
  static bool convert(PyObject* o);
};

// An int in the type's range: TypeError for anything that is not an int,
// OverflowError for a value outside the range.
std::uint64_t unsigned_from(PyObject* o, std::uint64_t max, const char* what);
std::int64_t signed_from(PyObject* o, std::int64_t min, std::int64_t max, const char* what);

template <class T>
struct From<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T convert(PyObject* o) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(unsigned_from(o, std::numeric_limits<T>::max(), description()));
    } else {
      return static_cast<T>(signed_from(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), description()));
    }
  }
  static const char* description() {
    if constexpr (std::is_unsigned_v<T>) {
      if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
      if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
      if constexpr (sizeof(T) == 8) return "an unsigned 64-bit integer";
      return "an unsigned integer";
    } else {
      if constexpr (sizeof(T) == 4) return "a signed 32-bit integer";
      if constexpr (sizeof(T) == 8) return "a signed 64-bit integer";
      return "a signed integer";
    }
  }
};

// float() semantics: a float, an int, or anything with __float__/__index__.
template <>
struct From<double> {
  static double convert(PyObject* o);
};

// A sequence of str (a list or a tuple as a rule); a plain str is refused
// rather than read as a sequence of characters.
template <>
struct From<std::vector<std::string>> {
  static std::vector<std::string> convert(PyObject* o);
};

// A tuple of exactly two ints: TypeError for another type, ValueError for
// another length, OverflowError for an item out of range.
template <>
struct From<std::pair<std::uint16_t, std::uint16_t>> {
  static std::pair<std::uint16_t, std::uint16_t> convert(PyObject* o);
};

// A dict whose keys and values are all str.
std::vector<std::pair<std::string, std::string>> text_pairs_from(PyObject* o);
template <>
struct From<std::vector<std::pair<std::string, std::string>>> {
  static auto convert(PyObject* o) { return text_pairs_from(o); }
};
template <>
struct From<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> convert(PyObject* o) {
    auto pairs = text_pairs_from(o);
    return {std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end())};
  }
};
template <>
struct From<std::unordered_map<std::string, std::string>> {
  static std::unordered_map<std::string, std::string> convert(PyObject* o) {
    auto pairs = text_pairs_from(o);
    return {std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end())};
  }
};

// Any object, borrowed for the call.
template <>
struct From<PyObject*> {
  static PyObject* convert(PyObject* o) { return o; }
};

// Conversions whose result points into the argument object; such a value
// cannot come from a default literal.
template <class T>
inline constexpr bool kBorrows = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::span<const std::uint8_t>> ||
                                 std::is_same_v<T, PyObject*>;

// ---- Matching ----

class Args {
 public:
  // Vectorcall form: `nargs` positional values, then one value per name in
  // `kwnames`. `owner` is the class name for members, nullptr for module
  // functions; it only shapes messages ("Page.find()").
  Args(const Signature& sig, const char* owner, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple-and-dict form (constructors).
  Args(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs);

  std::size_t size() const { return sig_->count; }
  // The argument object as given (borrowed), or nullptr when omitted.
  PyObject* raw(std::size_t i) const { return values_.at(i); }
  const Signature& signature() const { return *sig_; }
  // "Page.find()" or "diff_text()".
  std::string callable() const;

  template <class T>
  T get(std::size_t i) const {
    const Param& p = param(i);
    PyObject* value = values_[i];
    if constexpr (IsOptional<T>::value) {
      using U = typename T::value_type;
      if (p.kind == Default::Literal) misuse(i, "has a default other than None: read it as a plain value");
      if (value == nullptr || value == Py_None) return std::nullopt;
      return T(convert<U>(i, value));
    } else {
      if (value != nullptr) return convert<T>(i, value);
      if (p.kind == Default::None) misuse(i, "defaults to None: read it as an optional");
      if constexpr (kBorrows<T>) {
        misuse(i, "has a default literal, which a borrowed conversion cannot view");
      } else {
        Ref literal = default_object(p.literal);
        return convert<T>(i, literal.get());
      }
    }
  }
  template <class T>
  T get(std::string_view name) const {
    return get<T>(index(name));
  }

  // Converts every parameter in order: auto [a, b] = args.all<std::string, bool>();
  template <class... Ts>
  std::tuple<Ts...> all() const {
    if (sizeof...(Ts) != size()) throw std::logic_error(callable() + ": all<...>() needs one type per parameter");
    return all_impl<Ts...>(std::index_sequence_for<Ts...>{});
  }

 private:
  template <class... Ts, std::size_t... I>
  std::tuple<Ts...> all_impl(std::index_sequence<I...>) const {
    // Braced initialisation converts strictly left to right.
    return std::tuple<Ts...>{get<Ts>(I)...};
  }

  template <class T>
  T convert(std::size_t i, PyObject* value) const {
    try {
      return From<T>::convert(value);
    } catch (const PythonError&) {
      name_in_type_error(i);
      throw;
    }
  }

  void positional(PyObject* const* args, Py_ssize_t nargs);
  void keyword(PyObject* name, PyObject* value);
  void check_required() const;
  const Param& param(std::size_t i) const;
  std::size_t index(std::string_view name) const;
  void name_in_type_error(std::size_t i) const;
  [[noreturn]] void misuse(std::size_t i, const char* what) const;
  static Ref default_object(std::string_view literal);

  const Signature* sig_;
  const char* owner_;
  std::array<PyObject*, kMaxParams> values_{};
};

}  // namespace tarnwick::binding
