// Processors, and per-thread values on POSIX: a key of the thread library, whose destructor
// clears the value before it runs the cleanup.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/threads.h"

namespace vantor::platform {

ThreadSlot::ThreadSlot(void (*cleanup)(void*)) : cleanup_(cleanup) {
  pthread_key_t key;
  usable_ = ::pthread_key_create(&key, cleanup) == 0;
  if (usable_) key_ = static_cast<std::uintptr_t>(key);
}

void* ThreadSlot::get() const {
  return usable_ ? ::pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

bool ThreadSlot::set(void* value) {
  return usable_ && ::pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0;
}

unsigned logical_processors() {
#ifdef __linux__
  // A process confined to some processors (taskset, a container's cpuset, systemd's
  // CPUAffinity=) runs on those alone: a worker for each of the others would only take turns
  // with the rest and wake for accepts it then loses.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

}  // namespace vantor::platform
