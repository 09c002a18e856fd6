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

// A `T` of each thread's own, made on the thread's first use and deleted as it ends, kept in a
// ThreadSlot (see there why not thread_local): a use from a later exit cleanup of the thread
// makes a new one instead of reaching the deleted one. One per type: name `T` a type of the
// caller's own.
template <class T>
class PerThread {
 public:
  // The calling thread's value, made on its first use. Where the system has no room for it
  // in its slots, the thread keeps its first value for the process's life.
  static T& mine() {
    if (T* value = mine_if_made()) return *value;
    thread_local T* kept = nullptr;
    if (kept != nullptr) return *kept;
    T* made = new T();
    if (!slot().set(made)) kept = made;
    return *made;
  }

  // The calling thread's value as the slot holds it: nullptr before its first use, once it
  // has been deleted, and on a thread whose value the system had no room for.
  static T* mine_if_made() { return static_cast<T*>(slot().get()); }

 private:
  static ThreadSlot& slot() {
    static ThreadSlot s([](void* p) { delete static_cast<T*>(p); });
    return s;
  }
};

}  // namespace vantor::platform
