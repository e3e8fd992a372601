#include "lifecycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "args.h"
#include "call_gate.h"
#include "channel.h"
#include "engine.h"
#include "global_state.h"
#include "internal_error.h"
#include "ipc_connection.h"
#include "ipc_server.h"
#include "os_env.h"
#include "os_fs.h"
#include "pyref.h"
#include "registration.h"
#include "status.h"
#include "timeout.h"
#include "to_thread.h"
#include "utf8.h"

namespace vesk::py {
namespace {

constexpr double DEFAULT_SHUTDOWN_TIMEOUT_SECS = 5.0;
constexpr const char* DEFAULT_DATA_DIR_NAME = ".vesk";
constexpr std::chrono::milliseconds SHUTDOWN_POLL{100};

constexpr Param START_PARAMS[] = {{"data_dir", false}};
constexpr Param SHUTDOWN_PARAMS[] = {{"timeout", false}};

// The ready channel carries exactly one report: nothing for "started", or the engine's error text.
using ReadyChannel = Channel<std::optional<std::string>>;

struct RuntimeThreadContext {
  std::shared_ptr<Engine> engine;
  ReadyChannel::Sender ready_tx;
  ShutdownChannel::Receiver shutdown_rx;
};

// ---- data directory

// "dir" joined with ".vesk" the way paths join: no separator doubled after a root.
std::string join_default_name(const std::string& dir) {
  if (dir.empty()) return DEFAULT_DATA_DIR_NAME;
  if (dir.back() == '/') return dir + DEFAULT_DATA_DIR_NAME;
  return dir + "/" + DEFAULT_DATA_DIR_NAME;
}

// The folder part of a script path, or nothing when it has none ("prog.py", "", "/"). Trailing
// separators do not count as a component, and "a//b" has the parent "a".
std::optional<std::string> script_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return std::nullopt;  // the root has no parent
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string(1, '/');
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

// sys.argv[0] when sys.argv is a non-empty sequence of str. A failed import of sys raises (empty
// result with the error set, *failed true); anything else unusable skips the rule.
std::optional<std::string> script_path(bool* failed) {
  *failed = false;
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) {
    *failed = true;
    return std::nullopt;
  }
  PyRef argv = PyRef::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv || !PySequence_Check(argv.get()) || PyUnicode_Check(argv.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef items = PyRef::steal(PySequence_List(argv.get()));
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> first;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    auto text = PyUnicode_Check(item) ? to_string(item) : std::nullopt;
    if (!text) {  // not a list of str: the whole rule is skipped
      PyErr_Clear();
      return std::nullopt;
    }
    if (i == 0) first = std::move(text);
  }
  return first;
}

// VESK_HOME as it stands; else the script's folder joined with ".vesk"; else HOME joined with
// ".vesk"; else ".vesk" in the current directory. An empty VESK_HOME counts as unset, as such
// variables do by convention (taken as a path it would make the working directory itself the data
// directory). Empty with an exception set when sys cannot be imported, and when VESK_HOME is not
// UTF-8: every other way of naming the directory (start's argument, Client, Worker) is a str, and
// the engine's error texts carry the path into Python text, so a directory whose name is not UTF-8
// is refused here rather than half supported.
std::optional<std::string> resolve_data_dir() {
  if (auto home = os::env_bytes("VESK_HOME"); home && !home->empty()) {
    if (check_utf8(*home).ok) return home;
    PyRef value = PyRef::steal(PyBytes_FromStringAndSize(home->data(), static_cast<Py_ssize_t>(home->size())));
    if (value) PyErr_Format(PyExc_RuntimeError, "VESK_HOME is not valid UTF-8: %R", value.get());
    return std::nullopt;
  }
  bool failed = false;
  auto script = script_path(&failed);
  if (failed) return std::nullopt;
  if (script) {
    if (auto folder = script_folder(*script)) return join_default_name(*folder);
  }
  if (auto home = os::env_text("HOME")) return join_default_name(*home);
  return std::string(DEFAULT_DATA_DIR_NAME);
}

// ---- the runtime thread

// Runs on its own OS thread for as long as the engine runs: it owns the run time on which the
// engine's main loop and run tasks live.
void runtime_thread_main(RuntimeThreadContext ctx) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    return;  // no report: `start` sees the channel close and says the thread failed to start
  }
  auto started = ctx.engine->start(*runtime);
  ctx.ready_tx.send(started ? std::nullopt : std::optional<std::string>(started.error().message()));
  ctx.ready_tx.close();
  if (started) {
    // Waits in slices of SHUTDOWN_POLL until shutdown sends its message or the handle that holds
    // the sending end is released without one (the module's state dropped with its threads).
    while (ctx.shutdown_rx.wait_until(std::chrono::steady_clock::now() + SHUTDOWN_POLL) ==
           ShutdownChannel::Receiver::Wait::Timeout) {
    }
  }
  // Ends the loop and waits for every run still on the pool.
  runtime.reset();
}

