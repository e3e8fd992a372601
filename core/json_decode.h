#pragma once
// Helpers for record decoders, for both sources (TextReader and BufSource). A record decoder is a
// template over the source, written once:
//
//   constexpr std::string_view kPolicyFields[] = {"max_attempts", "backoff"};
//   constexpr json::StructDesc kPolicy{"struct RetryPolicy", kPolicyFields};
//
//   template <class Src> bool read_policy(Src& src, RetryPolicy& out) {
//     return json::read_struct(src, kPolicy, [&](auto& v, int field) {
//       switch (field) {
//         case 0: return v.read_u32(out.max_attempts);
//         default: return read_backoff(v, out.backoff);
//       }
//     });
//   }
//
// read_struct takes the members in any order, skips unknown keys, refuses a repeated one, reports
// the first missing field in declaration order, and accepts the array form with its length
// messages. read_tagged reads an internally tagged enum: the whole value is buffered first (the
// tag may stand anywhere), then the chosen variant decodes its fields from the buffered rest,
// usually with read_struct on the VariantBody. records_json.cc is the worked example.
//
// Errors and positions: every helper returns false after the first error. Helpers reading text
// mirror a streaming decoder: when a structure-level error (missing/duplicate field, bad length,
// or any error from a buffered value decoded inside) leaves a struct or map, the reader first
// consumes the closing bracket, if it is next, and the error takes that position.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json_error.h"
#include "json_reader.h"

namespace vesk::json {

// A plain record: what it is called in messages and its fields in declaration order (at most 64).
struct StructDesc {
  std::string_view expecting;                // "struct TimerSpec"
  std::span<const std::string_view> fields;  // JSON keys, declaration order
  std::uint64_t optional = 0;                // bit i: field i may be absent (an optional field)

  int find(std::string_view key) const {
    // Length and first byte rule out nearly every other field before any memcmp.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view f = fields[i];
      if (f.size() == key.size() && (f.empty() || (f[0] == key[0] && f == key))) return static_cast<int>(i);
    }
    return -1;
  }
};

// An internally tagged enum: its name in messages, the tag key and the tag values by index.
struct TaggedDesc {
  std::string_view expecting;                  // "internally tagged enum Schedule"
  std::string_view tag;                        // "kind"
  std::span<const std::string_view> variants;  // tag values in declaration order
  std::string_view index_expecting;            // "variant index 0 <= i < 4"
};

// The members of a tagged enum's value other than its tag, buffered: an object (its tag member
// is passed over) or an array (its elements after the tag). While a reader speculates, the body
// is instead the rest of an object in the text, right after its leading tag member.
struct VariantBody {
  BufSource src;            // the object or array node
  std::string_view tag;     // the tag key (object form: a member that no field names)
  std::uint32_t first = 0;  // array form: node of the first field element
  std::uint32_t count = 0;  // array form: number of field elements
  TextReader* text = nullptr;  // speculative form: the reader, standing after the tag member
  bool finished = false;       // speculative form: every member was read, up to the '}'
};

namespace detail {

inline bool missing_check(const StructDesc& d, std::uint64_t seen, ErrorSlot& slot) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!(seen & bit) && !(d.optional & bit)) return slot.set(missing_field(d.fields[i]));
  }
  return true;
}

// Fields of a struct from the members of a buffered object (a tag member, named by no field, is
// passed over like any unknown key).
template <class F>
bool buffered_members(const BufSource& obj, const StructDesc& d, F& on_field, std::uint64_t& seen) {
  const Buffered& doc = obj.doc();
  const std::uint32_t end = obj.node().end;
  for (std::uint32_t k = obj.index() + 1; k < end;) {
    const std::uint32_t v = k + 1;
    const std::uint32_t next = doc.node(v).end;
    const std::string_view key = doc.str(doc.node(k));
    const int f = d.find(key);
    if (f >= 0) {
      const std::uint64_t bit = std::uint64_t{1} << f;
      if (seen & bit) return obj.slot().set(duplicate_field(d.fields[static_cast<std::size_t>(f)]));
      seen |= bit;
      BufSource child = obj.at(v);
      if (!on_field(child, f)) return false;
    }
    k = next;
  }
  return missing_check(d, seen, obj.slot());
}

// Fields of a struct from `count` buffered elements starting at node `first`.
template <class F>
bool buffered_elements(const BufSource& arr, const StructDesc& d, std::uint32_t first, std::uint32_t count,
                       F& on_field) {
  const Buffered& doc = arr.doc();
  const auto n = static_cast<std::uint32_t>(d.fields.size());
  std::uint32_t node = first;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i >= count) return arr.slot().set(invalid_length(i, with_elements(d.expecting, n)));
    BufSource child = arr.at(node);
    if (!on_field(child, static_cast<int>(i))) return false;
    node = doc.node(node).end;
  }
  if (count > n) return arr.slot().set(invalid_length(count, elements_in_sequence(n)));
  return true;
}

