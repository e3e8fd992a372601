#pragma once
// The text forms of JSON numbers as this system writes them.

#include <cstdint>
#include <string>

namespace vesk::json {

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Shortest text that reads back as the same double: plain notation with at least one fraction
// digit for magnitudes in [1e-5, 1e16) ("30.0", "0.00001"), otherwise one digit, the other digits
// after a point when there are any, "e", the exponent's sign and the exponent ("1e+16",
// "2.5e-7"). Not finite: "null".
void append_f64(std::string& out, double v);

}  // namespace vesk::json
