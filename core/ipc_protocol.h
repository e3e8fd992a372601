#pragma once
// The control protocol's messages: IpcRequest (read from one request line) and IpcResponse
// (written as one reply line). How a connection uses them is ipc_exchange.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine_error.h"
#include "json_buffered.h"
#include "json_value.h"

namespace vesk {

// The longest request line accepted, its "\n" included.
inline constexpr std::size_t MAX_IPC_LINE_BYTES = 1'048'576;

struct IpcRequest;

namespace ipc {
struct Auth {
  std::string token;
  std::unique_ptr<IpcRequest> inner;  // owned; never null after a successful read
};
struct Status {
  std::string name;
};
struct List {};
struct History {
  std::string name;
  std::optional<std::uint64_t> limit;
};
struct Shutdown {};
struct Compact {};
struct Doctor {};
struct RuntimeStatus {};
}  // namespace ipc

// One control request. The variants stand in the order of their "cmd" index, 0 (auth) to 7
// (runtime_status).
struct IpcRequest {
  std::variant<ipc::Auth, ipc::Status, ipc::List, ipc::History, ipc::Shutdown, ipc::Compact, ipc::Doctor,
               ipc::RuntimeStatus>
      v;

  // Reads one request from a whole line (its "\n" included; white space around the value is
  // fine, anything else after it is not). The error is the reader's, with its position.
  static std::expected<IpcRequest, json::Error> deserialize(std::string_view line);
  // Reads the request held by an already parsed value: the `inner` of an auth request, where, and
  // only where, "cmd" may also be given as the variant's index.
  static std::expected<IpcRequest, json::Error> deserialize_buffered(const json::Buffered& value);
};

// "cmd" values in variant order.
inline constexpr std::string_view IPC_COMMAND_NAMES[] = {"auth",     "status",  "list",   "history",
                                                         "shutdown", "compact", "doctor", "runtime_status"};

// One reply: {"status":"ok","data":...} or {"status":"error","message":"..."}.
struct IpcResponse {
  enum class Status : std::uint8_t { Ok, Error } status = Status::Ok;
  json::Value data;     // Ok: the command's result
  std::string message;  // Error: the error text
  // Ok: the result already written as compact JSON text, sent instead of `data` when not empty.
  // A long result (the rows of every timer) is written row by row into it, so that the reply
  // never exists as a tree of values, which takes several times the text's size.
  std::string data_text;

  static IpcResponse ok(json::Value data) { return {Status::Ok, std::move(data), {}, {}}; }
  static IpcResponse ok_text(std::string text) { return {Status::Ok, {}, {}, std::move(text)}; }
  static IpcResponse error(std::string message) { return {Status::Error, {}, std::move(message), {}}; }
};

// The reply in compact JSON, "status" first, without the "\n". LogSerialization when a text in it
// is not UTF-8 and so cannot be written as JSON.
Result<std::string> encode_response(const IpcResponse& response);

}  // namespace vesk