// The identifier of a variant from text: a string naming one (integers are refused here).
inline bool text_identifier(TextReader& r, const TaggedDesc& d, int& variant) {
  std::string_view s;
  if (!r.read_str(s, "variant identifier")) return false;
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    if (d.variants[i] == s) {
      variant = static_cast<int>(i);
      return true;
    }
  }
  return r.fail(unknown_variant(s, d.variants));
}

// The identifier of a variant from a buffered value: a string, or an unsigned index.
inline bool buffered_identifier(BufSource v, const TaggedDesc& d, int& variant) {
  const auto& n = v.node();
  if (n.kind == Kind::String) {
    const std::string_view s = v.doc().str(n);
    for (std::size_t i = 0; i < d.variants.size(); ++i) {
      if (d.variants[i] == s) {
        variant = static_cast<int>(i);
        return true;
      }
    }
    return v.fail(unknown_variant(s, d.variants));
  }
  if (n.kind == Kind::U64) {
    if (n.num.u < d.variants.size()) {
      variant = static_cast<int>(n.num.u);
      return true;
    }
    return v.fail(invalid_value(Unexpected::unsigned_int(n.num.u), d.index_expecting));
  }
  return v.fail_invalid_type("variant identifier");
}

}  // namespace detail

// ---- plain records

template <class F>
bool read_struct(BufSource& src, const StructDesc& d, F&& on_field) {
  std::uint64_t seen = 0;
  switch (src.kind()) {
    case Kind::Object: return detail::buffered_members(src, d, on_field, seen);
    case Kind::Array: return detail::buffered_elements(src, d, src.index() + 1, src.node().count, on_field);
    default: return src.fail_invalid_type(d.expecting);
  }
}

template <class F>
bool read_struct(BufSource&& src, const StructDesc& d, F&& on_field) {
  return read_struct(src, d, on_field);
}

// A variant's fields from the rest of a tagged enum. In the speculative form the fields are read
// from the text when on_field also takes a TextReader; any unknown, repeated or missing member
// (or a field callback for buffered values only) abandons the attempt with false, and the caller
// rereads the value the exact way.
template <class F>
bool read_struct(VariantBody& body, const StructDesc& d, F&& on_field) {
  std::uint64_t seen = 0;
  if (body.text != nullptr) {
    if constexpr (std::is_invocable_r_v<bool, F&, TextReader&, int>) {
      TextReader& r = *body.text;
      bool first = false;  // the tag was the first member
      for (;;) {
        bool has;
        if (!r.has_next_key(first, has)) return false;
        if (!has) break;
        r.bump();
        std::string_view key;
        if (!r.parse_str(key)) return false;
        const int f = d.find(key);
        if (f < 0) return false;
        const std::uint64_t bit = std::uint64_t{1} << f;
        if (seen & bit) return false;
        seen |= bit;
        if (!r.object_colon() || !on_field(r, f)) return false;
      }
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(d.optional & bit)) return false;
      }
      body.finished = true;
      return true;
    } else {
      return false;
    }
  }
  if (body.src.kind() == Kind::Object) return detail::buffered_members(body.src, d, on_field, seen);
  return detail::buffered_elements(body.src, d, body.first, body.count, on_field);
}

template <class F>
bool read_struct(TextReader& r, const StructDesc& d, F&& on_field) {
  const int c = r.peek_ws();
  if (c < 0) return r.peek_error(ErrorCode::EofWhileParsingValue);
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    bool ok = true;
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      bool has;
      if (!r.has_next_key(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      r.bump();
      std::string_view key;
      if (!r.parse_str(key)) {
        ok = false;
        break;
      }
      const int f = d.find(key);
      if (f >= 0) {
        const std::uint64_t bit = std::uint64_t{1} << f;
        if (seen & bit) {
          ok = r.fail_unplaced(duplicate_field(d.fields[static_cast<std::size_t>(f)]));
          break;
        }
        seen |= bit;
        if (!r.object_colon() || !on_field(r, f)) {
          ok = false;
          break;
        }
      } else if (!r.object_colon() || !r.skip()) {
        ok = false;
        break;
      }
    }
    if (ok) ok = detail::missing_check(d, seen, r.slot());
    r.leave();
    if (!ok) {
      r.end_map_quiet();
      r.place();
      return false;
    }
    return r.end_map();
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool ok = true;
    bool first = true;
    const auto n = static_cast<std::uint32_t>(d.fields.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      bool has;
      if (!r.has_next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) {
        ok = r.fail_unplaced(invalid_length(i, with_elements(d.expecting, n)));
        break;
      }
      if (!on_field(r, static_cast<int>(i))) {
        ok = false;
        break;
      }
    }
    r.leave();
    if (!ok) {
      r.end_seq_quiet();
      r.place();
      return false;
    }
    return r.end_seq();
  }
  return r.peek_invalid_type(d.expecting);
}

