// Thread-exit cleanups on POSIX, where thread_local destructors are sound.
#include "platform/platform.h"

namespace vantor::platform {
namespace {

struct ExitEntry {
  void (*cleanup)(void*);
  void* value;
  ExitEntry* next;
};

// Runs the thread's cleanups, latest first, as the thread ends (for the main thread: at exit).
struct ExitList {
  ExitEntry* head = nullptr;
  ~ExitList() {
    while (ExitEntry* e = head) {
      head = e->next;
      e->cleanup(e->value);
      delete e;
    }
  }
};

}  // namespace

void at_thread_exit(void (*cleanup)(void*), void* value) {
  thread_local ExitList list;
  list.head = new ExitEntry{cleanup, value, list.head};
}

}  // namespace vantor::platform
