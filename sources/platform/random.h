// Random bytes from the system's source (the kernel's generator), for values
// others must not guess, such as access codes.
// Thread-safe.
#pragma once

#include <cstddef>

namespace Platform {

// Fills the buffer; false (buffer contents undefined) when the source
// failed, which is not expected once the system has started.
bool FillRandomBytes(void* buffer, size_t size);

}  // namespace Platform
