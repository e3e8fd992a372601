/*
 * Checks that an Event's type_name and timer_id follow whichever alternative it holds: a created
 * timer, a dead run and a retrying run, each carrying its own timer id.
 */
#include "event.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Event, TypeNameAndTimerIdFollowTheVariant) {
  TimerSpec spec;
  spec.id = "t1";
  const Event created{TimerCreated{spec}};
  EXPECT_STREQ(created.type_name(), "TIMER_CREATED");
  EXPECT_EQ(created.timer_id(), "t1");

  const Event dead{RunDead{"t2", "run_x", UtcTime{5, 0}}};
  EXPECT_STREQ(dead.type_name(), "RUN_DEAD");
  EXPECT_EQ(dead.timer_id(), "t2");

  const Event retrying{RunRetrying{"t3", "run_y", 2, UtcTime{7, 1}}};
  EXPECT_STREQ(retrying.type_name(), "RUN_RETRYING");
  EXPECT_EQ(retrying.timer_id(), "t3");
}

}  // namespace
}  // namespace vesk
