#include "ipc_server.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "data_files.h"
#include "decimal_u16.h"
#include "ipc_connection.h"
#include "os_env.h"
#include "os_fs.h"
#include "os_owner_file.h"
#include "os_random.h"
#include "utf8.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds ACCEPT_POLL{IPC_ACCEPT_POLL_MS};

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The server goes on while the port file's metadata can be read; anything else, "not found"
// above all, ends it. A server that cannot see its own port file could never be told to stop.
bool port_file_present(const std::string& port_file) {
  auto len = os::file_length(port_file);
  return len && len->has_value();
}

// A "vesk.port" that cannot be deleted is told on standard error, never retried or waited on:
// left behind, it points control tools at a closed port, and only the user can clear the way.
void remove_reporting(const std::string& path) {
  if (auto r = os::remove_file(path); !r) {
    // The error names the file and the reason: "cannot remove {path}: {reason}".
    const std::string line = "[vesk] WARNING: " + r.error().detail + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

std::string port_file_path(const std::string& data_dir) { return data_file_path(data_dir, "vesk.port"); }

std::string encode_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

Result<std::string> read_token_file(const std::string& data_dir) {
  auto text = os::read_file(data_file_path(data_dir, "vesk.token"));
  if (!text) return fail(text.error());
  if (!check_utf8(*text).ok) return fail(EngineError::log_io("stream did not contain valid UTF-8"));
  return std::string(trim_unicode_whitespace(*text));
}

Result<std::string> load_or_create_token(const std::string& data_dir) {
  const std::string path = data_file_path(data_dir, "vesk.token");
  auto existing = os::file_length(path);
  if (!existing) return fail(existing.error());
  if (existing->has_value()) {
    // A token that others can read authenticates them too; narrow the file before trusting it.
    if (auto r = os::make_owner_only(path); !r) return fail(r.error());
    return read_token_file(data_dir);
  }
  std::array<std::byte, IPC_TOKEN_BYTES> raw{};
  if (auto r = os_random_bytes(raw); !r) {
    return fail(EngineError::ipc_unavailable("failed to generate token: " + r.error().detail));
  }
  std::string token = encode_hex(raw);
  if (auto r = os::create_owner_only_file_once(data_dir, "vesk.token", token + "\n"); !r) return fail(r.error());
  return token;
}

std::uint16_t parse_ipc_port(std::string_view text) { return parse_decimal_u16(text, true).value_or(0); }

Result<IpcBindTarget> ipc_bind_target_from_env() {
  IpcBindTarget t;
  t.host = os::env_text("VESK_IPC_HOST").value_or(DEFAULT_IPC_HOST);
  if (!is_loopback_name(t.host) && os::env_text("VESK_UNSAFE_ALLOW_REMOTE_IPC") != "1") {
    return fail(EngineError::ipc_unavailable("refusing to bind IPC to non-loopback host " + t.host +
                                             "; set VESK_UNSAFE_ALLOW_REMOTE_IPC=1 only if you understand the risk"));
  }
  if (auto port = os::env_text("VESK_IPC_PORT")) t.port = parse_ipc_port(*port);
  return t;
}

void IpcConnections::Slot::end_stream() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->open_.erase(id_);
}

void IpcConnections::Slot::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->open_.erase(id_);
    if (--owner_->active_ == 0) owner_->idle_.notify_all();
  }
  owner_.reset();
}

std::optional<IpcConnections::Slot> IpcConnections::admit(const std::shared_ptr<IpcConnections>& self,
                                                          const os::Socket& conn) {
  std::lock_guard lock(self->mutex_);
  if (self->stopping_.load() || self->active_ >= IPC_MAX_CONNECTIONS) return std::nullopt;
  auto handle = os::duplicate_socket(conn);
  if (!handle) return std::nullopt;
  const std::uint64_t id = self->next_id_++;
  self->open_.emplace(id, std::move(*handle));
  ++self->active_;
  return Slot(self, id);
}

void IpcConnections::stop() {
  std::lock_guard lock(mutex_);
  stopping_.store(true);
  for (const auto& [id, handle] : open_) os::end_connection(handle);
}

