#pragma once
// Secure random bytes from the operating system's random source.

#include <cstddef>
#include <span>

#include "engine_error.h"

namespace vesk {

// Fills `out` entirely with bytes from the kernel's cryptographically secure generator. Blocks
// only while that generator is still unseeded early in boot. Fails with LogIo carrying the OS text
// when no secure source answers; never returns fewer bytes than asked for.
Result<void> os_random_bytes(std::span<std::byte> out);

}  // namespace vesk
