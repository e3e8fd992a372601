#pragma once
// The control server's lifecycle: its token file, the address rules, "vesk.port", the accept
// thread and one thread per connection. What is said on a connection is ipc_protocol.h's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "engine.h"
#include "engine_error.h"
#include "os_fork.h"
#include "os_net.h"

namespace vesk {

inline constexpr const char* DEFAULT_IPC_HOST = "127.0.0.1";
inline constexpr std::size_t IPC_TOKEN_BYTES = 32;
inline constexpr int IPC_ACCEPT_POLL_MS = 50;
inline constexpr int IPC_LISTEN_BACKLOG = 128;
// Connections served at once; one beyond is closed unanswered, so that a flood of clients cannot
// exhaust threads or descriptors of the host process.
inline constexpr int IPC_MAX_CONNECTIONS = 64;

// `data_dir` joined with "vesk.port".
std::string port_file_path(const std::string& data_dir);

// Lower-case hexadecimal, two digits per byte.
std::string encode_hex(std::span<const std::byte> bytes);

// "vesk.token" read whole, without leading and trailing white space. LogIo when it cannot be
// opened or read or is not UTF-8.
Result<std::string> read_token_file(const std::string& data_dir);

// The existing token (its file made owner-only first if group or others may read it), or a new
// one of 64 hex digits written to a new owner-only "vesk.token".
Result<std::string> load_or_create_token(const std::string& data_dir);

// The host and port to bind, from VESK_IPC_HOST, VESK_UNSAFE_ALLOW_REMOTE_IPC and VESK_IPC_PORT.
struct IpcBindTarget {
  std::string host;
  std::uint16_t port = 0;
};
Result<IpcBindTarget> ipc_bind_target_from_env();

// A decimal port of at most 65535 with one optional leading "+"; anything else gives 0.
std::uint16_t parse_ipc_port(std::string_view text);

// Serves one accepted connection. Each connection thread holds its own copy, so whatever the
// handler captures (the engine reference) lives until the last connection has been served.
using IpcConnectionHandler = std::function<void(os::Socket stream, const std::string& token)>;

// The connections a server is serving, and its stop signal. Shared by the server's owner, its
// accept thread and its connection threads, which are detached and may outlive the accept loop.
class IpcConnections {
 public:
  // One admitted connection's place; given back by release() or when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    // Lets go of the server's own handle on the connection once its exchange is over, so that
    // the client sees the end of the stream without waiting for release().
    void end_stream();
    // Gives the place back. The connection thread calls it once everything its handler holds has
    // been let go: a stop that waits for the connections counts on that.
    void release();

   private:
    friend class IpcConnections;
    Slot(std::shared_ptr<IpcConnections> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<IpcConnections> owner_;
    std::uint64_t id_ = 0;
  };

  // Admits a connection just accepted. Nothing when the server is stopping, when
  // IPC_MAX_CONNECTIONS are being served already, or when the connection cannot be kept in hand
  // (no descriptor left); the caller then closes it unanswered.
  static std::optional<Slot> admit(const std::shared_ptr<IpcConnections>& self, const os::Socket& conn);

  // From now on nothing is admitted, and every connection being served is ended at once: its
  // reads see the end of the stream and its writes fail, so its thread finishes promptly.
  void stop();

  // Whether stop() has been called; the accept loop looks at it on every round.
  bool stopping() const { return stopping_.load(); }

  // Waits until every admitted connection has been given back.
  void wait_until_idle();

 private:
  mutable std::mutex mutex_;  // guards everything below but `stopping_`
  std::condition_variable idle_;
  std::atomic<bool> stopping_{false};  // written under `mutex_`, so no admit slips past a stop
  // A second descriptor of each connection being served, to end it from outside its thread. The
  // thread's own descriptor cannot serve: it is closed inside the exchange, and its number may
  // belong to another file by the time a stop comes.
  std::map<std::uint64_t, os::Socket> open_;
  int active_ = 0;  // admitted and not yet given back
  std::uint64_t next_id_ = 0;
};

// What the accept thread owns; released when the loop ends.
struct IpcAcceptor {
  std::string token;
  std::string port_file;
  os::ParentOnlyFile listener;  // bound, listening, non-blocking; a forked child closes its copy
  IpcConnectionHandler serve;
  std::shared_ptr<IpcConnections> connections = std::make_shared<IpcConnections>();
};

// The body of the accept thread: accepts until the server is stopped, "vesk.port" is gone or the
// listener fails.
void accept_loop(IpcAcceptor acceptor);

// A running control server as its owner holds it. Move-only. One that is destroyed without having
// been stopped or joined is detached: its accept loop then ends only when "vesk.port" is deleted.
class IpcServer {
 public:
  IpcServer() = default;
  IpcServer(std::thread accept_thread, std::string data_dir, std::shared_ptr<IpcConnections> connections);
  IpcServer(IpcServer&&) noexcept = default;
  IpcServer& operator=(IpcServer&& other) noexcept;
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;
  ~IpcServer();

  // Stops the server for good: deletes "vesk.sock" and then "vesk.port" (a "vesk.port" that
  // cannot be deleted is reported on standard error and delays nothing), tells the accept loop to
  // end, which it sees within one poll interval, ends every open connection, joins the accept
  // thread and waits until every connection thread has let go of its handler (and so of the
  // engine). A server once stopped has nothing left to do when stopped again.
  void stop();

  bool joinable() const { return accept_thread_.joinable(); }
  // Joins the accept thread, which ends once "vesk.port" is gone or the listener fails.
  void join();
  void detach();

 private:
  std::thread accept_thread_;
  std::string data_dir_;
  std::shared_ptr<IpcConnections> connections_;
};

// The start of the server with the handler that each connection runs: creates the data directory,
// gets the token, binds by the environment's rules, writes "vesk.port" and starts the accept
// thread. A failed start leaves no "vesk.port" of its own behind.
Result<IpcServer> start_ipc_listener(const std::string& data_dir, IpcConnectionHandler serve);

// Starts the control server of an open engine on its data directory; each connection runs
// handle_connection with its own reference to the engine. The caller stops it with stop(), after
// which no connection thread holds the engine. The threads of shutdown commands are detached and
// may outlive it, each holding the engine until its shutdown returns.
Result<IpcServer> start_ipc_server(std::shared_ptr<Engine> engine);

}  // namespace vesk
