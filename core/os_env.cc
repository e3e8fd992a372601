#include "os_env.h"

#include <cstdlib>

#include "utf8.h"

namespace vesk::os {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !check_utf8(value).ok) return std::nullopt;
  return std::string(value);
}

}  // namespace vesk::os
