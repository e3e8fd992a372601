#pragma once
// Tests only: a whole file's bytes read and written through the OS layer.

#include <gtest/gtest.h>

#include <string>

#include "os_fs.h"

namespace vesk::test_support {

inline std::string slurp(const std::string& path) {
  auto r = os::read_file(path);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

inline void spit(const std::string& path, const std::string& bytes) {
  auto f = os::open_write_truncate(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(os::write_all(*f, bytes));
}

}  // namespace vesk::test_support
