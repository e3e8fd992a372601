#pragma once
// A buffered JSON value: a whole value read ahead of decoding, so that a record can look at all
// of its members before it decodes any (tagged enums, events, control requests). Objects keep
// their members in text order and keep duplicate keys for the decoder to refuse.
//
// The value is a flat array of nodes in pre-order; a container's children follow it and `end`
// is the index just past its subtree, so skipping a member costs nothing. A string that the text
// holds unchanged (no escapes) is a reference into that text, which must therefore outlive the
// Buffered's use; strings that were unescaped live in the Buffered's own arena. Clearing keeps
// the capacity: one Buffered reused line after line allocates nothing once warm.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_error.h"
#include "json_value.h"

namespace vesk::json {

class Buffered {
 public:
  // Only the fields of the node's kind are meaningful.
  struct Node {
    Kind kind;
    bool b;                   // Bool
    bool in_source;           // String: the bytes are in the source text, not the arena
    std::uint32_t count;      // Array: elements; Object: members (each a key node + value subtree)
    std::uint32_t end;        // index one past this node's subtree
    std::uint32_t str_len;    // String
    std::uint64_t str_off;    // String
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
    } num;                    // U64, I64, F64
  };

  void clear() {
    used_ = 0;
    strings_.clear();
    source_ = {};
  }
  bool empty() const { return used_ == 0; }
  std::uint32_t size() const { return used_; }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::string_view str(const Node& n) const {
    return std::string_view(n.in_source ? source_.data() : strings_.data(), n.in_source ? source_.size() : strings_.size())
        .substr(n.str_off, n.str_len);
  }

  // What a data error shows for the node ("integer `5`", "map", ...); valid while this lives.
  Unexpected unexpected(std::uint32_t i) const;
  // The node as a generic JSON value (for an object the last of duplicate keys wins).
  Value to_value(std::uint32_t i = 0) const;

  // ---- building (used by the text reader)
  std::uint32_t push(Kind k) {
    // The vector only grows; `used_` counts the live nodes, so a reused Buffered neither
    // reallocates nor re-initialises storage line after line.
    if (used_ == nodes_.size()) nodes_.resize(nodes_.empty() ? 64 : 2 * nodes_.size());
    Node& n = nodes_[used_];
    n.kind = k;
    n.count = 0;
    n.end = ++used_;
    return used_ - 1;
  }
  Node& at(std::uint32_t i) { return nodes_[i]; }
  void set_string(std::uint32_t i, std::string_view s) {
    nodes_[i].in_source = false;
    nodes_[i].str_off = strings_.size();
    nodes_[i].str_len = static_cast<std::uint32_t>(s.size());
    strings_.append(s);
  }
  // The text that in_source strings refer to (one text per Buffered).
  void set_source(std::string_view text) { source_ = text; }
  void set_source_string(std::uint32_t i, std::size_t off, std::size_t len) {
    nodes_[i].in_source = true;
    nodes_[i].str_off = off;
    nodes_[i].str_len = static_cast<std::uint32_t>(len);
  }
  void close(std::uint32_t i, std::uint32_t count) {
    nodes_[i].count = count;
    nodes_[i].end = used_;
  }

 private:
  std::vector<Node> nodes_;
  std::uint32_t used_ = 0;
  std::string strings_;
  std::string_view source_;
};

}  // namespace vesk::json
