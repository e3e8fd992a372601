#pragma once
// The one error type of the core, and Result<T>. Errors are values: no exception leaves a core
// function.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vesk {

enum class ErrorKind {
  InvalidCron,
  InvalidTimezone,
  TimerNotFound,
  LogIo,
  LogSerialization,
  CorruptLogLine,
  AlreadyStarted,
  AlreadyShutDown,
  ShutdownTimedOut,
  DataDirLocked,
  InvalidSnapshot,
  IpcUnavailable,
};

struct EngineError {
  ErrorKind kind;
  std::string detail;        // the {} of the message; for CorruptLogLine the reader's message
  std::string path{};        // CorruptLogLine: the log file's path
  std::uint64_t number = 0;  // CorruptLogLine: line number; ShutdownTimedOut: milliseconds

  // The user-facing text, e.g. "timer not found: t1".
  std::string message() const;

  static EngineError invalid_cron(std::string d) { return {ErrorKind::InvalidCron, std::move(d), {}, 0}; }
  static EngineError invalid_timezone(std::string d) { return {ErrorKind::InvalidTimezone, std::move(d), {}, 0}; }
  static EngineError timer_not_found(std::string id) { return {ErrorKind::TimerNotFound, std::move(id), {}, 0}; }
  static EngineError log_io(std::string d) { return {ErrorKind::LogIo, std::move(d), {}, 0}; }
  static EngineError log_serialization(std::string d) { return {ErrorKind::LogSerialization, std::move(d), {}, 0}; }
  static EngineError corrupt_log_line(std::uint64_t line, std::string path, std::string d) {
    return {ErrorKind::CorruptLogLine, std::move(d), std::move(path), line};
  }
  static EngineError already_started() { return {ErrorKind::AlreadyStarted, {}, {}, 0}; }
  static EngineError already_shut_down() { return {ErrorKind::AlreadyShutDown, {}, {}, 0}; }
  static EngineError shutdown_timed_out(std::uint64_t ms) { return {ErrorKind::ShutdownTimedOut, {}, {}, ms}; }
  static EngineError data_dir_locked(std::string path) { return {ErrorKind::DataDirLocked, std::move(path), {}, 0}; }
  static EngineError invalid_snapshot(std::string d) { return {ErrorKind::InvalidSnapshot, std::move(d), {}, 0}; }
  static EngineError ipc_unavailable(std::string d) { return {ErrorKind::IpcUnavailable, std::move(d), {}, 0}; }
};

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

}  // namespace vesk
