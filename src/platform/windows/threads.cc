// Thread-exit cleanups on Windows through fiber-local storage: the system hands the stored
// value to the callback as the thread ends, so nothing depends on the compiler's thread-local
// storage, which mingw-w64 may already have freed by then.
#include <windows.h>

#include "platform/platform.h"

namespace vantor::platform {
namespace {

struct ExitEntry {
  void (*cleanup)(void*);
  void* value;
  ExitEntry* next;
};

// Runs a thread's cleanups, latest first.
void WINAPI run_cleanups(void* data) {
  auto* e = static_cast<ExitEntry*>(data);
  while (e != nullptr) {
    ExitEntry* next = e->next;
    e->cleanup(e->value);
    delete e;
    e = next;
  }
}

DWORD cleanup_slot() {
  static const DWORD slot = FlsAlloc(run_cleanups);
  return slot;
}

}  // namespace

void at_thread_exit(void (*cleanup)(void*), void* value) {
  DWORD slot = cleanup_slot();
  if (slot == FLS_OUT_OF_INDEXES) return;  // no slot: the value stays until the process ends
  auto* head = static_cast<ExitEntry*>(FlsGetValue(slot));
  auto* entry = new ExitEntry{cleanup, value, head};
  if (!FlsSetValue(slot, entry)) delete entry;
}

}  // namespace vantor::platform
