#include <gtest/gtest.h>

#include "platform/process.h"

namespace vantor::platform {
namespace {

// The test binary is started from a console or a pipe, never by the service manager.
TEST(RunAsService, ReturnsAtOnceWithoutRunningTheProgramOutsideTheServiceManager) {
  bool ran = false;
  EXPECT_EQ(run_as_service([&] {
              ran = true;
              return 0;
            }),
            std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(is_service());
}

}  // namespace
}  // namespace vantor::platform