// Starts the runtime thread. The outcome flag turns true if the thread's body ends with an
// exception, which shutdown reports as a panic of the thread.
RuntimeThread spawn_runtime_thread(RuntimeThreadContext ctx) {
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([ctx = std::move(ctx), panicked]() mutable {
    try {
      runtime_thread_main(std::move(ctx));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      panicked->store(true);
    }
  });
  return RuntimeThread{std::move(thread), std::move(panicked)};
}

// ---- the control server

// Deletes "vesk.sock" and "vesk.port", stops the accept loop, ends the open connections and waits
// for their threads (IpcServer::stop), so that none of them holds the engine afterwards. Never
// waits on the files: a directory that refuses the delete only earns a warning.
void stop_control_server(std::optional<IpcServer>& ipc_thread) {
  if (ipc_thread) ipc_thread->stop();
  ipc_thread.reset();
}

void join_runtime_thread(std::optional<RuntimeThread>& t) {
  if (t && t->thread.joinable()) t->thread.join();
}

// Stops a handle whose engine has shut down: tells the runtime thread to end, joins it, stops the
// control server. Runs without the interpreter lock: neither thread needs it any more, and
// joining may take up to one poll of the accept loop. True when the runtime thread ended cleanly.
bool finish_shutdown(RuntimeHandle& handle) {
  handle.shutdown_tx.send(ShutdownMessage{});
  GilRelease released;
  join_runtime_thread(handle.runtime_thread);
  stop_control_server(handle.ipc_thread);
  return !(handle.runtime_thread && handle.runtime_thread->panicked->load());
}

// ---- the exit hook

// A program that ends without vesk.shutdown() must still exit promptly and cleanly. Python's
// atexit runs this before the interpreter finalizes: it stops the engine with the usual grace
// period; a function still running after that is left to finish on its own (if it asks for the
// interpreter lock once the interpreter finalizes, its thread is parked, see pyref.h), and the
// gate keeps every other engine thread out of the interpreter from here on.
PyObject* exit_hook(PyObject*, PyObject*) {
  return guard_entry([]() -> PyObject* {
    std::optional<RuntimeHandle> handle;
    std::vector<TimerRegistration> dropped;  // the queue, released once GLOBAL_STATE is let go
    if (auto state = GlobalStateLock::acquire()) {
      // Marked in the same hold of GLOBAL_STATE that takes the runtime out: a start is either
      // before it, and its engine is stopped here, or after it, and refused.
      (*state)->exit_hook_ran.store(true);
      handle = std::move((*state)->runtime);
      (*state)->runtime.reset();
      dropped = (*state)->pending.take();
    } else {
      PyErr_Clear();
    }
    // A function's finalizer may call the module: no module lock is held here.
    dropped.clear();
    if (handle) {
      const Duration grace{static_cast<std::uint64_t>(DEFAULT_SHUTDOWN_TIMEOUT_SECS), 0};
      auto stopped = without_gil([&] { return handle->engine->shutdown(grace); });
      if (stopped) {
        finish_shutdown(*handle);
      } else {
        // A function still runs: its run task holds the run time, so the runtime thread cannot
        // be joined. The control server can still be stopped; the runtime thread is detached
        // with the handle, and the directory lock goes with the process.
        GilRelease released;
        stop_control_server(handle->ipc_thread);
      }
    }
    without_gil([] { close_python_calls(); });
    handle.reset();
    Py_RETURN_NONE;
  });
}

PyMethodDef EXIT_HOOK_DEF = {"_vesk_exit_hook", exit_hook, METH_NOARGS, nullptr};

}  // namespace