// ---- internally tagged enums
// on_variant(VariantBody& body, int variant) decodes the chosen variant from the buffered rest.

template <class F>
bool read_tagged(BufSource& src, const TaggedDesc& d, F&& on_variant) {
  const Buffered& doc = src.doc();
  const auto& n = src.node();
  int variant = -1;
  if (n.kind == Kind::Object) {
    bool have = false;
    for (std::uint32_t k = src.index() + 1; k < n.end;) {
      const std::uint32_t v = k + 1;
      if (doc.str(doc.node(k)) == d.tag) {
        if (have) return src.fail(duplicate_field(d.tag));
        if (!detail::buffered_identifier(src.at(v), d, variant)) return false;
        have = true;
      }
      k = doc.node(v).end;
    }
    if (!have) return src.fail(missing_field(d.tag));
    VariantBody body{src, d.tag, 0, 0};
    return on_variant(body, variant);
  }
  if (n.kind == Kind::Array) {
    if (n.count == 0) return src.fail(missing_field(d.tag));
    const std::uint32_t tag_node = src.index() + 1;
    if (!detail::buffered_identifier(src.at(tag_node), d, variant)) return false;
    VariantBody body{src, {}, doc.node(tag_node).end, n.count - 1};
    return on_variant(body, variant);
  }
  return src.fail_invalid_type(d.expecting);
}

template <class F>
bool read_tagged(BufSource&& src, const TaggedDesc& d, F&& on_variant) {
  return read_tagged(src, d, on_variant);
}

// From text: the tag is checked where it stands, the other members are buffered; then the
// variant decodes from the buffer and its errors stay unplaced for the enclosing frame to place.
namespace detail {

// The speculative reading of a tagged enum whose tag is its first member: true when the variant
// was decoded straight from the text; false (with the reader in any state) when the attempt was
// abandoned for whatever reason.
template <class F>
bool speculative_tagged(TextReader& r, const TaggedDesc& d, F& on_variant) {
  static const Buffered kNoBuffer;
  if (!r.enter()) return false;
  r.bump();  // '{'
  r.bump();  // the key's opening quote
  std::string_view key;
  int variant = -1;
  if (!r.parse_str(key) || !r.object_colon() || !text_identifier(r, d, variant)) return false;
  VariantBody body{BufSource(kNoBuffer, 0, r.slot()), d.tag, 0, 0, &r, false};
  if (!on_variant(body, variant) || !body.finished) return false;
  r.leave();
  r.bump();  // the '}' at which the variant's members ended
  return true;
}

}  // namespace detail

