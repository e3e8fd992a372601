#pragma once
// Tests only: comparing a state read back from storage with the one that was written. A snapshot
// keeps six of the seven maps; fn_names always comes back empty.

#include <gtest/gtest.h>

#include "state.h"

namespace vesk::test_support {

inline void expect_same_persisted_state(const EngineState& got, const EngineState& want) {
  EXPECT_EQ(got.specs, want.specs);
  EXPECT_EQ(got.states, want.states);
  EXPECT_EQ(got.last_runs, want.last_runs);
  EXPECT_EQ(got.next_runs, want.next_runs);
  EXPECT_EQ(got.retries_7d, want.retries_7d);
  EXPECT_EQ(got.pending_retries, want.pending_retries);
  EXPECT_TRUE(got.fn_names.empty());
}

}  // namespace vesk::test_support
