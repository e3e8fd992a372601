#include "os_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vesk::os {
namespace {

TEST(OsEnv, SetUnsetEmptyAndInvalidUtf8) {
  ::setenv("VESK_OS_ENV_TEST", "caf\xC3\xA9", 1);
  EXPECT_EQ(env_text("VESK_OS_ENV_TEST"), "caf\xC3\xA9");
  ::setenv("VESK_OS_ENV_TEST", "", 1);
  EXPECT_EQ(env_text("VESK_OS_ENV_TEST"), "");  // set but empty is still a value
  EXPECT_EQ(env_bytes("VESK_OS_ENV_TEST"), "");
  ::setenv("VESK_OS_ENV_TEST", "bad\xFF", 1);
  EXPECT_EQ(env_text("VESK_OS_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env_bytes("VESK_OS_ENV_TEST"), "bad\xFF");  // the bytes as they are
  ::unsetenv("VESK_OS_ENV_TEST");
  EXPECT_EQ(env_text("VESK_OS_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env_bytes("VESK_OS_ENV_TEST"), std::nullopt);
}

}  // namespace
}  // namespace vesk::os