template <class F>
bool read_tagged(TextReader& r, const TaggedDesc& d, F&& on_variant) {
  if (r.speculation_allowed() && r.object_starts_with_key(d.tag)) {
    const TextReader::Mark mark = r.mark();
    const bool outer = r.speculating();
    r.set_speculating(true);
    const bool ok = detail::speculative_tagged(r, d, on_variant);
    r.set_speculating(outer);
    if (ok) return true;
    r.rewind(mark);
  }
  const int c = r.peek_ws();
  if (c < 0) return r.peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '{' && c != '[') {
    // Any other value is read whole and then refused.
    Buffered& tmp = r.acquire_doc();
    const bool ok = r.buffer_into(tmp);
    if (ok) r.fail(invalid_type(tmp.unexpected(0), d.expecting));
    r.release_doc();
    return false;
  }
  Buffered& doc = r.acquire_doc();
  struct Release {
    TextReader& r;
    ~Release() { r.release_doc(); }
  } release{r};
  if (!r.enter()) return false;
  r.bump();
  int variant = -1;
  bool ok = true;
  bool first = true;
  if (c == '{') {
    const std::uint32_t root = doc.push(Kind::Object);
    std::uint32_t count = 0;
    bool have = false;
    for (;;) {
      bool has;
      if (!r.has_next_key(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      r.bump();
      std::string_view key;
      if (!r.parse_str(key)) {
        ok = false;
        break;
      }
      if (key == d.tag) {
        if (have) {
          ok = r.fail_unplaced(duplicate_field(d.tag));
          break;
        }
        if (!r.object_colon() || !detail::text_identifier(r, d, variant)) {
          ok = false;
          break;
        }
        have = true;
      } else {
        r.add_string(doc, key);
        if (!r.object_colon() || !r.buffer_into(doc)) {
          ok = false;
          break;
        }
        ++count;
      }
    }
    if (ok && !have) ok = r.fail_unplaced(missing_field(d.tag));
    doc.close(root, count);
    r.leave();
    if (!ok) {
      r.end_map_quiet();
      r.place();
      return false;
    }
    if (!r.end_map()) return false;
  } else {
    const std::uint32_t root = doc.push(Kind::Array);
    std::uint32_t count = 0;
    bool has;
    if (!r.has_next_element(first, has)) {
      ok = false;
    } else if (!has) {
      ok = r.fail_unplaced(missing_field(d.tag));
    } else if (!detail::text_identifier(r, d, variant)) {
      ok = false;
    } else {
      for (;;) {
        if (!r.has_next_element(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        if (!r.buffer_into(doc)) {
          ok = false;
          break;
        }
        ++count;
      }
    }
    doc.close(root, count);
    r.leave();
    if (!ok) {
      r.end_seq_quiet();
      r.place();
      return false;
    }
    if (!r.end_seq()) return false;
  }
  BufSource rest(doc, 0, r.slot());
  VariantBody body{rest, d.tag, 1, doc.node(0).count};
  return on_variant(body, variant);
}

// ---- maps with string keys and sequences
// on_entry(std::string_view key, Src& value); for a repeated key both entries are handed over in
// text order (a map that keeps the later one just overwrites).

template <class F>
bool read_map(BufSource& src, F&& on_entry, std::string_view expecting = "a map") {
  if (src.kind() != Kind::Object) return src.fail_invalid_type(expecting);
  const Buffered& doc = src.doc();
  for (std::uint32_t k = src.index() + 1; k < src.node().end;) {
    const std::uint32_t v = k + 1;
    BufSource child = src.at(v);
    if (!on_entry(doc.str(doc.node(k)), child)) return false;
    k = doc.node(v).end;
  }
  return true;
}

template <class F>
bool read_map(TextReader& r, F&& on_entry, std::string_view expecting = "a map") {
  const int c = r.peek_ws();
  if (c < 0) return r.peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '{') return r.peek_invalid_type(expecting);
  if (!r.enter()) return false;
  r.bump();
  bool ok = true;
  bool first = true;
  std::string key;
  for (;;) {
    bool has;
    if (!r.has_next_key(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    r.bump();
    std::string_view k;
    if (!r.parse_str(k)) {
      ok = false;
      break;
    }
    key.assign(k);  // the reader's scratch is reused by the value
    if (!r.object_colon() || !on_entry(std::string_view(key), r)) {
      ok = false;
      break;
    }
  }
  r.leave();
  if (!ok) {
    r.end_map_quiet();
    r.place();
    return false;
  }
  return r.end_map();
}

template <class F>
bool read_seq(BufSource& src, F&& on_element, std::string_view expecting = "a sequence") {
  if (src.kind() != Kind::Array) return src.fail_invalid_type(expecting);
  for (std::uint32_t e = src.index() + 1; e < src.node().end; e = src.doc().node(e).end) {
    BufSource child = src.at(e);
    if (!on_element(child)) return false;
  }
  return true;
}

template <class F>
bool read_seq(TextReader& r, F&& on_element, std::string_view expecting = "a sequence") {
  const int c = r.peek_ws();
  if (c < 0) return r.peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '[') return r.peek_invalid_type(expecting);
  if (!r.enter()) return false;
  r.bump();
  bool ok = true;
  bool first = true;
  for (;;) {
    bool has;
    if (!r.has_next_element(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    if (!on_element(r)) {
      ok = false;
      break;
    }
  }
  r.leave();
  if (!ok) {
    r.end_seq_quiet();
    r.place();
    return false;
  }
  return r.end_seq();
}

// ---- enums without data, from text: "Name", or {"Name": null}. Any other value: "expected value".
bool read_unit_enum(TextReader& r, std::span<const std::string_view> names, int& index);

// ---- whole documents from text
// Runs decode(TextReader&) on `text` and requires only white space after the value. An error
// that no text frame placed (one from a top-level buffered enum) keeps line 0.
template <class F>
std::expected<void, Error> read_document(TextReader& r, std::string_view text, F&& decode) {
  r.reset(text);
  if (!decode(r) || !r.end()) return std::unexpected(r.error());
  return {};
}

}  // namespace vesk::json
