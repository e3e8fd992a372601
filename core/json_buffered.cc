/*
 * Turns the nodes of a Buffered back into data-error descriptions and generic Values, both by
 * index into the flat pre-order node array. to_value recurses into each child subtree and jumps
 * from one child to the next through its end index.
 */
#include "json_buffered.h"

namespace vesk::json {

Unexpected Buffered::unexpected(std::uint32_t i) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Kind::Null: return Unexpected::null();
    case Kind::Bool: return Unexpected::boolean(n.b);
    case Kind::U64: return Unexpected::unsigned_int(n.num.u);
    case Kind::I64: return Unexpected::signed_int(n.num.i);
    case Kind::F64: return Unexpected::floating(n.num.f);
    case Kind::String: return Unexpected::str(str(n));
    case Kind::Array: return Unexpected::seq();
    case Kind::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

Value Buffered::to_value(std::uint32_t i) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(n.b);
    case Kind::U64: return Value(n.num.u);
    case Kind::I64: return Value(n.num.i);
    case Kind::F64: return Value(n.num.f);
    case Kind::String: return Value(str(n));
    case Kind::Array: {
      Value::Array a;
      a.reserve(n.count);
      // The first child sits at i + 1, and each child's end is its next sibling's index: for
      // [1,[2]] the children are nodes 1 and 2, and node 2's end, 4, equals n.end.
      for (std::uint32_t c = i + 1; c < n.end; c = nodes_[c].end) a.push_back(to_value(c));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Value v = Value::object();
      for (std::uint32_t c = i + 1; c < n.end;) {
        // Each member is a key string node followed by its value subtree, so the next key starts
        // where the value ends.
        const std::uint32_t val = c + 1;
        v.set(str(nodes_[c]), to_value(val));
        c = nodes_[val].end;
      }
      return v;
    }
  }
  return Value();
}

}  // namespace vesk::json
