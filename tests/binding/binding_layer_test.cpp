// The binding layer in an embedded interpreter: a small module "probe" is
// defined with the same helpers as tarnwick_native, and Python snippets
// check what Python sees. The module itself gains no test-only members.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/define.h"
#include "binding/error.h"
#include "error/error.h"

namespace tarnwick::binding {
namespace {

// Bound as probe.Item with one read-only property, "name", and no constructor, so Python can only
// get one from Counter's methods; the Classes test expects calling probe.Item to fail with "cannot
// create".
struct Item {
  std::string name;
};

// The state behind probe.Counter: add changes count, and the properties count and item read it.
struct Counter {
  std::int64_t count = 0;
};

// Reads "amount" by keyword name, so the signature's default applies when it is left out: c.add()
// adds 1, then c.add(amount=5) adds 5, and count goes 0, 1, 6 as the Classes test checks.
void add_item(Counter& c, const Args& a) { c.count += a.get<std::int64_t>("amount"); }

// Returns n Items named "0" to "n-1"; Python gets a list of new wrappers in the same order, so
// items(3) gives names ["0", "1", "2"].
std::vector<Item> items(Counter&, const Args& a) {
  std::vector<Item> out;
  for (std::size_t i = 0; i < a.get<std::size_t>(0); ++i) out.push_back({std::to_string(i)});
  return out;
}

// An omitted name and an explicit None both give nullopt, which reaches Python as None; any string
// gives an Item with that name.
std::optional<Item> first(Counter&, const Args& a) {
  auto name = a.get<std::optional<std::string>>(0);
  if (!name) return std::nullopt;
  return Item{*name};
}

// Every conversion; each given value comes back converted to Python again.
Ref take(const Args& a) {
  // Ref::steal takes ownership of the new dictionary's reference, so it is released if a later put
  // throws.
  Ref out = Ref::steal(PyDict_New());
  // A negative return from PyDict_SetItemString means Python set an error, which
  // throw_python_error turns into a C++ throw.
  auto put = [&](const char* key, Ref value) {
    if (PyDict_SetItemString(out.get(), key, value.get()) < 0) throw_python_error();
  };
  // Each parameter defaults to None, so a None or omitted argument gives nullopt and leaves its
  // key out; take(text=None, texts=None, pair=None) therefore returns {}.
  if (auto v = a.get<std::optional<std::string>>("text")) put("text", to_py(*v));
  if (auto v = a.get<std::optional<std::vector<std::uint8_t>>>("data")) put("data", to_py(*v));
  if (auto v = a.get<std::optional<bool>>("flag")) put("flag", to_py(*v));
  if (auto v = a.get<std::optional<std::uint16_t>>("u16")) put("u16", to_py(*v));
  if (auto v = a.get<std::optional<std::uint32_t>>("u32")) put("u32", to_py(*v));
  if (auto v = a.get<std::optional<std::uint64_t>>("u64")) put("u64", to_py(*v));
  if (auto v = a.get<std::optional<std::size_t>>("size")) put("size", to_py(*v));
  if (auto v = a.get<std::optional<std::int64_t>>("ssize")) put("ssize", to_py(*v));
  if (auto v = a.get<std::optional<double>>("real")) put("real", to_py(*v));
  if (auto v = a.get<std::optional<std::vector<std::string>>>("texts")) put("texts", to_py(*v));
  if (auto v = a.get<std::optional<std::pair<std::uint16_t, std::uint16_t>>>("pair")) put("pair", to_py(*v));
  if (auto v = a.get<std::optional<std::map<std::string, std::string>>>("mapping")) put("mapping", to_py(*v));
  // The raw object is only borrowed, and the dictionary takes its own reference, so the argument
  // comes back unchanged (the test passes and expects Ellipsis).
  if (auto v = a.get<std::optional<PyObject*>>("anything")) put("anything", Ref::borrow(*v));
  return out;
}

// a.all converts every parameter in signature order into one tuple: strict(True) gives (True,
// 10000, 0.1, False, None), and ratio=2 comes back as 2.0.
std::tuple<bool, std::uint64_t, double, bool, std::optional<std::string>> strict(const Args& a) {
  return a.all<bool, std::uint64_t, double, bool, std::optional<std::string>>();
}

// A required parameter of optional type: None is accepted and returned, but leaving the argument
// out is a TypeError.
std::optional<std::string> maybe(const Args& a) { return a.get<std::optional<std::string>>(0); }

// Selects the error from the argument. "plain" gives a bare timeout. "nested" gives
// element_not_found wrapped first in an inner diagnostic, then in an outer one that holds only
// operation. Any other text gives a timeout with a full diagnostic.
TarnwickError sample_error(std::string_view which) {
  if (which == "plain") return TarnwickError::timeout("late");
  ErrorDiagnostic d;
  d.operation = "click";
  if (which == "nested") {
    ErrorDiagnostic inner;
    inner.locator = "#inner";
    inner.timeout_ms = 7;
    return TarnwickError::element_not_found("gone").diagnosed(inner).diagnosed(d);
  }
  d.locator = "#a";
  d.url = "https://example.test/";
  d.timeout_ms = 1500;
  d.matched_count = 0;
  d.element_state = "not actionable";
  d.failure_reason = "covered";
  // Set so the test can check it never appears as an attribute of the Python exception.
  d.current_revision = "never shown";
  return TarnwickError::timeout("late").diagnosed(d);
}

// The failed Status surfaces in Python as a RuntimeError carrying the diagnostic attributes;
// error_text builds the same error, so the test can compare e.args against its text.
Status fail_with(const Args& a) { return tarnwick::fail(sample_error(a.get<std::string_view>(0))); }

std::string error_text(const Args& a) { return sample_error(a.get<std::string_view>(0)).text(); }

// The lock is released while the thread sleeps.
void nap(const Args& a) {
  // Converted while the lock is still held; the sleeping lambda uses only the plain integer.
  const auto ms = a.get<std::uint64_t>(0);
  without_gil([&] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

// An internal fault while the lock is released.
int boom_unlocked() {
  // A C++ exception thrown inside without_gil must still reach the binding as RuntimeError "lost",
  // and the interpreter must stay usable afterwards; the InternalFaultsBecomeExceptions test
  // checks both.
  return without_gil([]() -> int { throw std::runtime_error("lost"); });
}

// Runs as the module's Py_mod_exec slot; boundary returns -1 if registration throws, and that
// makes the import of probe fail.
int probe_exec(PyObject* m) {
  return boundary(
      [&] {
        // Only a property is declared, with no constructor, which is why Python cannot create Item
        // instances directly.
        Class<Item>("Item").property<"name", [](Item& i) { return i.name; }>().add_to(m);
        // Each signature string becomes __text_signature__ and supplies the names used in error
        // messages; "$self" marks the receiver, which inspect.signature leaves out, giving
        // "(amount=1)".
        Class<Counter>("Counter")
            .constructor<"Counter(start=0)", [](const Args& a) { return Counter{a.get<std::int64_t>(0)}; }>()
            .method<"add($self, amount=1)", add_item>()
            .method<"items($self, n)", items>()
            .method<"first($self, name=None)", first>()
            .method<"fail($self)", [](Counter&) -> Result<int> { return tarnwick::fail(TarnwickError::io("disk")); }>()
            .static_method<"make(start)", [](const Args& a) { return Counter{a.get<std::int64_t>(0)}; }>()
            .property<"count", [](Counter& c) { return c.count; }>()
            .property<"item", [](Counter& c) { return Item{std::to_string(c.count)}; }>()
            .add_to(m);
        // Every parameter defaults to None, so any subset of conversions can be tested in a single
        // call.
        add_function<"take(text=None, data=None, flag=None, u16=None, u32=None, u64=None, size=None, ssize=None, "
                     "real=None, texts=None, pair=None, mapping=None, anything=None)",
                     take>(m);
        add_function<"strict(flag, count=10000, ratio=0.1, on=False, label=None)", strict>(m);
        add_function<"maybe(value)", maybe>(m);
        add_function<"fail(which)", fail_with>(m);
        add_function<"error_text(which)", error_text>(m);
        add_function<"nap(ms)", nap>(m);
        // A logic_error from a function with no arguments must come out as RuntimeError "broken".
        add_function<"boom()", [] { throw std::logic_error("broken"); }>(m);
        add_function<"boom_unlocked()", boom_unlocked>(m);
        return 0;
      },
      -1);
}

// The slot list ends with a {0, nullptr} sentinel.
PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
// Multi-phase initialisation: m_size is 0, there is no method table, and probe_exec, through the
// slots, adds everything when the module is imported.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "probe", "", 0, nullptr, probe_slots, nullptr, nullptr, nullptr};

// PyModuleDef_Init returns the definition itself; the module object is created later, on import.
PyObject* init_probe() { return PyModuleDef_Init(&probe_def); }

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before Py_Initialize, or "probe" is not registered as a built-in module.
    PyImport_AppendInittab("probe", &init_probe);
    Py_Initialize();
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// gtest takes ownership of the environment and calls SetUp once before all tests and TearDown once
// after them.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// raises checks the exact exception type. A message starting with "argument '" must be a prefix of
// the text; any other words only need to appear in it. It returns the exception so tests can read
// its attributes.
constexpr const char* kPrelude = R"py(
import probe

def raises(error, call, words):
    try:
        call()
    except BaseException as e:
        assert type(e) is error, f"{call}: {type(e).__name__}: {e}"
        if words.startswith("argument '"):
            assert str(e).startswith(words), f"{call}: {e}"
        else:
            assert words in str(e), f"{call}: {e}"
        return e
    raise AssertionError(f"{call} raised nothing")
)py";

// The pending exception with its traceback, as text; clears it.
std::string take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // Since 3.12 the raised exception is a single object that carries its own traceback; its type is
  // read from the object.
  Ref value = Ref::steal(PyErr_GetRaisedException());
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
  PyObject* b = PyException_GetTraceback(value.get());
  // traceback.format_exception needs an object here, so None stands in when there is no traceback.
  Ref tb = b ? Ref::steal(b) : Ref::none();
#else
  // The older API can return an unnormalised value, so normalisation turns it into an exception
  // instance before formatting.
  PyObject *t = nullptr, *v = nullptr, *b = nullptr;
  PyErr_Fetch(&t, &v, &b);
  PyErr_NormalizeException(&t, &v, &b);
  Ref type = Ref::steal(t), value = Ref::steal(v), tb = b ? Ref::steal(b) : Ref::none();
#endif
  Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = Ref::steal(PyObject_CallMethod(traceback.get(), "format_exception", "OOO", type.get(), value.get(), tb.get()));
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  Ref text = Ref::steal(PyUnicode_Join(empty.get(), lines.get()));
  // The UTF-8 text is copied into the std::string before text releases the Python string that owns
  // it.
  return PyUnicode_AsUTF8(text.get());
}

// Runs a snippet after the prelude; returns "" or the formatted exception.
std::string run(const std::string& code) {
  // Fresh globals for each snippet keep names from leaking between tests; PyRun_String needs
  // __builtins__ set explicitly.
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // The prelude is prepended, so every snippet has probe and raises; Py_file_input runs the code
  // as module statements.
  PyObject* result = PyRun_String((std::string(kPrelude) + code).c_str(), Py_file_input, globals.get(), globals.get());
  if (result == nullptr) return take_exception();
  Py_DECREF(result);
  return "";
}

// Not a macro: snippets hold lines that start with '#'.
void expect_passes(const char* code) { EXPECT_EQ(run(code), ""); }

// u64=True is accepted as 1 because bool is a subclass of int, and real accepts ints and any
// object with __float__.
TEST(BindingLayer, ConversionsAcceptTheirTypes) {
  expect_passes(R"py(
got = probe.take(text="é", data=b"\x00b", flag=True, u16=65535, u32=2**32 - 1, u64=2**64 - 1, size=0,
                 ssize=-2**63, real=1, texts=("a", "b"), pair=(1, 65535), mapping={"k": "v"}, anything=...)
assert got == {"text": "é", "data": b"\x00b", "flag": True, "u16": 65535, "u32": 2**32 - 1, "u64": 2**64 - 1,
               "size": 0, "ssize": -2**63, "real": 1.0, "texts": ["a", "b"], "pair": (1, 65535),
               "mapping": {"k": "v"}, "anything": ...}, got
assert type(got["real"]) is float
assert probe.take(texts=[], real=2.5, u64=True) == {"texts": [], "real": 2.5, "u64": 1}
class Half:
    def __float__(self):
        return 0.5
assert probe.take(real=Half()) == {"real": 0.5}
# None where None is the default means "not given".
assert probe.take(text=None, texts=None, pair=None) == {}
)py");
}

// Conversions are strict: bools refuse 1 and 0, integers refuse floats and strings, texts refuses
// str and bytes even though both are iterable, and pair needs a tuple of exactly two items.
TEST(BindingLayer, ConversionFailuresTable) {
  expect_passes(R"py(
cases = [
    (lambda: probe.take(text=b"x"), TypeError, "argument 'text': "),
    (lambda: probe.take(data="x"), TypeError, "argument 'data': "),
    (lambda: probe.take(data=bytearray(b"x")), TypeError, "argument 'data': "),
    (lambda: probe.take(data=memoryview(b"x")), TypeError, "argument 'data': "),
    (lambda: probe.take(flag=1), TypeError, "argument 'flag': "),
    (lambda: probe.take(flag=0), TypeError, "argument 'flag': "),
    (lambda: probe.take(u16=65536), OverflowError, "16-bit"),
    (lambda: probe.take(u16=-1), OverflowError, "negative"),
    (lambda: probe.take(u32=2**32), OverflowError, "32-bit"),
    (lambda: probe.take(u64=2**64), OverflowError, "too big"),
    (lambda: probe.take(u64=-1), OverflowError, "negative"),
    (lambda: probe.take(size=-1), OverflowError, "negative"),
    (lambda: probe.take(ssize=2**63), OverflowError, "too big"),
    (lambda: probe.take(u64=1.0), TypeError, "argument 'u64': "),
    (lambda: probe.take(u64="1"), TypeError, "argument 'u64': "),
    (lambda: probe.take(real="1.5"), TypeError, "argument 'real': "),
    (lambda: probe.take(texts="abc"), TypeError, "argument 'texts': "),
    (lambda: probe.take(texts=["a", 1]), TypeError, "argument 'texts': "),
    (lambda: probe.take(texts={"a"}), TypeError, "argument 'texts': "),
    (lambda: probe.take(texts=b"ab"), TypeError, "argument 'texts': "),
    (lambda: probe.take(pair=[1, 2]), TypeError, "argument 'pair': "),
    (lambda: probe.take(pair=(1, 2, 3)), ValueError, "got 3 items"),
    (lambda: probe.take(pair=(1,)), ValueError, "got 1 items"),
    (lambda: probe.take(pair=(1, 70000)), OverflowError, "16-bit"),
    (lambda: probe.take(pair=(1, "2")), TypeError, "argument 'pair': "),
    (lambda: probe.take(mapping=[("k", "v")]), TypeError, "argument 'mapping': "),
    (lambda: probe.take(mapping={"k": 1}), TypeError, "argument 'mapping': "),
    (lambda: probe.take(mapping={1: "v"}), TypeError, "argument 'mapping': "),
]
for call, error, words in cases:
    raises(error, call, words)
)py");
}

// Checks that the declared signature is exposed as written and that None is accepted only where
// the default is None.
TEST(BindingLayer, DefaultsAndNone) {
  expect_passes(R"py(
assert probe.strict.__text_signature__ == "(flag, count=10000, ratio=0.1, on=False, label=None)"
assert probe.strict(True) == (True, 10000, 0.1, False, None)
assert probe.strict(False, 5, 2, True, "x") == (False, 5, 2.0, True, "x")
assert probe.strict(flag=True, label=None) == (True, 10000, 0.1, False, None)
# None is refused where the default is not None, and where there is none.
raises(TypeError, lambda: probe.strict(None), "argument 'flag': ")
raises(TypeError, lambda: probe.strict(True, None), "argument 'count': ")
raises(TypeError, lambda: probe.strict(True, ratio=None), "argument 'ratio': ")
raises(TypeError, lambda: probe.strict(True, on=None), "argument 'on': ")
# A required parameter that accepts None.
assert probe.maybe(None) is None and probe.maybe("v") == "v"
raises(TypeError, lambda: probe.maybe(), "maybe() missing required argument 'value'")
)py");
}

// Covers construction, argument errors, receiver type checks, static methods, results of wrapped
// types, and read-only instances without a dictionary.
TEST(BindingLayer, Classes) {
  expect_passes(R"py(
import inspect
C, Item = probe.Counter, probe.Item
assert (C.__module__, C.__qualname__, C.__name__) == ("probe", "Counter", "Counter")
assert C.__text_signature__ == "(start=0)" and C.__doc__ == ""
assert Item.__doc__ is None and Item.__text_signature__ is None
raises(TypeError, Item, "cannot create")
raises(TypeError, lambda: C(1, 2), "Counter() takes at most 1 argument (2 given)")
raises(TypeError, lambda: C(start=None), "argument 'start': ")
c = C()
assert c.count == 0 and C(7).count == 7
assert c.add() is None and c.add(amount=5) is None and c.count == 6
assert C.add.__text_signature__ == "($self, amount=1)"
assert str(inspect.signature(c.add)) == "(amount=1)"
raises(TypeError, lambda: c.add(1, amount=2), "Counter.add() got multiple values for argument 'amount'")
raises(TypeError, lambda: c.add(x=1), "Counter.add() got an unexpected keyword argument 'x'")
raises(TypeError, lambda: c.items(), "Counter.items() missing required argument 'n'")
# The receiver must be an instance of the class.
raises(TypeError, lambda: C.add(5), "Counter")
raises(TypeError, lambda: C.add(c.item), "Counter")
# Static methods: no $self, callable on the class and on instances.
assert C.make.__text_signature__ == "(start)"
assert C.make(3).count == 3 and c.make(start=4).count == 4
raises(TypeError, lambda: C.make(), "Counter.make() missing required argument 'start'")
# Results: lists of new wrappers in order, optional wrappers, fresh objects.
got = c.items(3)
assert [type(i) for i in got] == [Item] * 3 and [i.name for i in got] == ["0", "1", "2"]
assert c.first() is None and c.first(None) is None and c.first("x").name == "x"
assert c.item is not c.item and c.item.name == c.item.name == "6"
# Properties are read-only and undocumented; instances have no dictionary.
assert C.count.__doc__ is None
raises(AttributeError, lambda: setattr(c, "count", 1), "")
raises(AttributeError, lambda: setattr(c, "other", 1), "")
raises(AttributeError, lambda: c.__dict__, "")
e = raises(RuntimeError, c.fail, "")
assert e.kind == "io" and e.operation is None
)py");
}

// vars(e) must list the attributes in this exact order, with None for every missing diagnostic
// field.
TEST(BindingLayer, ErrorAttributesInOrder) {
  expect_passes(R"py(
names = ["kind", "operation", "locator", "url", "timeout", "matched_count", "element_state", "failure_reason"]
e = raises(RuntimeError, lambda: probe.fail("diagnosed"), "")
assert type(e) is RuntimeError and e.args == (probe.error_text("diagnosed"),) and str(e) == e.args[0]
assert list(vars(e)) == names, list(vars(e))
assert [getattr(e, n) for n in names] == [
    "timeout", "click", "#a", "https://example.test/", 1500, 0, "not actionable", "covered"]
assert not hasattr(e, "current_revision")
e = raises(RuntimeError, lambda: probe.fail("plain"), "")
assert list(vars(e)) == names and e.args == (probe.error_text("plain"),)
assert e.kind == "timeout" and [getattr(e, n) for n in names[1:]] == [None] * 7
# Only the outermost diagnostic counts; the kind comes from the root.
e = raises(RuntimeError, lambda: probe.fail("nested"), "")
assert e.kind == "element_not_found" and e.operation == "click"
assert e.locator is None and e.timeout is None
)py");
}

// After both faults, a normal call still has to work.
TEST(BindingLayer, InternalFaultsBecomeExceptions) {
  expect_passes(R"py(
raises(RuntimeError, probe.boom, "broken")
raises(RuntimeError, probe.boom_unlocked, "lost")
assert probe.maybe("still fine") == "still fine"
)py");
}

// A worker thread records timestamps in a loop; at least one must fall inside the nap window, with
// 50 ms of margin on each side, which can only happen if nap released the lock.
TEST(BindingLayer, WorkWithoutTheLockLetsOtherThreadsRun) {
  expect_passes(R"py(
import threading, time
stamps, stop = [], threading.Event()
def spin():
    while not stop.is_set():
        stamps.append(time.monotonic())
worker = threading.Thread(target=spin)
worker.start()
while not stamps:
    time.sleep(0.001)
start = time.monotonic()
probe.nap(300)
end = time.monotonic()
stop.set()
worker.join()
assert any(start + 0.05 < t < end - 0.05 for t in stamps), "no progress while the lock was released"
)py");
}

// A thread that waits without the lock while the interpreter ends is ended
// when it takes the lock back; nothing on that path may stop the unwinding.
TEST(BindingLayer, ThreadWaitingAtShutdownEndsQuietly) {
  // The daemon thread is still inside its 200 ms nap, without the lock, when the snippet returns
  // after about 50 ms.
  expect_passes(R"py(
import threading, time
started = threading.Event()
def late():
    started.set()
    probe.nap(200)
threading.Thread(target=late, daemon=True).start()
started.wait()
time.sleep(0.05)
)py");
  // Finalisation happens while that thread sleeps and must report success (0).
  ASSERT_EQ(Py_FinalizeEx(), 0);
  // Waiting past the end of the nap lets the thread wake and try to take the lock back on the
  // finalised interpreter, the path under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Py_Initialize();  // for the tests that follow and the environment's tear-down
  // probe is imported again in the new interpreter, so this also checks that the module
  // initialises a second time.
  expect_passes("assert probe.maybe('again') == 'again'");
}

}  // namespace
}  // namespace tarnwick::binding