bool register_exit_hook() {
  static bool registered = false;  // written under the interpreter lock by the module's import
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&EXIT_HOOK_DEF, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

namespace {

// RuntimeError for a start after the exit hook. Nothing is created: no engine, thread or file.
PyObject* refuse_start_after_exit_hook() {
  PyErr_SetString(PyExc_RuntimeError, "vesk cannot start: the interpreter is shutting down (its exit hook has run)");
  return nullptr;
}

// ---- arguments

bool parse_data_dir(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::optional<std::string>* data_dir) {
  PyObject* argv[1];
  if (!parse_fastcall({function, START_PARAMS}, args, nargs, kwnames, argv)) return false;
  if (argv[0] == nullptr || argv[0] == Py_None) return true;
  *data_dir = arg_to_string("data_dir", argv[0]);
  return data_dir->has_value();
}

std::optional<double> parse_timeout(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  PyObject* argv[1];
  if (!parse_fastcall({function, SHUTDOWN_PARAMS}, args, nargs, kwnames, argv)) return std::nullopt;
  if (argv[0] == nullptr) return DEFAULT_SHUTDOWN_TIMEOUT_SECS;
  return arg_to_double("timeout", argv[0]);
}

// ---- the shutdown wait

// Engine::shutdown with `timeout`, waited for in slices of SHUTDOWN_POLL with the interpreter lock
// released, so that Ctrl-C reaches a caller whose function runs long or hangs: between slices the
// lock is taken back and pending signals are handled. Asking the engine again each slice is
// harmless, it only repeats the request to stop. When a signal's handler raises, the wait ends
// as at its time-out (the engine is left stopping, and a later shutdown may finish it); what the
// handler raised is taken into `raised`, to be raised in place of the time-out's error.
Result<void> shutdown_engine_interruptibly(Engine& engine, Duration timeout, PyRef& raised) {
  const auto timed_out = [&] { return fail(EngineError::shutdown_timed_out(timeout.whole_millis())); };
  const auto deadline = timeout.deadline_from(std::chrono::steady_clock::now());
  for (bool first = true;; first = false) {
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(SHUTDOWN_POLL);
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      // The count is not read again once the deadline has passed; the first slice always reads
      // it, so that a time-out of 0 with nothing in flight succeeds.
      if (left <= left.zero() && !first) return timed_out();
      slice = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(left), slice.zero(), slice);
    }
    const Duration wait{0, static_cast<std::uint32_t>(slice.count())};
    auto stopped = without_gil([&] { return engine.shutdown(wait); });
    if (stopped || stopped.error().kind != ErrorKind::ShutdownTimedOut) return stopped;
    if (PyErr_CheckSignals() != 0) {
      raised = PyRef::steal(PyErr_GetRaisedException());
      return timed_out();
    }
  }
}

// The exception of a shutdown whose engine did not stop: what a signal's handler raised during
// the wait, else the engine's error.
PyObject* raise_failed_stop(EngineError error, PyRef& raised) {
  if (raised) {
    PyErr_SetRaisedException(raised.release());
    return nullptr;
  }
  return engine_error_to_pyerr(std::move(error));
}

}  // namespace

PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> data_dir;
  if (!parse_data_dir("start", args, nargs, kwnames, &data_dir)) return nullptr;
  // The default directory runs the caller's Python code (the import of sys goes through
  // builtins.__import__ and the import hooks, sys.argv may be any sequence, and either may set
  // off a collection and its finalizers), which may call this module: it is found before
  // GLOBAL_STATE is taken. A failure is kept and raised where it always was, after the checks that
  // come first.
  PyRef resolve_error;
  if (!data_dir) {
    data_dir = resolve_data_dir();
    if (!data_dir) resolve_error = PyRef::steal(PyErr_GetRaisedException());
  }
  // A relative directory (given, or the default beside a script started as "python sub/app.py")
  // is the one below the working directory of this call, fixed before any wait. Engine::open keeps
  // an absolute path as it is, and reports a working directory that cannot be read.
  if (data_dir) {
    if (auto absolute = os::absolute_path(*data_dir)) data_dir = std::move(*absolute);
  }

  auto state = GlobalStateLock::acquire();
  if (!state) return nullptr;
  if ((*state)->exit_hook_ran.load()) return refuse_start_after_exit_hook();
  if ((*state)->runtime) return engine_error_to_pyerr(EngineError::already_started());
  if (resolve_error) {
    PyErr_SetRaisedException(resolve_error.release());
    return nullptr;
  }

  auto opened = without_gil([&] { return Engine::open(*data_dir); });
  if (!opened) return engine_error_to_pyerr(std::move(opened.error()));
  std::shared_ptr<Engine> engine = std::move(*opened);

  // Registered from copies: the queue itself stays as it is until this start has succeeded, so
  // that a start that fails at any step (an append part-way through, the control server, the
  // runtime thread) leaves every name for the next one. The next start registers those that this
  // one wrote as the same definitions again, which writes nothing. GLOBAL_STATE is held throughout,
  // so no schedule() changes the queue meanwhile.
  // The queue holds the latest registration of each name, in the order the names were first
  // queued (PendingRegistrations says why that leaves what registering every call would).
  std::vector<TimerRegistration> pending = (*state)->pending.copy();
  // One flushed append per new or changed timer: thousands of queued names take seconds, which the
  // other threads need not wait for. The registrations are C++ values already; only their
  // callables' references move, which needs no interpreter lock.
  auto replayed = without_gil([&]() -> Result<void> {
    for (TimerRegistration& registration : pending) {
      if (auto registered = register_timer(*engine, std::move(registration)); !registered) return registered;
    }
    return {};
  });
  // On failure the rest of the copies and the engine are released on the way out, which closes
  // the engine and frees the directory lock.
  if (!replayed) return engine_error_to_pyerr(std::move(replayed.error()));
  pending.clear();

  // Writes and flushes the control server's files.
  auto ipc = without_gil([&] { return start_ipc_server(engine); });
  if (!ipc) return engine_error_to_pyerr(std::move(ipc.error()));
  std::optional<IpcServer> ipc_thread(std::move(*ipc));

  auto [ready_tx, ready_rx] = ReadyChannel::make();
  auto [shutdown_tx, shutdown_rx] = ShutdownChannel::make();
  std::optional<RuntimeThread> runtime_thread;
  try {
    runtime_thread = spawn_runtime_thread({engine, std::move(ready_tx), std::move(shutdown_rx)});
  } catch (const std::system_error&) {
    {
      GilRelease released;
      stop_control_server(ipc_thread);
    }
    raise_internal_error_from_current();
    return nullptr;
  }

  // The report comes once the engine's main loop runs (or failed to start); nothing here needs
  // the interpreter lock meanwhile, and registered functions may already want it.
  std::optional<std::optional<std::string>> report = without_gil([&] { return ready_rx.recv(); });
  if (report && !report->has_value()) {
    RuntimeHandle handle;
    handle.engine = std::move(engine);
    handle.shutdown_tx = std::move(shutdown_tx);
    handle.runtime_thread = std::move(runtime_thread);
    handle.ipc_thread = std::move(ipc_thread);
    (*state)->runtime = std::move(handle);
    // Released once GLOBAL_STATE is let go (deferred): the engine holds its own references now.
    pending = (*state)->pending.take();
    Py_RETURN_NONE;
  }
  // The engine did not start: leave no thread, file or lock behind.
  {
    GilRelease released;
    join_runtime_thread(runtime_thread);
    stop_control_server(ipc_thread);
  }
  shutdown_tx.close();
  engine.reset();
  if (report) {
    PyErr_SetString(PyExc_RuntimeError, (*report)->c_str());
  } else {
    PyErr_SetString(PyExc_RuntimeError, "vesk runtime thread failed to start");
  }
  return nullptr;
}

