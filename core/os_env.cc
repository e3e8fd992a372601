/*
 * Reads environment variables with std::getenv into owned strings; env_text also drops values that
 * fail the UTF-8 check.
 */
#include "os_env.h"

#include <cstdlib>

#include "utf8.h"

namespace vesk::os {

std::optional<std::string> env_text(const char* name) {
  auto value = env_bytes(name);
  if (!value || !check_utf8(*value).ok) return std::nullopt;
  return value;
}

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vesk::os
