#include "binding/body_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnwick::binding {

namespace {

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The interpreter lock, taken on the thread that receives a body: that
// thread released it for the request (or, in a caller that kept it, holds
// it already). The lock is held for an allocation only, never across the
// network.
class Lock {
 public:
  Lock() : state_(PyGILState_Ensure()) {}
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
    // A thread that takes the lock while the interpreter ends is ended at
    // once. Only a daemon thread can be here then, and its call never
    // returns to Python: its transfer fails instead.
    if (interpreter_ending() || room > std::size_t(PY_SSIZE_T_MAX) / 2) throw std::bad_alloc();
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
  if (interpreter_ending() || room > std::size_t(PY_SSIZE_T_MAX) / 2) return nullptr;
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

void keep_big_bodies_in_bytes() { net::set_body_block_maker(&make_block); }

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
