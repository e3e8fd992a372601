#pragma once
// The thin TCP layer of the control server: resolve and bind a listener, accept without
// blocking, exchange bytes with deadlines, close. Every descriptor is created close-on-exec so
// that a child process started by a registered function never inherits the listener or a client.
// Failures come back as LogIo carrying the operating system's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine_error.h"
#include "os_fs.h"

namespace vesk::os {

// An owned socket descriptor, closed when the object is destroyed or reset. Move-only. A socket
// is owned as any descriptor is; the functions below, with their deadlines, are the ones for it.
using Socket = File;

// Resolves `host` with the system resolver (an address literal resolves to itself) and binds a
// TCP listener on `port` (0: the system chooses) to the first resolved address that can be bound
// and put in the listening state with `backlog`. The listener is left in blocking mode.
// Errors: the resolver's text; "no addresses resolved for {host}"; otherwise the last bind or
// listen failure.
Result<Socket> bind_tcp_listener(const std::string& host, std::uint16_t port, int backlog);

// The listener's local address: "127.0.0.1:4242", or "[::1]:4242" for IPv6, with "%{zone}"
// inside the brackets when the address carries a non-zero zone index.
Result<std::string> local_address_text(const Socket& s);

Result<void> set_nonblocking(const Socket& s, bool nonblocking);

// One non-blocking accept attempt on a listener in non-blocking mode. The accepted socket is
// blocking and close-on-exec.
struct AcceptResult {
  enum Kind {
    Accepted,    // `conn` holds the connection
    WouldBlock,  // nothing is waiting
    Transient,   // out of descriptors, buffers or memory, an aborted handshake or a signal:
                 // worth retrying after a short pause
    Failed,      // anything else: the listener is unusable
  } kind;
  Socket conn;
  int error = 0;  // errno for Transient and Failed
};
AcceptResult accept_connection(const Socket& listener);

// Waits up to `timeout` for the listener to have a connection waiting (or for an error on it).
// Returns early on a signal; the caller simply tries accept again.
void wait_acceptable(const Socket& listener, std::chrono::milliseconds timeout);

// A second descriptor (close-on-exec) for the same connection. Ending the connection through it
// (end_connection) reaches whoever serves the original, while closing it leaves that one open.
Result<Socket> duplicate_socket(const Socket& s);

// Shuts the connection down in both directions, without closing the descriptor: a read waiting
// on it, through any descriptor, sees the end of the stream, and a write fails. The peer sees the
// connection end. A connection already ended or reset is no error worth reporting, so nothing
// is returned.
void end_connection(const Socket& s);

using Deadline = std::chrono::steady_clock::time_point;

// Reads at most `n` bytes, waiting until `deadline`. Returns the count, 0 when the peer has ended
// its stream. A deadline that passes is LogIo "timed out reading from connection".
Result<std::size_t> read_some(const Socket& s, char* buf, std::size_t n, Deadline deadline);

// Writes all of `data`; each wait for buffer space may last up to `per_write_timeout`. A peer that
// has gone makes this fail (never raises SIGPIPE).
Result<void> write_all(const Socket& s, std::string_view data, std::chrono::milliseconds per_write_timeout);

}  // namespace vesk::os
