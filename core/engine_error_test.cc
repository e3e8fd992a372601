/*
 * Checks that message() renders every error kind, building one case per factory function and
 * comparing its text with a literal.
 */
#include "engine_error.h"

#include <gtest/gtest.h>

namespace vesk {

TEST(EngineError, MessagesOfEveryVariant) {
  struct Case { EngineError e; const char* text; };
  const Case cases[] = {
      {EngineError::invalid_cron("x"), "invalid cron expression: x"},
      {EngineError::invalid_timezone("Mars/Base"), "invalid timezone: Mars/Base"},
      {EngineError::timer_not_found("t1"), "timer not found: t1"},
      {EngineError::log_io("disk full"), "log I/O error: disk full"},
      {EngineError::log_serialization("bad"), "log serialization error: bad"},
      {EngineError::corrupt_log_line(7, "/d/vesk.aof", "expected value at line 1 column 1"),
       "corrupt log line 7 in /d/vesk.aof: expected value at line 1 column 1"},
      {EngineError::already_started(), "engine already started"},
      {EngineError::already_shut_down(), "engine has already been shut down"},
      {EngineError::shutdown_timed_out(1500), "shutdown timed out after 1500ms"},
      {EngineError::data_dir_locked("/d/vesk.lock"), "data directory is already locked: /d/vesk.lock"},
      {EngineError::invalid_snapshot("empty"), "invalid snapshot: empty"},
      {EngineError::ipc_unavailable("no"), "IPC unavailable: no"},
  };
  // EXPECT_EQ does not stop the test, so one wrong text still lets the remaining kinds be checked.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace vesk
