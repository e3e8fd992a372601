#include "os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "os_fs.h"

namespace vesk {

Result<void> os_random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may be cut short by a signal, so loop until
    // the whole buffer is filled.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal arrived before any byte was produced: ask again
      return fail(os::os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vesk
