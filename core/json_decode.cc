/*
 * Reads an enum variant without data from text, either as a string or as a one-member object whose
 * value is null, and stores the index of the matching name.
 */
#include "json_decode.h"

namespace vesk::json {

bool read_unit_enum(TextReader& r, std::span<const std::string_view> names, int& index) {
  auto identifier = [&]() {
    std::string_view s;
    if (!r.read_str(s, "variant identifier")) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return r.fail(unknown_variant(s, names));
  };
  const int c = r.peek_ws();
  if (c < 0) return r.peek_error(ErrorCode::EofWhileParsingValue);
  if (c == '"') return identifier();
  if (c != '{') return r.peek_error(ErrorCode::ExpectedSomeValue);
  // {"Name": null}: the map form of a variant without data.
  if (!r.enter()) return false;
  r.bump();
  bool ok = identifier() && r.object_colon();
  if (ok) {
    const int v = r.peek_ws();
    if (v < 0) {
      ok = r.peek_error(ErrorCode::EofWhileParsingValue);
    } else if (v == 'n') {
      bool present;
      ok = r.read_option(present);
    } else {
      ok = r.peek_invalid_type("unit");
    }
  }
  // leave pairs with the enter above on both the success and the failure path.
  r.leave();
  if (!ok) return false;
  const int e = r.peek_ws();
  if (e == '}') {
    r.bump();
    return true;
  }
  // After the one member, anything but '}' is refused, so {"A": null, "B": null} fails here.
  return r.error_here(e < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedSomeValue);
}

}  // namespace vesk::json
