// Runs test code on a thread with a stack of a chosen size, for code that
// must hold on the small stacks some threads come with.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace tarnwick::testing {

// Runs `work` on a new thread whose stack is `size` bytes and waits for it.
inline void run_on_stack(std::size_t size, std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size);
  pthread_t th;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &work), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace tarnwick::testing
