// The start-up preparation of the standard streams' consoles, with the system's mode calls
// handed in so that a test can see the modes asked for. Stateless; thread-safe as the calls are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/console.h"
#include "platform/errors.h"

namespace vantor::platform {

inline constexpr std::uint32_t kProcessedOutput = 0x0001;  // ENABLE_PROCESSED_OUTPUT
inline constexpr std::uint32_t kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING

// GetConsoleMode and SetConsoleMode on a standard stream's handle.
struct ConsoleModeCalls {
  // The stream's console mode; nothing when its handle is no console (a file or a pipe); the
  // system's last error when the stream has no handle at all.
  std::function<Result<std::optional<std::uint32_t>, OsError>(Stream)> get;
  // Sets the stream's console mode: the system's error, or success.
  std::function<Result<void, OsError>(Stream, std::uint32_t)> set;
};

// As prepare_console() in console.h, through `calls`: standard output's console gets processed
// output and virtual-terminal processing, and its failures are the result. Then standard error's
// console, where it is one, gets virtual-terminal processing too, since the log writes escape
// sequences there; a failure there leaves it as it was and is no failure of the start.
Result<void, std::string> prepare_console(const ConsoleModeCalls& calls);

}  // namespace vantor::platform
