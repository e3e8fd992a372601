/*
 * Implements object lookup, member setting and array appending on Value, turning a null into the
 * needed container first, and renders a value as compact text through a Writer.
 */
#include "json_value.h"

#include "json_writer.h"

namespace vesk::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::set(std::string_view key, Value v) {
  // Only null is converted; any other non-object kind makes as_object throw.
  if (is_null()) v_ = Object{};
  auto& o = as_object();
  auto it = o.find(key);
  if (it != o.end()) {
    it->second = std::move(v);
    return it->second;
  }
  return o.emplace(std::string(key), std::move(v)).first->second;
}

Value& Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  auto& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

std::string Value::dump() const {
  std::string out;
  Writer w(out);
  w.value(*this);
  return out;
}

}  // namespace vesk::json
