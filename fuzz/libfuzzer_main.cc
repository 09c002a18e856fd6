// The libFuzzer entry of one fuzz target. CMake builds this file once per target and names the
// target's entry point in VANTOR_FUZZ_ENTRY.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return VANTOR_FUZZ_ENTRY(data, size);
}
