// A value behind a plain mutex, with the label that names it in messages.
//
// The browser's settings cells, its caches and the newest-tab cell are each
// one of these: a value copied in or out under a short lock. The accessors
// return results so that callers read like every other fallible step; taking
// a std::mutex only blocks, so the lock itself never fails.
#pragma once

#include <mutex>
#include <utility>

#include "error/error.h"
#include "settings/settings.h"

namespace tarnwick {

template <class T>
class LockedCell {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)), lock_(std::move(o.lock_)) {}
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class LockedCell;
    explicit Guard(const LockedCell* c) : cell_(const_cast<LockedCell*>(c)), lock_(cell_->m_) {}
    LockedCell* cell_;
    std::unique_lock<std::mutex> lock_;
  };

  explicit LockedCell(settings::Word label, T value = T{}) : label_(label), value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  Result<Guard> lock() const { return Result<Guard>(std::in_place, Guard(this)); }

  Result<T> get() const {
    Result<Guard> g = lock();
    if (!g) return fail(std::move(g.error()));
    return **g;
  }

  Status set(T value) const {
    Result<Guard> g = lock();
    if (!g) return fail(std::move(g.error()));
    **g = std::move(value);
    return {};
  }

  settings::Word label() const { return label_; }

 private:
  settings::Word label_;
  mutable std::mutex m_;
  T value_;
};

}  // namespace tarnwick
