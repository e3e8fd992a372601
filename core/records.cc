/*
 * Turns a TimerState into its enumerator's name, as a string literal that lives for the whole
 * program.
 */
#include "records.h"

namespace vesk {

const char* timer_state_name(TimerState s) {
  switch (s) {
    case TimerState::Scheduled: return "Scheduled";
    case TimerState::Running: return "Running";
    case TimerState::Retrying: return "Retrying";
    case TimerState::Dead: return "Dead";
    case TimerState::Orphaned: return "Orphaned";
    case TimerState::Paused: return "Paused";
    case TimerState::Cancelled: return "Cancelled";
  }
  // Reached only by a value cast from outside the seven enumerators.
  return "Scheduled";
}

}  // namespace vesk
