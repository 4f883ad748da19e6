// A value behind a plain mutex that remembers a holder that failed.
//
// The browser's settings cells, its caches and the newest-tab cell are each
// one of these: a value copied in or out under a short lock. A guard dropped
// while an exception unwinds marks the cell poisoned, and every later lock
// reports "{} lock poisoned" with the cell's label, so a half-made change is
// never read as if it were whole.
#pragma once

#include <exception>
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
    Guard(Guard&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class LockedCell;
    explicit Guard(const LockedCell* c)
        : cell_(const_cast<LockedCell*>(c)), lock_(cell_->m_), exceptions_(std::uncaught_exceptions()) {}
    LockedCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit LockedCell(settings::Word label, T value = T{}) : label_(label), value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  // The guard, or the BrowserOperation error "{} lock poisoned" for a cell
  // whose earlier holder failed while holding it.
  Result<Guard> lock() const {
    Guard g(this);
    if (poisoned_) return fail(poisoned_error());
    return Result<Guard>(std::in_place, std::move(g));
  }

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

  TarnwickError poisoned_error() const {
    return TarnwickError::browser_operation(settings::component_state_lock_poisoned_message(label_));
  }
  settings::Word label() const { return label_; }

 private:
  settings::Word label_;
  mutable std::mutex m_;
  bool poisoned_ = false;  // written and read under m_
  T value_;
};

}  // namespace tarnwick
