// Processors, and per-thread values on Windows through fiber-local storage: the system hands
// the stored value to the slot's callback as the thread ends, so nothing depends on the
// compiler's thread-local storage, which mingw-w64 may already have freed by then. The system
// takes one callback per slot with the value alone, so the value stored is a cell that also
// names its slot.
#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform/threads.h"

namespace vantor::platform {
namespace {

struct Cell {
  DWORD index;
  void (*cleanup)(void*);
  void* value;
};

// Clears the slot before the cleanup runs, so that a use of the slot by that cleanup or a
// later one finds nothing rather than the value being freed.
void WINAPI run_cleanup(void* data) {
  auto* cell = static_cast<Cell*>(data);
  ::FlsSetValue(cell->index, nullptr);
  if (cell->value != nullptr) cell->cleanup(cell->value);
  delete cell;
}

}  // namespace

ThreadSlot::ThreadSlot(void (*cleanup)(void*)) : cleanup_(cleanup) {
  DWORD index = ::FlsAlloc(run_cleanup);
  usable_ = index != FLS_OUT_OF_INDEXES;
  if (usable_) key_ = index;
}

void* ThreadSlot::get() const {
  if (!usable_) return nullptr;
  auto* cell = static_cast<Cell*>(::FlsGetValue(static_cast<DWORD>(key_)));
  return cell ? cell->value : nullptr;
}

bool ThreadSlot::set(void* value) {
  if (!usable_) return false;
  const auto index = static_cast<DWORD>(key_);
  if (auto* cell = static_cast<Cell*>(::FlsGetValue(index))) {
    cell->value = value;
    return true;
  }
  auto* cell = new Cell{index, cleanup_, value};
  if (::FlsSetValue(index, cell)) return true;
  delete cell;
  return false;
}

unsigned logical_processors() {
  // A process started confined to some processors (start /affinity, a job object) runs on
  // those alone. A process whose threads may use several processor groups reports no mask.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 &&
      process != system) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

}  // namespace vantor::platform
