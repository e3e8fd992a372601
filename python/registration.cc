#include "registration.h"

#include <limits>
#include <utility>

#include "args.h"
#include "async_refusal.h"
#include "at_time.h"
#include "engine.h"
#include "global_state.h"
#include "handler.h"
#include "schedule.h"
#include "status.h"

namespace vesk::py {
namespace {

constexpr Param SCHEDULE_PARAMS[] = {{"name", true}};

// The function's name for status rows: __name__ when it is a str, else repr(), else
// "<callable>". The exceptions raised on the way are discarded, save those that
// discard_inspection_error keeps: such an exception is left set and nothing is returned.
std::optional<std::string> derive_fn_name(PyObject* fn) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    if (auto text = to_string(name.get())) return text;
  }
  if (PyErr_Occurred() && !discard_inspection_error()) return std::nullopt;
  PyRef repr = PyRef::steal(PyObject_Repr(fn));
  if (repr) {
    if (auto text = to_string(repr.get())) return text;
  }
  if (PyErr_Occurred() && !discard_inspection_error()) return std::nullopt;
  return "<callable>";
}

// kwargs[key] as a borrowed reference, or null when absent.
PyObject* lookup(PyObject* kwargs, const char* key) {
  return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, key);
}

// A present keyword that must be a str; TypeError naming the given type otherwise.
std::optional<std::string> keyword_text(const char* key, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, got %s", key, Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return to_string(value);
}

std::optional<std::uint64_t> duration_seconds(const std::string& text) {
  auto seconds = parse_duration(text);
  if (!seconds) {
    engine_error_to_pyerr(std::move(seconds.error()));
    return std::nullopt;
  }
  return *seconds;
}

}  // namespace

std::optional<TimerRegistration> PendingRegistrations::queue(TimerRegistration registration) {
  const auto [slot, added] = slots_.try_emplace(registration.name, entries_.size());
  if (added) {
    try {
      entries_.push_back(std::move(registration));
    } catch (...) {
      slots_.erase(slot);
      throw;
    }
    return std::nullopt;
  }
  TimerRegistration& queued = entries_[slot->second];
  if (queued.schedule == registration.schedule && queued.retry == registration.retry &&
      queued.timezone == registration.timezone) {
    registration.called_at = queued.called_at;
  }
  return std::exchange(queued, std::move(registration));
}

std::vector<TimerRegistration> PendingRegistrations::copy() const {
  std::vector<TimerRegistration> copies;
  copies.reserve(entries_.size());
  for (const TimerRegistration& r : entries_) {
    copies.push_back(
        TimerRegistration{r.retry, r.name, r.fn_name, r.timezone, r.schedule, PyRef::borrow(r.callable.get()), r.called_at});
  }
  return copies;
}

std::vector<TimerRegistration> PendingRegistrations::take() {
  std::vector<TimerRegistration> taken = std::move(entries_);
  entries_.clear();
  slots_.clear();
  return taken;
}

Result<void> register_timer(Engine& engine, TimerRegistration registration) {
  auto handler = std::make_shared<PyCallableHandler>(registration.fn_name, std::move(registration.callable));
  return engine.register_timer(registration.name, std::move(registration.schedule), registration.retry,
                               std::move(registration.timezone), std::move(handler), registration.called_at);
}

