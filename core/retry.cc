#include "retry.h"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>
#include <variant>

#include "os_random.h"

namespace vesk {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// 80 bits that need to be unique rather than secret. Used only when the kernel refuses random
// bytes, which a working Linux never does: a run id must still be made, because the run task
// cannot report an error at that point. Mixes the clock, the thread and a process-wide counter.
void fallback_bytes(std::span<std::byte> out) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // splitmix64 spreads the mixed state over every output bit.
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &z, n);
  }
}

}  // namespace

std::uint64_t delay_seconds(const BackoffStrategy& backoff, std::uint32_t attempt) noexcept {
  const std::uint64_t n = attempt == 0 ? 0 : attempt - 1;  // retries already behind this one
  return std::visit(
      [n](const auto& b) -> std::uint64_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Fixed>) {
          return b.seconds;
        } else if constexpr (std::is_same_v<T, Exponential>) {
          const std::uint64_t power = n >= 64 ? kMax : std::uint64_t{1} << n;
          return std::min(sat_mul(b.base_seconds, power), b.max_seconds);
        } else {
          return std::min(sat_add(b.base_seconds, sat_mul(b.step_seconds, n)), b.max_seconds);
        }
      },
      backoff.v);
}

RunId new_run_id() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const std::int64_t ms = duration_cast<milliseconds>(since_epoch).count();
  const std::uint64_t time_bits = ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & ((1ULL << 48) - 1);

  std::array<std::byte, 10> random{};
  if (!os_random_bytes(random)) fallback_bytes(random);

  unsigned __int128 ulid = static_cast<unsigned __int128>(time_bits) << 80;
  for (std::size_t i = 0; i < random.size(); ++i) {
    ulid |= static_cast<unsigned __int128>(std::to_integer<unsigned>(random[i])) << (72 - 8 * i);
  }

  static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  RunId id(30, '\0');
  id[0] = 'r', id[1] = 'u', id[2] = 'n', id[3] = '_';
  for (int i = 29; i >= 4; --i) {  // least significant digit last; the first digit gets 3 bits
    id[i] = kAlphabet[static_cast<unsigned>(ulid & 31)];
    ulid >>= 5;
  }
  return id;
}

}  // namespace vesk
