// Threads: how many the process may run at once, and values of each thread's own that stay
// readable while its exit cleanups run.
#pragma once

#include <cstdint>

namespace vantor::platform {

// Logical processors the process may run on (fewer than the system has when it was started
// confined to some), at least 1.
unsigned logical_processors();

// A pointer of each thread's own, kept by the system's per-thread storage rather than the
// compiler's: it stays readable while a thread's exit cleanups run, which thread_local storage
// does not promise (mingw-w64 frees its emulated storage before them). When a thread ends with
// a value set, `cleanup` runs with that value, and from then on the thread reads nullptr: a
// later use on it, from another cleanup, makes a new value instead of reaching the freed one.
// Made once for the process's life (a function's static); safe from any thread.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*cleanup)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; nullptr until it sets one.
  void* get() const;
  // Sets the calling thread's value; false when the system has no room for it, and then the
  // value is not kept (and never cleaned up).
  bool set(void* value);

 private:
  std::uintptr_t key_ = 0;
  bool usable_ = false;
  // Windows hands it to each value's record; POSIX gives it to the key once.
  [[maybe_unused]] void (*cleanup_)(void*);
};

}  // namespace vantor::platform
