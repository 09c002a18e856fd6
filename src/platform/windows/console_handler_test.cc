/*
 * Runs install_console_handler with two fake system calls that log their names and fail on demand,
 * so no real handler is added to the test process. Each case compares the log, which fixes both
 * the order and the number of calls, and then the result. The fakes report failure as the system
 * does, through a false return and the thread's last error.
 */
#include "platform/windows/console_handler.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace vantor::platform {
namespace {

TEST(WindowsConsoleHandler, AllowsCtrlCBeforeAddingTheHandler) {
  struct Case {
    std::string name;
    bool allow_works;
    bool add_works;
    std::vector<std::string> want_calls;
    int want_error;  // 0: success
  };
  // In the second case the first call leaves ERROR_INVALID_HANDLE behind and success is still
  // wanted, so the result has to follow the second call's answer and not merely the last error.
  const Case kCases[] = {
      {"both succeed", true, true, {"allow Ctrl-C", "add handler"}, 0},
      {"allowing fails, the handler is added all the same",
       false,
       true,
       {"allow Ctrl-C", "add handler"},
       0},
      {"adding fails with the system's error",
       true,
       false,
       {"allow Ctrl-C", "add handler"},
       ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> calls;
    auto installed = install_console_handler({.allow_ctrl_c =
                                                  [&] {
                                                    calls.push_back("allow Ctrl-C");
                                                    // Set right before returning, so that no other call
                                                    // can replace the error before the installer can
                                                    // read it.
                                                    if (!c.allow_works)
                                                      SetLastError(ERROR_INVALID_HANDLE);
                                                    return c.allow_works;
                                                  },
                                              .add_handler =
                                                  [&] {
                                                    calls.push_back("add handler");
                                                    if (!c.add_works)
                                                      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                                                    return c.add_works;
                                                  }});
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_error == 0) {
      EXPECT_TRUE(installed.has_value()) << c.name;
    } else {
      // ASSERT leaves the test here on an unexpected success, since error() below needs a result
      // that holds an error.
      ASSERT_FALSE(installed.has_value()) << c.name;
      EXPECT_EQ(installed.error().code, c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantor::platform
