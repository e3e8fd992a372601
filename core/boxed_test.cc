#include "boxed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vesk {
namespace {

// The state relies on three things beyond reading like std::optional: copies own their value,
// a moved-from box is empty, and assigning to a set box keeps its storage (a timer's last run is
// rewritten after every run without a new allocation).
TEST(Boxed, CopiesAreDeepMovesTransferAndAssignmentKeepsTheStorage) {
  Boxed<std::string> a;
  EXPECT_FALSE(a);
  a = std::string(40, 'x');
  ASSERT_TRUE(a.has_value());
  const std::string* storage = &*a;

  Boxed<std::string> copy = a;
  ASSERT_TRUE(copy);
  EXPECT_NE(&*copy, &*a);
  copy->assign("changed");
  EXPECT_EQ(*a, std::string(40, 'x'));
  EXPECT_FALSE(copy == a);

  a = std::string("second value that does not fit in place");
  EXPECT_EQ(&*a, storage);
  a = copy;
  EXPECT_EQ(&*a, storage);
  EXPECT_TRUE(a == copy);

  Boxed<std::string> moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from box is empty
  EXPECT_EQ(&*moved, storage);

  moved = std::nullopt;
  EXPECT_FALSE(moved);
  EXPECT_TRUE(moved == a);
  moved = copy;  // copying into an empty box allocates
  EXPECT_TRUE(moved == copy);
  EXPECT_EQ(moved.emplace(3, 'y'), "yyy");
  moved.reset();
  EXPECT_FALSE(moved.has_value());
}

}  // namespace
}  // namespace vesk