void IpcConnections::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void accept_loop(IpcAcceptor acceptor) {
  IpcConnections& connections = *acceptor.connections;
  // The port file is looked at no later than every poll interval, also while connections keep
  // arriving, so that deleting it stops the server promptly whatever the load. The owner's stop
  // signal is looked at on every round: it must work even when the file cannot be deleted.
  auto last_check = Clock::now();
  for (;;) {
    if (connections.stopping()) break;
    if (Clock::now() - last_check >= ACCEPT_POLL) {
      if (!port_file_present(acceptor.port_file)) break;
      last_check = Clock::now();
    }
    os::AcceptResult r = os::accept_connection(acceptor.listener.file());
    if (r.kind == os::AcceptResult::Accepted) {
      // Beyond the cap, or once stopping, the connection is closed at once, unanswered: the
      // client sees the end of the stream and may try again.
      auto admitted = IpcConnections::admit(acceptor.connections, r.conn);
      if (!admitted) continue;
      try {
        std::thread([serve = acceptor.serve, token = acceptor.token, slot = std::move(*admitted),
                     conn = std::move(r.conn)]() mutable {
          serve(std::move(conn), token);
          slot.end_stream();
          // The handler's copy holds the engine: it goes before the slot is given back, so that
          // a stop that has waited for the connections leaves no thread holding the engine.
          serve = nullptr;
          slot.release();
        }).detach();
      } catch (const std::system_error&) {
        // No thread for the connection: it is closed and its slot given back with the lambda,
        // and the server ends as it would on a failed accept.
        break;
      }
      continue;
    }
    if (r.kind == os::AcceptResult::Failed) break;
    if (!port_file_present(acceptor.port_file)) break;
    last_check = Clock::now();
    if (r.kind == os::AcceptResult::WouldBlock) {
      os::wait_acceptable(acceptor.listener.file(), ACCEPT_POLL);
    } else {
      // Out of descriptors or memory, or an aborted handshake: pause instead of spinning on a
      // listener that stays readable, then try again.
      std::this_thread::sleep_for(ACCEPT_POLL);
    }
  }
}

IpcServer::IpcServer(std::thread accept_thread, std::string data_dir, std::shared_ptr<IpcConnections> connections)
    : accept_thread_(std::move(accept_thread)), data_dir_(std::move(data_dir)), connections_(std::move(connections)) {}

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
  if (this != &other) {
    detach();
    accept_thread_ = std::move(other.accept_thread_);
    data_dir_ = std::move(other.data_dir_);
    connections_ = std::move(other.connections_);
  }
  return *this;
}

IpcServer::~IpcServer() { detach(); }

void IpcServer::stop() {
  if (!connections_) return;
  // "vesk.sock" is never created, so only an odd failure could keep it (a read-only directory
  // refuses even the delete of a missing file): nothing to tell anyone.
  (void)os::remove_file(socket_file_path(data_dir_));
  remove_reporting(port_file_path(data_dir_));
  connections_->stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  connections_->wait_until_idle();
  connections_.reset();
}

void IpcServer::join() {
  if (accept_thread_.joinable()) accept_thread_.join();
}

void IpcServer::detach() {
  if (accept_thread_.joinable()) accept_thread_.detach();
}

Result<IpcServer> start_ipc_listener(const std::string& data_dir, IpcConnectionHandler serve) {
  if (auto r = os::create_dir_all(data_dir); !r) return fail(r.error());
  auto token = load_or_create_token(data_dir);
  if (!token) return fail(token.error());
  auto target = ipc_bind_target_from_env();
  if (!target) return fail(target.error());
  auto listener = os::bind_tcp_listener(target->host, target->port, IPC_LISTEN_BACKLOG);
  if (!listener) return fail(listener.error());
  auto address = os::local_address_text(*listener);
  if (!address) return fail(address.error());
  if (auto r = os::set_nonblocking(*listener, true); !r) return fail(r.error());
  const std::string port_file = port_file_path(data_dir);
  // Whole or not at all: a control tool never reads a half-written address, and a start that
  // fails here (a full disk) leaves no empty file behind.
  if (auto r = os::write_file_replacing(port_file, *address + "\n"); !r) return fail(r.error());
  IpcAcceptor acceptor{std::move(*token), port_file, os::ParentOnlyFile(std::move(*listener)), std::move(serve)};
  auto connections = acceptor.connections;
  try {
    return IpcServer(std::thread(accept_loop, std::move(acceptor)), data_dir, std::move(connections));
  } catch (const std::system_error& e) {
    // The listener has gone with the acceptor: an address left in "vesk.port" would lead
    // control tools to a closed port.
    remove_reporting(port_file);
    return fail(EngineError::log_io(std::string("failed to start the IPC accept thread: ") + e.what()));
  }
}

Result<IpcServer> start_ipc_server(std::shared_ptr<Engine> engine) {
  const std::string data_dir = engine->data_dir();
  return start_ipc_listener(data_dir, [engine = std::move(engine)](os::Socket stream, const std::string& token) {
    // The outcome is nobody's business: the client saw the reply or the closed connection.
    (void)handle_connection(engine, std::move(stream), token);
  });
}

}  // namespace vesk
