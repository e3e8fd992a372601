/*
 * Checks request decoding in the object and array forms by comparing a compact rendering of each
 * result, and checks reply encoding against exact expected text. decode turns any failure into
 * "ERROR", so the refused cases assert only that reading fails, not which error comes back. Each
 * table runs all its cases and tags a mismatch with its input line.
 */
#include "ipc_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// A short text for a decoded request: "auth(tok)[list]", "history(a,10)", "history(a,-)".
std::string describe(const IpcRequest& r) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // Auth prints its inner request in brackets through recursion, so a nested auth shows as
        // auth(t)[auth(u)[list]].
        if constexpr (std::is_same_v<T, ipc::Auth>) return "auth(" + c.token + ")[" + describe(*c.inner) + "]";
        if constexpr (std::is_same_v<T, ipc::Status>) return "status(" + c.name + ")";
        if constexpr (std::is_same_v<T, ipc::List>) return "list";
        if constexpr (std::is_same_v<T, ipc::History>) {
          // Prints "-" for no limit, which keeps a missing or null limit apart from a limit of 0.
          return "history(" + c.name + "," + (c.limit ? std::to_string(*c.limit) : "-") + ")";
        }
        if constexpr (std::is_same_v<T, ipc::Shutdown>) return "shutdown";
        if constexpr (std::is_same_v<T, ipc::Compact>) return "compact";
        if constexpr (std::is_same_v<T, ipc::Doctor>) return "doctor";
        if constexpr (std::is_same_v<T, ipc::RuntimeStatus>) return "runtime_status";
      },
      r.v);
}

std::string decode(const std::string& line) {
  auto r = IpcRequest::deserialize(line);
  // Any decoding error becomes the same "ERROR" text.
  return r ? describe(*r) : "ERROR";
}

// Covers white space and line endings around the value, keys in any order, extra keys, the index
// form inside inner, and refusals for wrong cmd kinds or case, missing or repeated fields, bad
// limits and text after the value.
TEST(IpcRequest, ObjectForms) {
  struct Case {
    const char* line;
    const char* want;
  };
  // The largest u64 is accepted as a limit and one more is refused; 1.0 and 1e2 are refused too,
  // so a limit must be a plain integer.
  const Case cases[] = {
      {R"({"cmd":"list"})", "list"},
      {"{\"cmd\":\"list\"}\n", "list"},
      {" \t{\"cmd\":\"list\"} \r\n", "list"},
      {R"({"cmd":"status","name":"t1"})", "status(t1)"},
      {R"({"name":"t1","cmd":"status"})", "status(t1)"},
      {R"({"cmd":"history","name":"t1"})", "history(t1,-)"},
      {R"({"cmd":"history","name":"t1","limit":null})", "history(t1,-)"},
      {R"({"limit":0,"cmd":"history","name":"t1"})", "history(t1,0)"},
      {R"({"cmd":"history","name":"t1","limit":18446744073709551615})", "history(t1,18446744073709551615)"},
      {R"({"cmd":"shutdown"})", "shutdown"},
      {R"({"cmd":"compact"})", "compact"},
      {R"({"cmd":"doctor"})", "doctor"},
      {R"({"cmd":"runtime_status"})", "runtime_status"},
      {R"({"cmd":"auth","token":"tok","inner":{"cmd":"list"}})", "auth(tok)[list]"},
      {R"({"inner":{"name":"x","cmd":"status"},"token":"tok","cmd":"auth"})", "auth(tok)[status(x)]"},
      // Keys a variant does not define are skipped, also twice, also on variants without fields.
      {R"({"cmd":"list","name":"x","name":"y","extra":[1,{"a":null}]})", "list"},
      {R"({"cmd":"status","name":"t","limit":"not mine"})", "status(t)"},
      // Inside `inner`, and only there, "cmd" may be the variant's index.
      {R"({"cmd":"auth","token":"t","inner":{"cmd":2}})", "auth(t)[list]"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":3,"name":"a","limit":5}})", "auth(t)[history(a,5)]"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":7}})", "auth(t)[runtime_status]"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":0,"token":"u","inner":{"cmd":2}}})", "auth(t)[auth(u)[list]]"},
      // Refused.
      {R"({"cmd":2})", "ERROR"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":8}})", "ERROR"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":-1}})", "ERROR"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"2"}})", "ERROR"},
      {R"({"cmd":"LIST"})", "ERROR"},
      {R"({"cmd":"List"})", "ERROR"},
      {R"({"cmd":"reboot"})", "ERROR"},
      {R"({"name":"t1"})", "ERROR"},
      {R"({})", "ERROR"},
      {R"({"cmd":"list","cmd":"list"})", "ERROR"},
      {R"({"cmd":"status"})", "ERROR"},
      {R"({"cmd":"status","name":"a","name":"b"})", "ERROR"},
      {R"({"cmd":"status","name":5})", "ERROR"},
      {R"({"cmd":"status","name":null})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":-1})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":1.5})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":1.0})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":1e2})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":18446744073709551616})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":"5"})", "ERROR"},
      {R"({"cmd":"history","name":"t","limit":1,"limit":2})", "ERROR"},
      {R"({"cmd":"auth","inner":{"cmd":"list"}})", "ERROR"},
      {R"({"cmd":"auth","token":"t"})", "ERROR"},
      {R"({"cmd":"auth","token":7,"inner":{"cmd":"list"}})", "ERROR"},
      {R"({"cmd":"auth","token":"t","inner":"list"})", "ERROR"},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"nope"}})", "ERROR"},
      {R"({"cmd":"list"}{"cmd":"list"})", "ERROR"},
      {R"({"cmd":"list"} x)", "ERROR"},
      {R"("list")", "ERROR"},
      {"", "ERROR"},
      {"\n", "ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.line), c.want) << c.line;
}

