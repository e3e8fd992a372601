#include "ipc_connection.h"

#include <system_error>
#include <thread>

#include "data_files.h"
#include "ipc_exchange.h"
#include "records_json.h"
#include "storage.h"
#include "utf8.h"

namespace vesk {
namespace {

// Engine texts can carry paths, which need not be UTF-8; a reply is JSON text, so the offending
// bytes are shown as U+FFFD rather than losing the whole message.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Utf8Check c = check_utf8(s);
    if (c.ok) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, c.valid_up_to));
    out.append("\xEF\xBF\xBD");
    s.remove_prefix(c.valid_up_to + 1);
  }
  return out;
}

IpcResponse error_reply(const EngineError& e) { return IpcResponse::error(utf8_lossy(e.message())); }

EngineError invalid_path() {
  return EngineError::log_serialization("path contains invalid UTF-8 characters");
}

// Fills `data` with the diagnostic object; false when a path cannot be written as JSON text.
bool diagnostic(const Engine& engine, json::Value& data) {
  const std::string socket_path = socket_file_path(engine.data_dir());
  for (const std::string* p : {&engine.data_dir(), &engine.lock_path(), &socket_path}) {
    if (!check_utf8(*p).ok) return false;
  }
  data.set("data_dir", engine.data_dir());
  data.set("lock_path", engine.lock_path());
  data.set("socket_path", socket_path);
  data.set("timers", static_cast<std::uint64_t>(engine.list().size()));
  return true;
}

}  // namespace

std::string socket_file_path(const std::string& data_dir) { return data_file_path(data_dir, "vesk.sock"); }

Result<IpcResponse> run_ipc_command(const std::shared_ptr<Engine>& engine, const IpcRequest& inner) {
  // The reply is built in place: its data is filled where it lies rather than moved in.
  Result<IpcResponse> reply = IpcResponse::ok(json::Value());
  json::Value& data = reply->data;
  if (const auto* status = std::get_if<ipc::Status>(&inner.v)) {
    if (auto row = engine->status(status->name)) data = serialize(*row);
  } else if (std::holds_alternative<ipc::List>(inner.v)) {
    // Each row becomes a value and then text at once: the bytes of an array of the rows' values.
    std::string text = "[";
    for (const TimerStatus& s : engine->list()) {
      if (text.size() > 1) text += ',';
      text += serialize(s).dump();
    }
    text += ']';
    return IpcResponse::ok_text(std::move(text));
  } else if (const auto* history = std::get_if<ipc::History>(&inner.v)) {
    auto entries = read_history(engine->data_dir(), history->name, history->limit);
    if (!entries) return error_reply(entries.error());
    data = json::Value(std::move(*entries));
  } else if (std::holds_alternative<ipc::Shutdown>(inner.v)) {
    // Started before the reply is built, and never waited for: the reply says only that the stop
    // was asked for.
    try {
      std::thread(ipc_shutdown_thread, engine).detach();
    } catch (const std::system_error& e) {
      return fail(EngineError::log_io(std::string("failed to start the shutdown thread: ") + e.what()));
    }
    data.set("shutdown", "requested");
  } else if (std::holds_alternative<ipc::Compact>(inner.v)) {
    if (auto r = engine->compact(); !r) return error_reply(r.error());
    data.set("compacted", true);
  } else if (std::holds_alternative<ipc::Doctor>(inner.v) || std::holds_alternative<ipc::RuntimeStatus>(inner.v)) {
    if (!diagnostic(*engine, data)) return error_reply(invalid_path());
  } else {
    // An auth request never comes here: the exchange refuses it as nested before dispatching.
    return error_reply(EngineError::ipc_unavailable("nested auth request is invalid"));
  }
  return reply;
}

void ipc_shutdown_thread(std::shared_ptr<Engine> engine) {
  // Whatever the outcome (a time-out included), nobody is waiting for it: the reply has gone.
  (void)engine->shutdown(Duration{IPC_SHUTDOWN_TIMEOUT_SECS, 0});
  engine.reset();
}

Result<void> handle_connection(std::shared_ptr<Engine> engine, os::Socket stream, const std::string& token) {
  auto result = serve_exchange(std::move(stream), token,
                               [&engine](const IpcRequest& inner) { return run_ipc_command(engine, inner); });
  engine.reset();
  return result;
}

}  // namespace vesk
