#include "binding/body_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

namespace tarnwick::binding {

namespace {

// A thread that takes the interpreter lock once the interpreter has begun
// to end is ended there, by an unwind that a transfer cannot pass through
// (the process aborts). Only daemon threads still run then, and their calls
// never return to Python: from the exit hook on they take no lock for a
// body, and their transfers fail for want of memory instead. The hook waits
// for threads already on their way to the lock, with the lock released.
std::atomic<bool> ending{false};
std::atomic<int> on_the_way{0};

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

PyObject* stop_taking_the_lock(PyObject*, PyObject*) {
  ending.store(true);
  if (on_the_way.load() > 0) {
    Py_BEGIN_ALLOW_THREADS
    while (on_the_way.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef stop_taking_the_lock_def = {"_stop_taking_the_lock_for_bodies", stop_taking_the_lock, METH_NOARGS, nullptr};

// The interpreter lock, taken on the thread that receives a body: that
// thread released it for the request (or, in a caller that kept it, holds
// it already). The lock is held for an allocation only, never across the
// network. Made only after may_take() said yes.
class Lock {
 public:
  static bool may_take() {
    on_the_way.fetch_add(1);
    if (!ending.load() && !interpreter_ending()) return true;
    on_the_way.fetch_sub(1);
    return false;
  }
  Lock() : state_(PyGILState_Ensure()) { on_the_way.fetch_sub(1); }
  ~Lock() { PyGILState_Release(state_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  PyGILState_STATE state_;
};

std::uintptr_t page_mask() {
  static const std::uintptr_t mask = std::uintptr_t(::sysconf(_SC_PAGESIZE)) - 1;
  return mask;
}

// A body's room as a bytes object: its size is the room while the bytes
// come in (nobody else knows the object yet), then the body's size.
class BytesBlock final : public net::BodyBlock {
 public:
  explicit BytesBlock(PyObject* bytes) : bytes_(bytes) { point(); }

  // The object once it holds the whole body.
  PyObject* bytes() const { return finished_ ? bytes_ : nullptr; }

  void grow(std::size_t room) override {
    if (room > std::size_t(PY_SSIZE_T_MAX) / 2 || !Lock::may_take()) throw std::bad_alloc();
    finished_ = false;
    Lock lock;
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(room)) < 0) {
      PyErr_Clear();  // the object is gone, and its bytes with it
      bytes_ = nullptr;
      point();
      throw std::bad_alloc();
    }
    point();
  }

  // The object is made as small as the body in place, without the lock:
  // no other thread knows it yet, and its memory is freed whatever size it
  // claims. Whole pages of room past the bytes go back to the system; a
  // resize to give back the address range too could move the bytes, or
  // fail and lose them.
  void finish(std::size_t size) override {
    auto from = (reinterpret_cast<std::uintptr_t>(data_ + size + 1) + page_mask()) & ~page_mask();
    auto to = reinterpret_cast<std::uintptr_t>(data_ + room_) & ~page_mask();
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    Py_SET_SIZE(bytes_, static_cast<Py_ssize_t>(size));
    data_[size] = '\0';
    room_ = size;
    finished_ = true;
  }

  void release() override {
    // After the interpreter has ended its memory is no longer ours to free.
    if (!bytes_ || !Py_IsInitialized()) {
      delete this;
      return;
    }
    if (PyGILState_Check()) {
      drop();
      return;
    }
    // Not the lock here: a body is let go under the session's lock, which
    // a thread holding the interpreter lock may be waiting for. The next
    // call that holds it drops the object.
    BytesBlock* head = released.load(std::memory_order_relaxed);
    do {
      next_ = head;
    } while (!released.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  }

  // With the lock.
  void drop() {
    Py_DECREF(bytes_);
    delete this;
  }

  static void drop_released() {
    BytesBlock* b = released.exchange(nullptr, std::memory_order_acquire);
    while (b) {
      BytesBlock* next = b->next_;
      b->drop();
      b = next;
    }
  }

  static inline std::atomic<BytesBlock*> released{nullptr};

 private:
  ~BytesBlock() = default;

  void point() {
    data_ = bytes_ ? PyBytes_AS_STRING(bytes_) : nullptr;
    room_ = bytes_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_)) : 0;
  }

  PyObject* bytes_;
  bool finished_ = false;
  BytesBlock* next_ = nullptr;  // in the list of blocks let go without the lock
};

net::BodyBlock* make_block(std::size_t room) {
  if (room > std::size_t(PY_SSIZE_T_MAX) / 2 || !Lock::may_take()) return nullptr;
  Lock lock;
  BytesBlock::drop_released();
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
  if (bytes == nullptr) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  auto* block = new (std::nothrow) BytesBlock(bytes);
  if (block == nullptr) {
    Py_DECREF(bytes);
    throw std::bad_alloc();
  }
  return block;
}

}  // namespace

void keep_big_bodies_in_bytes() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_New(&stop_taking_the_lock_def, nullptr));
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  net::set_body_block_maker(&make_block);
}

PyObject* body_bytes(const net::Body& body) {
  auto* block = dynamic_cast<const BytesBlock*>(body.block());
  PyObject* bytes = block ? block->bytes() : nullptr;
  if (bytes == nullptr || PyBytes_GET_SIZE(bytes) != static_cast<Py_ssize_t>(body.size())) return nullptr;
  return bytes;
}

void drop_released_bodies() {
  // A thread ended while it took the lock back unwinds without it.
  if (BytesBlock::released.load(std::memory_order_relaxed) != nullptr && PyGILState_Check()) BytesBlock::drop_released();
}

}  // namespace tarnwick::binding