// The array form is the command name followed by every field in declaration order. Object and
// array forms nest inside each other in both directions.
TEST(IpcRequest, ArrayForms) {
  struct Case {
    const char* line;
    const char* want;
  };
  // Inside auth, [3,"x",2] reads as history with name x and limit 2, while the top-level [2] fails
  // because the index form is off there.
  const Case cases[] = {
      {R"(["list"])", "list"},
      {R"(["status","t1"])", "status(t1)"},
      {R"(["history","t1",null])", "history(t1,-)"},
      {R"(["history","t1",3])", "history(t1,3)"},
      {R"(["auth","tok",["list"]])", "auth(tok)[list]"},
      {R"(["auth","tok",{"cmd":"status","name":"x"}])", "auth(tok)[status(x)]"},
      {R"({"cmd":"auth","token":"tok","inner":["history","x",null]})", "auth(tok)[history(x,-)]"},
      {R"(["auth","tok",[3,"x",2]])", "auth(tok)[history(x,2)]"},
      // Every field, none left out and none added.
      {R"(["history","t1"])", "ERROR"},
      {R"(["list",1])", "ERROR"},
      {R"(["status"])", "ERROR"},
      {R"(["status","a","b"])", "ERROR"},
      {R"([])", "ERROR"},
      {R"([2])", "ERROR"},
      {R"(["auth","tok",[8]])", "ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.line), c.want) << c.line;
}

// "status" must come first, and an object's keys must come out in byte order whatever order they
// were set in: timers, data_dir, lock_path are written as data_dir, lock_path, timers.
TEST(IpcResponse, EncodedStatusFirstAndDataKeysInByteOrder) {
  json::Value data = json::Value::object();
  data.set("timers", 2);
  data.set("data_dir", "/d");
  data.set("lock_path", "/d/vesk.lock");
  struct Case {
    IpcResponse r;
    const char* want;
  };
  const Case cases[] = {
      {IpcResponse::ok(json::Value()), R"({"status":"ok","data":null})"},
      {IpcResponse::ok(json::Value::array()), R"({"status":"ok","data":[]})"},
      {IpcResponse::ok_text(R"([{"id":"a"},{"id":"b"}])"), R"({"status":"ok","data":[{"id":"a"},{"id":"b"}]})"},
      {IpcResponse::ok(data), R"({"status":"ok","data":{"data_dir":"/d","lock_path":"/d/vesk.lock","timers":2}})"},
      {IpcResponse::error("missing IPC token"), R"({"status":"error","message":"missing IPC token"})"},
      {IpcResponse::error("a \"q\" \\ \t\x01/é"), "{\"status\":\"error\",\"message\":\"a \\\"q\\\" \\\\ \\t\\u0001/é\"}"},
  };
  for (const auto& c : cases) {
    auto text = encode_response(c.r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  // A lone 0xFF byte is never valid UTF-8. One case feeds it through `data` and one through
  // `data_text`, so both reply paths must fail with LogSerialization rather than send malformed
  // JSON.
  for (const auto& bad_reply : {IpcResponse::ok(json::Value("\xFF")), IpcResponse::ok_text("[\"\xFF\"]")}) {
    auto bad = encode_response(bad_reply);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::LogSerialization);
  }
}

}  // namespace
}  // namespace vesk
