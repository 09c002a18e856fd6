// Per-thread values on POSIX: a key of the thread library, whose destructor clears the value
// before it runs the cleanup.
#include <pthread.h>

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

}  // namespace vantor::platform