PyObject* schedule(PyObject*, PyObject* args, PyObject* kwargs) {
  // Read first: what follows may run Python code of any length (the function's inspection, an
  // `at`'s utcoffset), and the engine may take the registration much later still.
  const UtcTime called_at = UtcTime::now();
  PyObject* argv[1];
  PyRef extra;
  if (!parse_tuple_and_dict({"schedule", SCHEDULE_PARAMS, /*var_keywords=*/true}, args, kwargs, argv, &extra)) {
    return nullptr;
  }
  auto name = arg_to_string("name", argv[0]);
  if (!name) return nullptr;
  PyObject* kw = extra.get();  // every keyword but `name`
  if (kw == nullptr || PyDict_GET_SIZE(kw) == 0) {
    PyErr_SetString(PyExc_ValueError, "schedule() requires keyword args");
    return nullptr;
  }

  PyObject* fn = lookup(kw, "fn");
  if (fn == nullptr) {
    PyErr_SetString(PyExc_ValueError, "schedule() requires fn=<callable>");
    return nullptr;
  }
  if (!PyCallable_Check(fn)) {
    PyErr_SetString(PyExc_ValueError, "fn must be callable");
    return nullptr;
  }
  if (!refuse_async_function(fn, "fn")) return nullptr;
  std::optional<std::string> fn_name = derive_fn_name(fn);
  // A signal that came while the name was read (a repr that ran no Python code, say) has its
  // handler run now, so that its exception reaches the caller with nothing queued or registered.
  if (!fn_name || PyErr_CheckSignals() != 0) return nullptr;

  std::string timezone = DEFAULT_TIMEZONE;
  if (PyObject* tz = lookup(kw, "timezone")) {
    auto text = keyword_text("timezone", tz);
    if (!text) return nullptr;
    timezone = std::move(*text);
  }

  std::uint32_t max_attempts = DEFAULT_MAX_ATTEMPTS;
  if (PyObject* value = lookup(kw, "max_attempts")) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return nullptr;
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return nullptr;
    }
    max_attempts = static_cast<std::uint32_t>(n);
  }

  std::optional<std::string> cron, every, after;
  PyObject* at = nullptr;
  int present = 0;
  struct TextKind {
    const char* key;
    std::optional<std::string>* slot;
  };
  for (TextKind k : {TextKind{"cron", &cron}, TextKind{"every", &every}, TextKind{"after", &after}}) {
    if (PyObject* value = lookup(kw, k.key)) {
      *k.slot = keyword_text(k.key, value);
      if (!*k.slot) return nullptr;
      ++present;
    }
  }
  if ((at = lookup(kw, "at")) != nullptr) ++present;  // presence alone counts, None included
  if (present != 1) {
    PyErr_SetString(PyExc_ValueError, "schedule() requires exactly one of cron, every, after, at");
    return nullptr;
  }

  Schedule sched;
  if (cron) {
    sched.v = Cron{std::move(*cron)};
  } else if (every) {
    auto seconds = duration_seconds(*every);
    if (!seconds) return nullptr;
    sched.v = Every{*seconds};
  } else if (after) {
    auto seconds = duration_seconds(*after);
    if (!seconds) return nullptr;
    // Counted from this call, not from start.
    sched.v = After{*seconds, called_at};
  } else {
    auto instant = at_to_instant(at);
    if (!instant) return nullptr;
    sched.v = At{*instant};
  }

  TimerRegistration registration{
      RetryPolicy{max_attempts, BackoffStrategy{Exponential{DEFAULT_BACKOFF_BASE_SECONDS, DEFAULT_BACKOFF_MAX_SECONDS}}},
      std::move(*name),
      std::move(*fn_name),
      std::move(timezone),
      std::move(sched),
      PyRef::borrow(fn),
      called_at,
  };

  // The queued registration this one replaces. Declared before the lock so that it goes after it:
  // its function is released with the interpreter lock held and no module lock.
  std::optional<TimerRegistration> replaced;
  auto state = GlobalStateLock::acquire();
  if (!state) return nullptr;
  if (!(*state)->runtime) {
    replaced = (*state)->pending.queue(std::move(registration));
    Py_RETURN_NONE;
  }
  // Registered while GLOBAL_STATE is held, so a concurrent shutdown cannot take the engine away;
  // the engine mutex and the flushed append are waited for without the interpreter lock.
  Engine& engine = *(*state)->runtime->engine;
  auto registered = without_gil([&] { return register_timer(engine, std::move(registration)); });
  if (!registered) return engine_error_to_pyerr(std::move(registered.error()));
  Py_RETURN_NONE;
}

}  // namespace vesk::py