PyObject* astart(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> data_dir;
  if (!parse_data_dir("astart", args, nargs, kwnames, &data_dir)) return nullptr;
  // Refused at once: awaited after the exit hook, the coroutine would fail inside asyncio's
  // executor, which no longer takes work then, with a text that does not say why.
  if (exit_hook_ran()) return refuse_start_after_exit_hook();
  if (!data_dir) return to_thread("start", nullptr);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(data_dir->data(), static_cast<Py_ssize_t>(data_dir->size())));
  if (!text) return nullptr;
  return to_thread("start", text.get());
}

PyObject* shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto timeout = parse_timeout("shutdown", args, nargs, kwnames);
  if (!timeout) return nullptr;

  std::optional<RuntimeHandle> handle;
  {
    auto state = GlobalStateLock::acquire();
    if (!state) return nullptr;
    if (!(*state)->runtime) Py_RETURN_NONE;  // the time-out is not even looked at
    auto duration = timeout_to_duration(*timeout);
    if (!duration) return nullptr;  // still started
    handle = std::move((*state)->runtime);
    (*state)->runtime.reset();
    state->unlock();

    // Neither GLOBAL_STATE nor the interpreter lock is held while it waits, so functions still
    // running can finish and other threads can use the module.
    PyRef interrupted;
    auto stopped = shutdown_engine_interruptibly(*handle->engine, *duration, interrupted);
    if (!stopped) {
      auto again = GlobalStateLock::acquire();
      if (!again) return nullptr;  // the handle is released (its threads detached)
      if (!(*again)->runtime) {
        // The module counts as started again; a later shutdown tries anew.
        (*again)->runtime = std::move(handle);
        return raise_failed_stop(std::move(stopped.error()), interrupted);
      }
      // Another thread started an engine while this one was stopping; that engine is the
      // module's now and must not be lost. This one already refuses new work: its control
      // server is stopped, and its runtime thread, let go with the handle, ends once the run in
      // flight returns, which also frees its directory.
      again->unlock();
      {
        GilRelease released;
        stop_control_server(handle->ipc_thread);
      }
      return raise_failed_stop(std::move(stopped.error()), interrupted);
    }
  }
  const bool clean = finish_shutdown(*handle);
  handle.reset();
  if (!clean) {
    PyErr_SetString(PyExc_RuntimeError, "vesk runtime thread panicked");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ashutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto timeout = parse_timeout("ashutdown", args, nargs, kwnames);
  if (!timeout) return nullptr;
  PyRef value = PyRef::steal(PyFloat_FromDouble(*timeout));
  if (!value) return nullptr;
  return to_thread("shutdown", value.get());
}

}  // namespace vesk::py
