/*
 * Reads one JSON request line into an IpcRequest and writes an IpcResponse as reply text.
 * deserialize parses the line into a flat node buffer and hands its root to request_at, which
 * dispatches on the object or the array form. Both forms find the "cmd" value first and resolve it
 * through command_of. They then map the variant's fields to node indices through fields_of, and
 * build checks the required fields and constructs the variant. Auth recurses through request_at
 * for `inner`, with numeric "cmd" indexes allowed from there down. encode_response writes the
 * reply envelope and refuses it when any part is not UTF-8.
 */
#include "ipc_protocol.h"

#include "json_reader.h"
#include "json_writer.h"
#include "utf8.h"

namespace vesk {
namespace {

using json::Buffered;
using Decoded = std::expected<IpcRequest, json::Error>;
using Index = std::uint32_t;

// Eight names in the header, so the accepted indexes are 0 to 7, the range named in the index
// error below.
constexpr std::size_t COMMAND_COUNT = std::size(IPC_COMMAND_NAMES);

// The variant named by a "cmd" value: its text, or, inside `inner` only, its index.
std::expected<std::size_t, json::Error> command_of(const Buffered& b, Index i, bool index_allowed) {
  const auto& n = b.node(i);
  if (n.kind == json::Kind::String) {
    const std::string_view s = b.str(n);
    for (std::size_t k = 0; k < COMMAND_COUNT; ++k) {
      // Matching is exact and case-sensitive: "LIST" or "List" finds nothing and ends in
      // unknown_variant.
      if (s == IPC_COMMAND_NAMES[k]) return k;
    }
    return std::unexpected(json::unknown_variant(s, IPC_COMMAND_NAMES));
  }
  // Only a non-negative integer (kind U64) counts as an index. A negative number, a string such as
  // "2", or any number at the top level where indexes are off falls through to the type error.
  if (index_allowed && n.kind == json::Kind::U64) {
    // For example 7 gives runtime_status, while 8 fails with invalid_value.
    if (n.num.u < COMMAND_COUNT) return static_cast<std::size_t>(n.num.u);
    return std::unexpected(json::invalid_value(b.unexpected(i), "variant index 0 <= i < 8"));
  }
  return std::unexpected(json::invalid_type(b.unexpected(i), "variant identifier"));
}

std::expected<std::string, json::Error> text_field(const Buffered& b, Index i) {
  const auto& n = b.node(i);
  if (n.kind != json::Kind::String) return std::unexpected(json::invalid_type(b.unexpected(i), "a string"));
  return std::string(b.str(n));
}

std::expected<std::optional<std::uint64_t>, json::Error> limit_field(const Buffered& b, Index i) {
  const auto& n = b.node(i);
  // Null stands for no limit, so the array form, where every slot must be filled, can still say
  // none.
  if (n.kind == json::Kind::Null) return std::optional<std::uint64_t>{};
  if (n.kind == json::Kind::U64) return std::optional<std::uint64_t>{n.num.u};
  // A negative integer is a wrong value; anything else, such as a float or a string, is a wrong
  // type.
  if (n.kind == json::Kind::I64) return std::unexpected(json::invalid_value(b.unexpected(i), "u64"));
  return std::unexpected(json::invalid_type(b.unexpected(i), "u64"));
}

// Declared ahead because build recurses into it for the `inner` of auth.
Decoded request_at(const Buffered& b, Index i, bool index_allowed);

// The fields of each variant, in declaration order.
struct FieldSlots {
  // Two is the most fields any variant has (auth and history); the `at` arrays below are sized by
  // it.
  static constexpr std::size_t MAX = 2;
  std::string_view names[MAX];
  std::size_t count = 0;
};
FieldSlots fields_of(std::size_t command) {
  switch (command) {
    case 0: return {{"token", "inner"}, 2};
    case 1: return {{"name"}, 1};
    case 3: return {{"name", "limit"}, 2};
    // list, shutdown, compact, doctor and runtime_status have no fields: any keys given to them
    // are ignored, and their array form is the name alone.
    default: return {{}, 0};
  }
}

// Builds the variant from the value nodes of its fields (0 where a field is absent).
Decoded build(const Buffered& b, std::size_t command, const Index (&at)[FieldSlots::MAX]) {
  const FieldSlots f = fields_of(command);
  // Every field is required except `limit`.
  for (std::size_t k = 0; k < f.count; ++k) {
    // Node index 0 is the buffer's root, which is never a field's value, so 0 can mark a field as
    // absent.
    if (at[k] == 0 && f.names[k] != "limit") return std::unexpected(json::missing_field(f.names[k]));
  }
  switch (command) {
    case 0: {
      auto token = text_field(b, at[0]);
      if (!token) return std::unexpected(token.error());
      // Index form stays allowed at every depth below the first auth, so a nested auth's own inner
      // may use it too.
      auto inner = request_at(b, at[1], true);
      if (!inner) return std::unexpected(inner.error());
      return IpcRequest{ipc::Auth{std::move(*token), std::make_unique<IpcRequest>(std::move(*inner))}};
    }
    case 1: {
      auto name = text_field(b, at[0]);
      if (!name) return std::unexpected(name.error());
      return IpcRequest{ipc::Status{std::move(*name)}};
    }
    case 2: return IpcRequest{ipc::List{}};
    case 3: {
      auto name = text_field(b, at[0]);
      if (!name) return std::unexpected(name.error());
      std::optional<std::uint64_t> limit;
      // In the object form an absent limit leaves none, e.g. {"cmd":"history","name":"t1"} gives
      // history t1 without a limit.
      if (at[1] != 0) {
        auto l = limit_field(b, at[1]);
        if (!l) return std::unexpected(l.error());
        limit = *l;
      }
      return IpcRequest{ipc::History{std::move(*name), limit}};
    }
    case 4: return IpcRequest{ipc::Shutdown{}};
    case 5: return IpcRequest{ipc::Compact{}};
    case 6: return IpcRequest{ipc::Doctor{}};
    // Reached only for command 7, since command_of never yields more than 7.
    default: return IpcRequest{ipc::RuntimeStatus{}};
  }
}

Decoded object_request(const Buffered& b, Index i, bool index_allowed) {
  const Index end = b.node(i).end;
  // "cmd" may stand anywhere, so find it before reading any field.
  Index cmd = 0;
  // A key sits at k and its value at k+1, and the value's end is the next key's index, so each
  // step skips a whole nested value.
  for (Index k = i + 1; k < end; k = b.node(k + 1).end) {
    if (b.str(b.node(k)) != "cmd") continue;
    if (cmd != 0) return std::unexpected(json::duplicate_field("cmd"));
    cmd = k + 1;
  }
  if (cmd == 0) return std::unexpected(json::missing_field("cmd"));
  auto command = command_of(b, cmd, index_allowed);
  if (!command) return std::unexpected(command.error());
  const FieldSlots f = fields_of(*command);
  Index at[FieldSlots::MAX] = {0, 0};
  // Each key goes to the slot of the same name; "cmd" matches no slot and so is passed over here.
  for (Index k = i + 1; k < end; k = b.node(k + 1).end) {
    const std::string_view key = b.str(b.node(k));
    for (std::size_t s = 0; s < f.count; ++s) {
      if (key != f.names[s]) continue;
      // Only repeats of a defined key are refused; repeats of unknown keys are skipped like any
      // unknown key.
      if (at[s] != 0) return std::unexpected(json::duplicate_field(key));
      at[s] = k + 1;
    }
    // Keys the variant does not define are skipped.
  }
  return build(b, *command, at);
}

Decoded array_request(const Buffered& b, Index i, bool index_allowed) {
  const auto& n = b.node(i);
  if (n.count == 0) return std::unexpected(json::invalid_length(0, "tuple variant"));
  auto command = command_of(b, i + 1, index_allowed);
  if (!command) return std::unexpected(command.error());
  const FieldSlots f = fields_of(*command);
  // For example ["history","t1",3] has count 3 = 1 + 2 fields, while ["history","t1"] fails with
  // invalid_length.
  if (n.count != 1 + f.count) {
    return std::unexpected(json::invalid_length(n.count, json::with_elements("variant", 1 + f.count)));
  }
  Index at[FieldSlots::MAX] = {0, 0};
  Index k = b.node(i + 1).end;
  // Elements follow one another the same way keys do: each starts at the end index of the one
  // before.
  for (std::size_t s = 0; s < f.count; ++s, k = b.node(k).end) at[s] = k;
  // In the array form every field is present; a `limit` of null means none.
  return build(b, *command, at);
}

Decoded request_at(const Buffered& b, Index i, bool index_allowed) {
  switch (b.node(i).kind) {
    case json::Kind::Object: return object_request(b, i, index_allowed);
    case json::Kind::Array: return array_request(b, i, index_allowed);
    default: return std::unexpected(json::invalid_type(b.unexpected(i), "a control request"));
  }
}

}  // namespace

Decoded IpcRequest::deserialize(std::string_view line) {
  Buffered b;
  if (auto r = json::parse_buffered(line, b); !r) return std::unexpected(r.error());
  // The outermost request may name its command only by its text.
  return request_at(b, 0, false);
}

Decoded IpcRequest::deserialize_buffered(const json::Buffered& value) { return request_at(value, 0, true); }

Result<std::string> encode_response(const IpcResponse& response) {
  std::string out;
  if (response.status == IpcResponse::Status::Ok) {
    constexpr std::string_view head = "{\"status\":\"ok\",\"data\":";
    // An ok_text with empty text therefore sends the dump of `data` instead.
    if (!response.data_text.empty()) {
      // Room for the closing brace and the caller's line feed: a long text is not copied twice.
      out.reserve(head.size() + response.data_text.size() + 2);
      out = head;
      out += response.data_text;
    } else {
      out = head;
      out += response.data.dump();
    }
  } else {
    out = "{\"status\":\"error\",\"message\":";
    // append_escaped also writes the surrounding quotes, as the expected replies in the tests
    // show.
    json::append_escaped(out, response.message);
  }
  out += '}';
  // JSON text is UTF-8; a text that is not (a path, say) cannot be sent.
  if (!check_utf8(out).ok) return fail(EngineError::log_serialization("reply contains invalid UTF-8 characters"));
  return out;
}

}  // namespace vesk
