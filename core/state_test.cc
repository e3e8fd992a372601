/*
 * Checks EngineState through its public maps and methods. The tests cover each event's effect on
 * the state column, what run outcomes write into last runs, retry counts and pending retries, the
 * steps at open, registration and orphaning, and the status rows. They also check that the seven
 * RecordPart views act as independent maps over one set of records. Small helpers build events
 * with the fixed times T1, T2 and T3. state_of returns the state as an optional, so an absent
 * state can be compared directly. Most cases start from a fresh EngineState, so no record carries
 * over between them.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vesk {
namespace {

// Three distinct times: succeeded and failed finish at T2, retrying and dead use T3, and
// everything else uses T1, so a stored time shows which event wrote it.
const UtcTime T1{1'700'000'000, 0};
const UtcTime T2{1'700'000'060, 500'000'000};
const UtcTime T3{1'700'000'120, 0};

// Specs differ only in the interval, so comparing with spec_of(id, n) shows which event wrote the
// spec last.
TimerSpec spec_of(const std::string& id, std::uint64_t every = 60) {
  return TimerSpec{id, Schedule{Every{every}}, RetryPolicy{}, "UTC", T1};
}

Event created(const std::string& id, std::uint64_t every = 60) { return Event{TimerCreated{spec_of(id, every)}}; }
Event updated(const std::string& id, std::uint64_t every) { return Event{TimerUpdated{spec_of(id, every)}}; }
Event due(const std::string& id, const std::string& run = "run_a") { return Event{RunDue{id, run, T1}}; }
Event started(const std::string& id, const std::string& run = "run_a", std::uint32_t attempt = 1) {
  return Event{RunStarted{id, run, T1, attempt}};
}
Event succeeded(const std::string& id, const std::string& run = "run_a", std::uint64_t ms = 1250) {
  return Event{RunSucceeded{id, run, T2, ms}};
}
Event failed(const std::string& id, const std::string& error, const std::string& run = "run_a") {
  return Event{RunFailed{id, run, T2, error, 1}};
}
Event retrying(const std::string& id, std::uint32_t attempt = 2, const std::string& run = "run_a") {
  return Event{RunRetrying{id, run, attempt, T3}};
}
Event dead(const std::string& id, const std::string& run = "run_a") { return Event{RunDead{id, run, T3}}; }

// Goes through the states map, whose find skips records without a state, so an id that has only a
// spec gives nullopt.
std::optional<TimerState> state_of(const EngineState& s, const std::string& id) {
  auto it = s.states.find(id);
  if (it == s.states.end()) return std::nullopt;
  return it->second;
}

// Every event's effect on `states`, starting from each relevant prior state (or none).
TEST(EngineStateApply, StateColumnOfEveryEvent) {
  // before of nullopt leaves the id without a state, and fn_registered decides whether a function
  // name exists when the event is applied.
  struct Case {
    const char* name;
    Event event;
    std::optional<TimerState> before;
    bool fn_registered;
    std::optional<TimerState> after;
  };
  using S = TimerState;
  const std::string id = "t";
  // Several events are tried from states they would not normally follow, such as due from Dead,
  // because the events that write a state overwrite it whatever it was.
  const Case cases[] = {
      {"created over nothing", created(id), std::nullopt, false, S::Orphaned},
      {"created over Running", created(id), S::Running, true, S::Orphaned},
      {"updated keeps Dead", updated(id, 5), S::Dead, false, S::Dead},
      {"updated writes no state", updated(id, 5), std::nullopt, false, std::nullopt},
      {"paused", Event{TimerPaused{id, T1}}, S::Scheduled, true, S::Paused},
      {"paused without state", Event{TimerPaused{id, T1}}, std::nullopt, false, S::Paused},
      {"resumed with function", Event{TimerResumed{id, T1}}, S::Paused, true, S::Scheduled},
      {"resumed without function", Event{TimerResumed{id, T1}}, S::Paused, false, S::Orphaned},
      {"cancelled", Event{TimerCancelled{id, T1}}, S::Running, true, S::Cancelled},
      {"due from Scheduled", due(id), S::Scheduled, true, S::Running},
      {"due from Dead", due(id), S::Dead, true, S::Running},
      {"started from Retrying", started(id), S::Retrying, true, S::Running},
      {"started without state", started(id), std::nullopt, false, S::Running},
      {"succeeded", succeeded(id), S::Running, true, S::Scheduled},
      {"failed stays Running", failed(id, "boom"), S::Running, true, S::Running},
      {"failed writes no state", failed(id, "boom"), std::nullopt, false, std::nullopt},
      {"retrying", retrying(id), S::Running, true, S::Retrying},
      {"dead", dead(id), S::Running, true, S::Dead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState s;
    // Writing through the states map creates the timer's record with only this part.
    if (c.before) s.states[id] = *c.before;
    if (c.fn_registered) s.fn_names[id] = "job";
    s.apply(c.event);
    // An expected nullopt checks that the event left the id with no state at all, not merely an
    // unchanged one.
    EXPECT_EQ(state_of(s, id), c.after);
    // Applying never changes the registered functions and never touches next_runs.
    EXPECT_EQ(s.fn_names.contains(id), c.fn_registered);
    EXPECT_TRUE(s.next_runs.empty());
  }
}

TEST(EngineStateApply, TimerEventsStoreTheSpec) {
  EngineState s;
  s.apply(created("a", 60));
  s.apply(updated("a", 90));
  // The update replaced the spec of the same id, so there is still only one.
  ASSERT_EQ(s.specs.size(), 1u);
  EXPECT_EQ(s.specs.at("a"), spec_of("a", 90));
  // TIMER_UPDATED writes no state, so the Orphaned set by the creation remains.
  EXPECT_EQ(state_of(s, "a"), TimerState::Orphaned);

  // A second TIMER_CREATED replaces the definition and orphans the timer again.
  s.states["a"] = TimerState::Scheduled;
  s.apply(created("a", 7));
  EXPECT_EQ(s.specs.at("a"), spec_of("a", 7));
  EXPECT_EQ(state_of(s, "a"), TimerState::Orphaned);

  // An update of an unknown timer stores the definition without a state.
  s.apply(updated("b", 3));
  EXPECT_EQ(s.specs.at("b"), spec_of("b", 3));
  EXPECT_FALSE(s.states.contains("b"));
}

TEST(EngineStateApply, RunOutcomesFillLastRunsAndRetries) {
  EngineState s;
  s.apply(created("t"));
  // The new timer is Orphaned, so registering makes it Scheduled before the run.
  s.register_function("t", "job");
  s.apply(due("t", "run_1"));
  s.apply(started("t", "run_1"));
  s.apply(failed("t", "upstream unavailable", "run_1"));
  EXPECT_EQ(state_of(s, "t"), TimerState::Running);
  EXPECT_EQ(s.last_runs.at("t"), (LastRunInfo{"run_1", T2, std::nullopt, "FAILED: upstream unavailable"}));

  s.apply(retrying("t", 2, "run_1"));
  EXPECT_EQ(s.pending_retries.at("t"), (PendingRetry{"run_1", T3, 2}));
  // First retry: the absent count becomes 1, and the pending retry keeps the run's id.
  EXPECT_EQ(s.retries_7d.at("t"), 1u);

  s.apply(started("t", "run_1", 2));
  s.apply(failed("t", "", "run_1"));
  EXPECT_EQ(s.last_runs.at("t").status, "FAILED: ");
  s.apply(retrying("t", 3, "run_1"));
  EXPECT_EQ(s.retries_7d.at("t"), 2u);
  EXPECT_EQ(s.pending_retries.at("t").attempt, 3u);

  // Success after retries drops the pending retry and records the duration.
  s.apply(succeeded("t", "run_1", 42));
  EXPECT_FALSE(s.pending_retries.contains("t"));
  EXPECT_EQ(s.last_runs.at("t"), (LastRunInfo{"run_1", T2, 42, "OK"}));
  // The success writes no retry count, so the two earlier retries remain.
  EXPECT_EQ(s.retries_7d.at("t"), 2u);  // never reset

  // A run that dies replaces the last run with "DEAD" at its `at`, without a duration.
  s.apply(failed("t", "x", "run_2"));
  s.apply(retrying("t", 2, "run_2"));
  s.apply(failed("t", "x", "run_2"));
  s.apply(dead("t", "run_2"));
  EXPECT_EQ(state_of(s, "t"), TimerState::Dead);
  EXPECT_EQ(s.last_runs.at("t"), (LastRunInfo{"run_2", T3, std::nullopt, "DEAD"}));
  EXPECT_FALSE(s.pending_retries.contains("t"));
  // 2 from run_1 plus the single retry of run_2 make 3; failures add nothing.
  EXPECT_EQ(s.retries_7d.at("t"), 3u);
}

TEST(EngineStateApply, MovedEventGivesTheSameState) {
  const Event events[] = {created("t"), due("t"), started("t"), failed("t", "e"), retrying("t"),
                          started("t", "run_a", 2), succeeded("t"), Event{TimerPaused{"t", T1}}};
  EngineState copied, moved;
  for (const auto& e : events) {
    copied.apply(e);
    // The events are const, so each is copied into a temporary that can be moved from, while e
    // stays intact.
    Event tmp = e;
    moved.apply(std::move(tmp));
  }
  // RecordPart equality compares sizes and then looks up each id, so the unspecified iteration
  // order cannot matter.
  EXPECT_EQ(copied.specs, moved.specs);
  EXPECT_EQ(copied.states, moved.states);
  EXPECT_EQ(copied.last_runs, moved.last_runs);
  EXPECT_EQ(copied.retries_7d, moved.retries_7d);
  EXPECT_EQ(copied.pending_retries, moved.pending_retries);
}

TEST(EngineStateSteps, MarkingAtOpenOrphansEveryTimerWithASpec) {
  EngineState s;
  const char* ids[] = {"sched", "dead", "paused", "cancelled", "retrying"};
  const TimerState before[] = {TimerState::Scheduled, TimerState::Dead, TimerState::Paused, TimerState::Cancelled,
                               TimerState::Retrying};
  for (int i = 0; i < 5; ++i) {
    s.specs[ids[i]] = spec_of(ids[i]);
    s.states[ids[i]] = before[i];
    s.next_runs[ids[i]] = T1;
  }
  s.specs["no_state"] = spec_of("no_state");
  s.states["stateless_spec"] = TimerState::Paused;  // a state without a spec keeps it
  // This record has a state and a next run but no spec: marking clears the next run and keeps
  // Paused.
  s.next_runs["stateless_spec"] = T2;

  s.mark_orphaned_at_open();
  EXPECT_TRUE(s.next_runs.empty());
  for (const char* id : ids) EXPECT_EQ(state_of(s, id), TimerState::Orphaned) << id;
  EXPECT_EQ(state_of(s, "no_state"), TimerState::Orphaned);
  EXPECT_EQ(state_of(s, "stateless_spec"), TimerState::Paused);

  // Registering the function of a timer that was Dead before open schedules it.
  s.register_function("dead", "job");
  // Marking made the formerly Dead timer Orphaned, which is what lets registration schedule it.
  EXPECT_EQ(state_of(s, "dead"), TimerState::Scheduled);
}

TEST(EngineStateSteps, RegisterFunction) {
  using S = TimerState;
  struct Case {
    std::optional<S> before;
    S after;
  };
  const Case cases[] = {{std::nullopt, S::Scheduled}, {S::Orphaned, S::Scheduled}, {S::Scheduled, S::Scheduled},
                        {S::Running, S::Running},     {S::Retrying, S::Retrying},  {S::Dead, S::Dead},
                        {S::Paused, S::Paused},       {S::Cancelled, S::Cancelled}};
  for (const auto& c : cases) {
    EngineState s;
    if (c.before) s.states["t"] = *c.before;
    s.fn_names["t"] = "old_name";
    s.register_function("t", "new_name");
    EXPECT_EQ(state_of(s, "t"), c.after);
    EXPECT_EQ(s.fn_names.at("t"), "new_name");
  }
}

TEST(EngineStateSteps, Orphan) {
  using S = TimerState;
  struct Case {
    S before;
    S after;
  };
  const Case cases[] = {{S::Scheduled, S::Orphaned}, {S::Running, S::Orphaned}, {S::Retrying, S::Orphaned},
                        {S::Dead, S::Dead},           {S::Orphaned, S::Orphaned}, {S::Paused, S::Paused},
                        {S::Cancelled, S::Cancelled}};
  for (const auto& c : cases) {
    EngineState s;
    s.states["t"] = c.before;
    s.fn_names["t"] = "job";
    s.orphan("t");
    EXPECT_EQ(state_of(s, "t"), c.after);
    EXPECT_FALSE(s.fn_names.contains("t"));
  }
  // This id has only a function name; orphan resets it and erases the record that is now empty.
  EngineState s;
  s.fn_names["t"] = "job";
  s.orphan("t");
  EXPECT_TRUE(s.fn_names.empty());
  EXPECT_TRUE(s.states.empty());  // an id without a state gets none
}

TEST(EngineStateStatus, RowFields) {
  EngineState s;
  EXPECT_FALSE(s.status("t").has_value());
  EXPECT_TRUE(s.all_statuses().empty());

  s.apply(created("t"));
  auto row = s.status("t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, "t");
  EXPECT_EQ(row->state, TimerState::Orphaned);
  EXPECT_FALSE(row->fn_name || row->last_run_at || row->last_duration_ms || row->last_status || row->next_run_at);
  EXPECT_EQ(row->retries_last_7d, 0u);

  s.register_function("t", "job");
  // Set directly, because no event writes next runs.
  s.next_runs["t"] = T3;
  // A failure with no preceding due or started event leaves the Scheduled state, and the retry
  // then makes it Retrying.
  s.apply(failed("t", "boom"));
  s.apply(retrying("t"));
  row = s.status("t");
  EXPECT_EQ(row->state, TimerState::Retrying);
  EXPECT_EQ(row->fn_name, "job");
  EXPECT_EQ(row->last_run_at, T2);
  EXPECT_EQ(row->last_duration_ms, std::nullopt);
  EXPECT_EQ(row->last_status, "FAILED: boom");
  EXPECT_EQ(row->next_run_at, T3);
  EXPECT_EQ(row->retries_last_7d, 1u);

  s.apply(succeeded("t", "run_a", 1250));
  row = s.status("t");
  EXPECT_EQ(row->last_duration_ms, 1250u);
  EXPECT_EQ(row->last_status, "OK");

  // The row is a copy.
  s.fn_names["t"] = "other";
  EXPECT_EQ(row->fn_name, "job");
}

TEST(EngineStateStatus, ListHoldsOnlyTimersWithSpecAndState) {
  EngineState s;
  s.apply(created("a"));
  s.apply(created("b"));
  // due on an unknown id creates a record holding only a Running state.
  s.apply(due("ghost"));     // a state without a definition: a row, but not in the list
  s.specs["c"] = spec_of("c");  // a spec without a state: skipped
  ASSERT_TRUE(s.status("ghost").has_value());
  EXPECT_EQ(s.status("ghost")->state, TimerState::Running);
  std::set<std::string> ids;
  // Collected into a set because all_statuses follows the unspecified map order.
  for (const auto& row : s.all_statuses()) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

// retries_last_7d survives a "restart": replaying the same log into a fresh state counts again.
TEST(EngineStateStatus, RetriesCountAcrossReplay) {
  const Event log[] = {created("t"), failed("t", "x"), retrying("t"), failed("t", "x"), retrying("t", 3)};
  EngineState first;
  for (const auto& e : log) first.apply(e);
  // The copy carries retries_7d along; marking at open orphans the timer but keeps the count.
  EngineState second = first;  // as a snapshot would carry it
  second.mark_orphaned_at_open();
  second.apply(failed("t", "y"));
  second.apply(retrying("t"));
  // Two retries from the log plus one after the copy give 3.
  EXPECT_EQ(second.status("t")->retries_last_7d, 3u);
}

// The seven maps are parts of one record per timer: each map must still behave as a map of its
// own, listing only the ids that have its part, and every copy of a state must be independent.
TEST(EngineStateMaps, EachMapHoldsOnlyTheIdsThatHaveItsPart) {
  EngineState s;
  // This leaves three records: a with a spec and a state, b with only a next run, c with only a
  // retry count.
  s.specs["a"] = spec_of("a");
  s.states["a"] = TimerState::Scheduled;
  s.next_runs["b"] = T1;
  s.retries_7d["c"] = 2;
  EXPECT_EQ(s.specs.size(), 1u);
  EXPECT_EQ(s.states.size(), 1u);
  EXPECT_EQ(s.next_runs.size(), 1u);
  EXPECT_TRUE(s.fn_names.empty() && s.last_runs.empty() && s.pending_retries.empty());
  EXPECT_FALSE(s.specs.contains("b"));
  // c has a record but not this part, so find treats it like an unknown id.
  EXPECT_EQ(s.specs.find("c"), s.specs.end());
  std::set<std::string> seen;
  for (const auto& [id, at] : s.next_runs) {
    seen.insert(id);
    EXPECT_EQ(at, T1);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"b"}));

  // Removing one part leaves the others of the same timer alone.
  s.next_runs["a"] = T2;
  EXPECT_EQ(s.next_runs.erase("a"), 1u);
  EXPECT_EQ(s.next_runs.erase("a"), 0u);
  EXPECT_TRUE(s.specs.contains("a") && s.states.contains("a"));
  // b's record is dropped, since the next run was its only part; a keeps its spec and state.
  s.next_runs.clear();
  EXPECT_TRUE(s.next_runs.empty());
  EXPECT_EQ(s.retries_7d.at("c"), 2u);
  EXPECT_EQ(s.states.at("a"), TimerState::Scheduled);
  // b has no record left, so at throws.
  EXPECT_THROW((void)s.states.at("b"), std::out_of_range);

  // try_emplace and insert_or_assign report whether the part was new.
  EXPECT_FALSE(s.retries_7d.try_emplace("c", 0u).second);
  EXPECT_TRUE(s.retries_7d.try_emplace("d", 0u).second);
  EXPECT_TRUE(s.fn_names.insert_or_assign("a", std::string("job")).second);
  EXPECT_FALSE(s.fn_names.insert_or_assign("a", std::string("job2")).second);
  EXPECT_EQ(s.fn_names.at("a"), "job2");
  // erase by position gives the next entry of the same map.
  auto it = s.retries_7d.begin();
  it = s.retries_7d.erase(it);
  it = s.retries_7d.erase(it);
  EXPECT_EQ(it, s.retries_7d.end());
  EXPECT_TRUE(s.retries_7d.empty());
}

TEST(EngineStateMaps, CopiesMovesAndAssignedMapsAreIndependent) {
  EngineState original;
  original.apply(created("t"));
  original.register_function("t", "job");
  original.next_runs["t"] = T1;

  EngineState copy = original;
  copy.next_runs["t"] = T2;
  copy.apply(dead("t"));
  EXPECT_EQ(original.next_runs.at("t"), T1);
  // The original stays Scheduled from registration; the dead event went only to the copy.
  EXPECT_EQ(state_of(original, "t"), TimerState::Scheduled);
  EXPECT_EQ(copy.next_runs.at("t"), T2);

  EngineState assigned;
  assigned.apply(created("other"));
  // Assignment replaces every record, so the record of other is gone.
  assigned = copy;
  EXPECT_FALSE(assigned.specs.contains("other"));
  EXPECT_EQ(state_of(assigned, "t"), TimerState::Dead);
  copy.states["t"] = TimerState::Paused;
  // A change to the source after assignment does not reach the assigned state.
  EXPECT_EQ(state_of(assigned, "t"), TimerState::Dead);

  EngineState moved = std::move(copy);
  EXPECT_EQ(state_of(moved, "t"), TimerState::Paused);
  EXPECT_EQ(moved.fn_names.at("t"), "job");

  // A map assigned from a plain map replaces that part of every timer and nothing else.
  TimerMap<UtcTime> runs{{"t", T3}, {"new", T1}};
  // Assigning clears the next run of every record, then sets one per entry, which creates a record
  // for new with only that part.
  moved.next_runs = runs;
  EXPECT_EQ(moved.next_runs.size(), 2u);
  EXPECT_EQ(moved.next_runs.at("t"), T3);
  EXPECT_FALSE(moved.states.contains("new"));
  EXPECT_EQ(static_cast<TimerMap<UtcTime>>(moved.next_runs), runs);
  EXPECT_EQ(moved.fn_names.at("t"), "job");
  // With every next run cleared, the record of new holds nothing and is erased.
  moved.next_runs = TimerMap<UtcTime>{};
  EXPECT_TRUE(moved.next_runs.empty());
  // Only t has both a spec and a state.
  EXPECT_EQ(moved.all_statuses().size(), 1u);
}

}  // namespace
}  // namespace vesk
