/*
 * Tests the JSON writer, float formatting, the generic and buffered readers and the struct and
 * tagged-enum decoders. Each reader test compares one string per case: "OK" or the full error
 * message with its position. The record decoders read_item and read_shape are templates over the
 * source, so the same Item cases run through a TextReader via read_document, with and without
 * speculative tagged-enum reading, and through a BufSource over a value that parse_buffered has
 * already built. The last tests feed writer output to a failing sink and run truncated and
 * randomly mutated texts through every path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_decode.h"
#include "json_number.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"

namespace vesk::json {
namespace {

// Turns a parse result into one comparable string: "OK" on success, otherwise the message with its
// line and column.
std::string parse_error(std::string_view text) {
  auto r = parse_value(text);
  if (r) return "OK";
  return r.error().message();
}

// ---- writer

TEST(JsonWriter, EscapesExactlyTheRequiredBytes) {
  std::string out;
  // Quote, backslash, tab and the 0x01 control byte are escaped; the slash and the two-byte UTF-8
  // sequence pass through unchanged.
  append_escaped(out, "\"\\\t\x01/\xc3\xa9");
  EXPECT_EQ(out, "\"\\\"\\\\\\t\\u0001/\xc3\xa9\"");
  out.clear();
  append_escaped(out, std::string_view("\b\f\n\r\x1b\x7f\x00", 7));
  EXPECT_EQ(out, "\"\\b\\f\\n\\r\\u001b\x7f\\u0000\"");
}

TEST(JsonWriter, PrettyObjectAtDepthZero) {
  std::string out;
  // Pretty output indents two spaces per level, and an empty object stays "{}" on one line.
  Writer w = Writer::pretty(out);
  w.begin_object();
  w.key("a");
  w.begin_object();
  w.end_object();
  w.key("b");
  w.u64(1);
  w.end_object();
  EXPECT_EQ(out, "{\n  \"a\": {},\n  \"b\": 1\n}");
}

TEST(JsonWriter, PrettyNestedAndAtDepth) {
  std::string out;
  // A starting depth of 1 shifts every inner line by two more spaces and indents the closing brace
  // by two, but not the opening brace.
  Writer w = Writer::pretty(out, 1);
  w.begin_object();
  w.key("x");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.key("y");
  w.null();
  w.end_object();
  w.end_array();
  w.key("e");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n    \"x\": [\n      1,\n      {\n        \"y\": null\n      }\n    ],\n    \"e\": []\n  }");
}

TEST(JsonWriter, CompactAndValueForms) {
  // The same sequence of calls drives a text writer and a Value writer, so the two outputs can be
  // compared.
  auto write = [](Writer& w) {
    w.begin_object();
    w.key("state");
    w.string("Scheduled");
    w.key("id");
    w.string("t1");
    w.key("fn_name");
    w.null();
    w.key("n");
    w.begin_array();
    w.i64(-3);
    w.boolean(true);
    w.f64(0.5);
    w.end_array();
    w.end_object();
  };
  std::string text;
  Writer compact(text);
  write(compact);
  EXPECT_EQ(text, R"({"state":"Scheduled","id":"t1","fn_name":null,"n":[-3,true,0.5]})");
  Value v;
  Writer value(v);
  write(value);
  // A dumped Value lists keys in byte order, not in the order they were written.
  EXPECT_EQ(v.dump(), R"({"fn_name":null,"id":"t1","n":[-3,true,0.5],"state":"Scheduled"})");
}

TEST(JsonValue, KeysInByteOrderAndReplace) {
  // Byte order puts "B" (0x42) before every lowercase key, "a" before "ab", and the 0xc3-led key
  // last. Setting "a" a second time replaces 2 with 6 and adds no second key.
  Value v;
  v.set("b", 1);
  v.set("a", 2);
  v.set("ab", 3);
  v.set("\xc3\xa9", 4);
  v.set("B", 5);
  v.set("a", 6);
  EXPECT_EQ(v.dump(), "{\"B\":5,\"a\":6,\"ab\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonNumber, FloatForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1e16, "1e+16"},         {0.00001, "0.00001"},  {30.0, "30.0"},      {2.5e-7, "2.5e-7"},
      {0.25, "0.25"},          {1.5, "1.5"},          {-0.0, "-0.0"},      {0.0, "0.0"},
      {1e-7, "1e-7"},          {123456789012345.6, "123456789012345.6"}, {9999999999999998.0, "9999999999999998.0"},
      {1.8446744073709552e19, "1.8446744073709552e+19"}, {-1.5, "-1.5"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.1, "0.1"}, {100.0, "100.0"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  // Whole doubles keep a ".0", large and tiny magnitudes switch to an exponent with an explicit
  // "+" for positive ones, and infinity and NaN are written as null.
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.v);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// ---- reader: values

TEST(JsonReader, NumberKinds) {
  // 2^64-1 stays U64 and 2^64 falls back to F64. INT64_MIN stays I64 and one below it becomes F64.
  auto v = parse_value("18446744073709551615");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::U64);
  EXPECT_EQ(v->as_u64(), UINT64_MAX);
  v = parse_value("18446744073709551616");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::F64);
  EXPECT_EQ(v->as_f64(), 18446744073709551616.0);
  v = parse_value("-9223372036854775808");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::I64);
  EXPECT_EQ(v->as_i64(), INT64_MIN);
  v = parse_value("-9223372036854775809");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::F64);
  // "-0" cannot be an unsigned or negative integer, so it is read as a float whose sign bit is
  // kept.
  v = parse_value("-0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Kind::F64);
  EXPECT_TRUE(std::signbit(v->as_f64()));
  // Underflow rounds to zero instead of failing; only overflow is an error (see "1e400" below). A
  // zero mantissa makes even a huge exponent give 0.
  v = parse_value("1e-400");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_f64(), 0.0);
  v = parse_value("0e999999999999");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_f64(), 0.0);
  v = parse_value("2.5E+2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_f64(), 250.0);
}

TEST(JsonReader, DuplicateKeyLastWinsAndEscapes) {
  auto v = parse_value(R"( {"a":1,"b":"\u00e9\ud83d\ude00\/\n","a":2} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->find("a")->as_u64(), 2u);
  EXPECT_EQ(v->find("b")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/\n");
}

// 127 nested arrays are accepted. The 128th opening bracket, at column 128, trips the limit.
TEST(JsonReader, NestingLimit) {
  std::string ok(127, '['), bad(128, '[');
  ok += std::string(127, ']');
  bad += std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "OK");
  EXPECT_EQ(parse_error(bad), "recursion limit exceeded at line 1 column 128");
  // Objects nest under the same limit as arrays.
  std::string objs;
  for (int i = 0; i < 127; ++i) objs += "{\"a\":";
  objs += "1" + std::string(127, '}');
  EXPECT_EQ(parse_error(objs), "OK");
  // A hostile depth fails at the limit without descending further.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

// EOF errors give the count of bytes consumed on the line, so "" reports column 0. Errors about a
// byte ahead count that byte, so in "[1 2]" the '2' at column 4 is reported. Line breaks restart
// the column, as the three-line cases show.
TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"falsy", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e99999999999999]", "number out of range at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud83d", "EOF while parsing a string at line 1 column 7"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xe2\x82", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(JsonReader, TrailingWhiteSpace) {
  EXPECT_EQ(parse_error("{} \r\n\t"), "OK");
  EXPECT_EQ(parse_error("{}x"), "trailing characters at line 1 column 3");
}

// The 5000-deep array under "x" is far past the nesting limit, yet it is skipped as an unknown
// member.
TEST(JsonReader, SkipsUnknownValuesOfAnyDepth) {
  // Skipped values are not nested on the call stack, so no depth limit applies to them.
  std::string deep = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"a\":7}";
  // A one-field struct: "a" has index 0, so the callback can ignore the index it is given.
  TextReader r(deep);
  static constexpr std::string_view fields[] = {"a"};
  constexpr StructDesc desc{"struct A", fields};
  std::uint64_t a = 0;
  ASSERT_TRUE(read_struct(r, desc, [&](auto& v, int) { return v.read_u64(a); })) << r.error().message();
  EXPECT_EQ(a, 7u);
}

// ---- data errors on both paths: a small record with a nested tagged enum

struct Shape {
  // -1 marks that no variant has been read.
  int variant = -1;
  std::uint64_t size = 0;
  std::string name;
};
struct Item {
  std::string id;
  std::uint32_t count = 0;
  Shape shape;
};

// The enum's tag is the member "kind". The tag at index i of kShapeTags selects variant i. The
// last string is the expected text used when an integer tag is out of range, for example "kind":2
// on the buffered path.
constexpr std::string_view kShapeTags[] = {"dot", "box"};
constexpr TaggedDesc kShape{"internally tagged enum Shape", "kind", kShapeTags, "variant index 0 <= i < 2"};
constexpr std::string_view kDotFields[] = {"name"};
constexpr StructDesc kDot{"struct variant Shape::Dot", kDotFields};
// Field order gives both the index passed to the callback (0 size, 1 name) and the element order
// of the sequence form ["box",2,"n"].
constexpr std::string_view kBoxFields[] = {"size", "name"};
constexpr StructDesc kBox{"struct variant Shape::Box", kBoxFields};
constexpr std::string_view kItemFields[] = {"id", "count", "shape"};
constexpr StructDesc kItem{"struct Item", kItemFields};

template <class Src>
bool read_shape(Src& src, Shape& out) {
  // read_tagged resolves the tag to a variant index. The callback then reads the rest of the
  // object as that variant's struct through the VariantBody.
  return read_tagged(src, kShape, [&](VariantBody& body, int variant) {
    out.variant = variant;
    if (variant == 0) return read_struct(body, kDot, [&](auto& v, int) { return v.read_string(out.name); });
    return read_struct(body, kBox, [&](auto& v, int f) {
      return f == 0 ? v.read_u64(out.size) : v.read_string(out.name);
    });
  });
}

template <class Src>
bool read_item(Src& src, Item& out) {
  // The case numbers follow the order of kItemFields: id, count, shape.
  return read_struct(src, kItem, [&](auto& v, int f) {
    switch (f) {
      case 0: return v.read_string(out.id);
      case 1: return v.read_u32(out.count);
      default: return read_shape(v, out.shape);
    }
  });
}

// Joins every field so a speculative and an exact decode can be compared as one string, for
// example "a/1/1/2/n".
std::string describe(const Item& item) {
  return item.id + "/" + std::to_string(item.count) + "/" + std::to_string(item.shape.variant) + "/" +
         std::to_string(item.shape.size) + "/" + item.shape.name;
}

// "OK" and what was read, or the error. `speculate` false forces the exact (buffered) reading of
// the tagged enum.
std::string decode_text(std::string_view text, bool speculate = true, std::string* got = nullptr) {
  // A fresh reader on each call. As the cases show, read_document also rejects anything but white
  // space after the value ("trailing characters").
  TextReader r;
  r.allow_speculation(speculate);
  Item item;
  auto res = read_document(r, text, [&](TextReader& t) { return read_item(t, item); });
  // `got` receives either the decoded value or the message, so callers can compare results and not
  // just success.
  if (got) *got = res ? describe(item) : res.error().message();
  return res ? "OK" : res.error().message();
}

// The whole text is parsed first, so a syntax error wins over any data error. Errors raised
// through a BufSource stay unplaced, so their messages carry no position.
std::string decode_buffered(std::string_view text) {
  Buffered doc;
  auto p = parse_buffered(text, doc);
  if (!p) return p.error().message();
  ErrorSlot slot;
  Item item;
  // Node 0 is the root of the buffered value.
  BufSource src(doc, 0, slot);
  return read_item(src, item) ? "OK" : slot.err.message();
}

// Data errors found while reading text are placed where the reader stands. For example, the
// duplicate "id" is reported at column 14, right after the key's closing quote, and "missing
// field" at the closing brace. Each case must give the same message with and without speculation.
TEST(JsonDecode, TextPathMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":"a","count":1,"shape":{"kind":"dot","name":"n"}})", "OK"},
      {R"({"shape":{"name":"n","kind":"dot","x":[1,{"y":2}]},"z":null,"count":1,"id":"a"})", "OK"},
      {R"(["a",1,["box",2,"n"]])", "OK"},
      {R"(0{"id":"a"})", "invalid type: integer `0`, expected struct Item at line 1 column 1"},
      {R"("{" x)", "invalid type: string \"{\", expected struct Item at line 1 column 3"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a" , "id" :"b"})", "duplicate field `id` at line 1 column 17"},
      {R"({"id":"a","count":1})", "missing field `shape` at line 1 column 20"},
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":30.0})", "invalid type: floating point `30.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 21"},
      {R"(["a",1])", "invalid length 2, expected struct Item with 3 elements at line 1 column 7"},
      {R"(["a",1,["dot","n"],4])", "trailing characters at line 1 column 20"},
      // The tag is checked where it stands; the variant's fields only after the object.
      {R"({"shape":{"kind":"Dot","name":"n"}})",
       "unknown variant `Dot`, expected `dot` or `box` at line 1 column 22"},
      {R"({"shape":{"kind":0,"name":"n"}})", "invalid type: integer `0`, expected variant identifier at line 1 column 18"},
      {R"({"shape":{"kind":"dot","kind":"dot"}})", "duplicate field `kind` at line 1 column 29"},
      {R"({"shape":{"name":"n"}})", "missing field `kind` at line 1 column 21"},
      {R"({"shape":{"kind":"box","name":"n"},"id":"a"})", "missing field `size` at line 1 column 34"},
      {R"({"id":"a","shape":{"kind":"box","name":"n"}})", "missing field `size` at line 1 column 44"},
      {R"({"shape":{"kind":"dot","name":7}  ,"id":"a"})", "invalid type: integer `7`, expected a string at line 1 column 34"},
      {R"({"shape":["box",1]})", "invalid length 1, expected struct variant Shape::Box with 2 elements at line 1 column 19"},
      {R"({"shape":["dot","n",2]})", "invalid length 2, expected 1 element in sequence at line 1 column 23"},
      {R"({"shape":[]})", "missing field `kind` at line 1 column 11"},
      {R"({"shape":true})", "invalid type: boolean `true`, expected internally tagged enum Shape at line 1 column 13"},
      {R"({"shape":"x"})", "invalid type: string \"x\", expected internally tagged enum Shape at line 1 column 12"},
      // A data error that comes before a syntax error in text order wins.
      {R"({"id":5,)", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","id")", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"x":[1,],"id":"a"})", "expected value at line 1 column 9"},
  };
  // Running the exact reading as well shows that the position of an error does not depend on which
  // reading produced it.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.text), c.message) << c.text;
    EXPECT_EQ(decode_text(c.text, false), c.message) << c.text;
  }
}

TEST(JsonDecode, SpeculativeAndExactReadingsAgree) {
  // A tag written first lets the variant be read straight from the text; every irregularity
  // (unknown, repeated or missing member, an integer tag, any error) falls back to the exact
  // reading, so both give the same value or the same message.
  const std::string cases[] = {
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"name":"n"}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","name":"n","size":2}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"name":"n","extra":[1,{"x":"\ud800"}]}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"size":3,"name":"n"}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":-2,"name":"n"}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"name":"n","kind":"dot"}})",
      R"({"id":"a","count":1,"shape":{"kind":1,"size":2,"name":"n"}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":1e400,"name":"n"}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"name":"n",}})",
      R"({"id":"a","count":1,"shape":{"kind":"box","size":2,"name":"n"})",
      R"({"id":"a","count":1,"shape":{"kind":"box" , "size" : 2 , "name" : "n" } })",
  };
  // The decoded value or the message must match exactly. This covers reordered, repeated, extra
  // and missing members, bad numbers, a trailing comma and an unclosed object.
  for (const auto& c : cases) {
    std::string fast, exact;
    decode_text(c, true, &fast);
    decode_text(c, false, &exact);
    EXPECT_EQ(fast, exact) << c;
  }
}

// Unlike the text path, the buffered path accepts an integer tag within range ("kind":1). A
// four-element Item array here reports its length, where the text path stops at the fourth element
// with "trailing characters".
TEST(JsonDecode, BufferedPathMessages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":"a","count":1,"shape":{"kind":"dot","name":"n"}})", "OK"},
      {R"(["a",1,["box",2,"n"]])", "OK"},
      {R"({"id":"a","count":1,"shape":{"kind":1,"size":2,"name":"n"}})", "OK"},
      {R"({"id":"a","count":1,"shape":{"kind":2,"name":"n"}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"id":"a","count":1,"shape":{"kind":-1,"name":"n"}})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"id":"a","count":1,"shape":{"kind":"dot","kind":"box"}})", "duplicate field `kind`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":null,"count":1})", "invalid type: null, expected a string"},
      {R"(["a",1,["box",2,"n"],4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["a"])", "invalid length 1, expected struct Item with 3 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Item"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_buffered(c.text), c.message) << c.text;
}

// A unit enum is read from a bare string or from a one-member object whose value is null. Any
// other form is a syntax-style error at the value's first byte, except a non-null member value,
// which is a type error, and a second member, which fails at its key.
TEST(JsonDecode, UnitEnumFromText) {
  static constexpr std::string_view names[] = {"A", "B"};
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"("B")", "1"},
      {R"({"A":null})", "0"},
      {R"( { "B" : null } )", "1"},
      {R"("b")", "unknown variant `b`, expected `A` or `B` at line 1 column 3"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
      {R"({"A":1})", "invalid type: integer `1`, expected unit at line 1 column 6"},
      {R"({"A":null,"B":null})", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    TextReader r;
    int index = -1;
    auto res = read_document(r, c.text, [&](TextReader& t) { return read_unit_enum(t, names, index); });
    EXPECT_EQ(res ? std::to_string(index) : res.error().message(), c.result) << c.text;
  }
}

TEST(JsonError, FoundRenderings) {
  std::string s;
  append_unexpected(s, Unexpected::str("a\"b\\c\n\x01\x7f"));
  EXPECT_EQ(s, R"(string "a\"b\\c\n\u{1}\u{7f}")");
  s.clear();
  append_unexpected(s, Unexpected::floating(1e-7));
  EXPECT_EQ(s, "floating point `1e-7`");
  static constexpr std::string_view three[] = {"cron", "every", "at", "after"};
  EXPECT_EQ(unknown_variant("Cron", three).text, "unknown variant `Cron`, expected one of `cron`, `every`, `at`, `after`");
  static constexpr std::string_view one[] = {"a"};
  EXPECT_EQ(unknown_variant("b", one).text, "unknown variant `b`, expected `a`");
}

}  // namespace
}  // namespace vesk::json

namespace vesk::json {
namespace {

// ---- writer destinations

struct Sink {
  // Everything the sink accepted, in order.
  std::string written;
  // Counts every call, including the one that fails.
  int calls = 0;
  int fail_at = -1;  // call number that fails, -1: never
};

// Fails on the call whose zero-based number equals fail_at, before appending anything.
Result<void> sink_write(void* ctx, std::string_view text) {
  auto* s = static_cast<Sink*>(ctx);
  if (s->calls++ == s->fail_at) return fail(EngineError::log_io("disk full"));
  s->written.append(text);
  return {};
}

// A thousand 12-byte quoted strings plus separators, well over the 256-byte buffer, so the sink is
// called several times.
void write_big(Writer& w) {
  w.begin_array();
  for (int i = 0; i < 1000; ++i) w.string("0123456789");
  w.end_array();
}

TEST(JsonWriter, SinkReceivesAllTextInOrder) {
  Sink sink;
  std::string buf;
  Writer w = Writer::pretty(buf);
  // Once a sink is set, text goes to it and not into `buf`, which stays empty as checked below.
  w.set_sink(&sink_write, &sink, 256);
  write_big(w);
  // finish hands over the rest, so the joined pieces must equal a direct write.
  ASSERT_TRUE(w.finish());
  EXPECT_GT(sink.calls, 1);
  EXPECT_TRUE(buf.empty());
  std::string direct;
  Writer d = Writer::pretty(direct);
  write_big(d);
  EXPECT_EQ(sink.written, direct);
}

TEST(JsonWriter, SinkFailureIsTheWritersError) {
  Sink sink;
  // Calls 0 and 1 succeed and call 2 fails.
  sink.fail_at = 2;
  std::string buf;
  Writer w(buf);
  w.set_sink(&sink_write, &sink, 256);
  write_big(w);
  // The writer already reports the failure before finish, and finish returns the sink's own error.
  EXPECT_TRUE(w.failed());
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log I/O error: disk full");
  EXPECT_EQ(sink.calls, 3);  // nothing is handed over after the failure
}

// ---- hostile input: every truncation and many single-byte changes of valid texts decode to a
// value or an error, on both paths, without touching memory outside the text.

TEST(JsonReader, MutatedInputsNeverMisbehave) {
  // The seeds cover escapes and a surrogate pair, the largest u64 and u32, a float, -0, literals,
  // nested containers and both the object and sequence forms of Item.
  const std::string seeds[] = {
      R"({"id":"a\"b\\u00e9\ud83d\ude00","count":7,"shape":{"kind":"box","size":18446744073709551615,"name":"n"},"x":[1.5e300,-0,true,null,{"y":[]}]})",
      R"(["a",4294967295,["dot","\u0041\t"]])",
  };
  // A fixed-seed linear congruential generator, so every run mutates the texts the same way; the
  // shift drops its weakest low bits.
  std::uint32_t rng = 12345;
  auto next = [&rng]() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
  };
  // Structural and number characters, escape letters, NUL, a control byte, a lone continuation
  // byte and invalid or incomplete UTF-8 lead bytes.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', 'x', ' ', '\0', '\x01',
                               '\x80', '\xc3', '\xff', 'n', 't'};
  for (const std::string& seed : seeds) {
    // Every prefix, from the empty text to the whole seed.
    for (std::size_t len = 0; len <= seed.size(); ++len) {
      // Each text is copied into an exactly sized heap buffer (no terminator), so a read past its
      // end is caught by the address sanitizer.
      const std::vector<char> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(len));
      const std::string_view text(cut.data(), cut.size());
      decode_text(text);
      decode_buffered(text);
      (void)parse_value(text);
    }
    for (int i = 0; i < 3000; ++i) {
      std::vector<char> buf(seed.begin(), seed.end());
      // One to three bytes are replaced in each copy.
      const int changes = 1 + static_cast<int>(next() % 3);
      for (int k = 0; k < changes; ++k) buf[next() % buf.size()] = replacements[next() % sizeof replacements];
      const std::string_view m(buf.data(), buf.size());
      std::string fast, exact;
      const std::string t = decode_text(m, true, &fast);
      decode_text(m, false, &exact);
      // Speculative and exact readings must agree even on garbage.
      EXPECT_EQ(fast, exact) << m;
      const std::string b = decode_buffered(m);
      auto v = parse_value(m);
      // A text that is valid JSON for one reader is valid for the others up to data errors.
      if (v) {
        // When the generic parse accepts the text, the buffered parse has no syntax error either.
        // Any buffered failure is then an unplaced data error, so its message has no " at line ".
        EXPECT_EQ(b.find(" at line "), std::string::npos) << m << " -> " << b;
      }
      // decode_text always yields "OK" or a non-empty message.
      EXPECT_FALSE(t.empty());
    }
  }
}

}  // namespace
}  // namespace vesk::json
