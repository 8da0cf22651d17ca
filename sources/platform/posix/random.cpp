#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace Platform {

bool FillRandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // Large requests may come back short, and a signal may interrupt a wait
    // for the pool at early boot.
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace Platform
