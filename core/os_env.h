#pragma once
// Environment variables, the one OS service of this kind the system reads.

#include <optional>
#include <string>

namespace vesk::os {

// The value of the variable `name` when it is set and is valid UTF-8 text (an empty value
// included); nothing otherwise.
std::optional<std::string> env_text(const char* name);

// The value of the variable `name` as the bytes it is, when it is set (an empty value included);
// nothing otherwise. For a caller that must tell a value that is not UTF-8 from an unset one.
std::optional<std::string> env_bytes(const char* name);

}  // namespace vesk::os
