/*
 * Turns an EngineError into its user-facing text: each kind gets a fixed prefix, most followed by
 * `detail`; CorruptLogLine also names the line `number` and the log's `path`, and ShutdownTimedOut
 * shows `number` as milliseconds.
 */
#include "engine_error.h"

namespace vesk {

std::string EngineError::message() const {
  switch (kind) {
    case ErrorKind::InvalidCron: return "invalid cron expression: " + detail;
    case ErrorKind::InvalidTimezone: return "invalid timezone: " + detail;
    case ErrorKind::TimerNotFound: return "timer not found: " + detail;
    case ErrorKind::LogIo: return "log I/O error: " + detail;
    case ErrorKind::LogSerialization: return "log serialization error: " + detail;
    case ErrorKind::CorruptLogLine:
      return "corrupt log line " + std::to_string(number) + " in " + path + ": " + detail;
    case ErrorKind::AlreadyStarted: return "engine already started";
    case ErrorKind::AlreadyShutDown: return "engine has already been shut down";
    case ErrorKind::ShutdownTimedOut: return "shutdown timed out after " + std::to_string(number) + "ms";
    case ErrorKind::DataDirLocked: return "data directory is already locked: " + detail;
    case ErrorKind::InvalidSnapshot: return "invalid snapshot: " + detail;
    case ErrorKind::IpcUnavailable: return "IPC unavailable: " + detail;
  }
  // Every enumerator returns inside the switch, so the bare detail is reached only for a value
  // outside them.
  return detail;
}

}  // namespace vesk
