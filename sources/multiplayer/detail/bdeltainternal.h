// Seams of the binary delta codec for its tests: the allocation function
// every buffer of the codec goes through, and the checked diff's last step
// on a given op stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BDeltaInternal {

// realloc's contract: (null, size) allocates, null means no memory. Blocks
// are released with std::free.
using Reallocate = void* (*)(void* block, size_t size);

// Installs `reallocate` for all threads (null restores std::realloc) and
// returns the previous one.
Reallocate SetReallocate(Reallocate reallocate);

// What BDeltaDiffChecked does with the op stream of a successful diff: it
// returns the op stream when it is not longer than the new string and
// patches the old string into exactly the new string; a stream that fails
// that check is logged and answered with the literal patch.
int ChooseOpStreamOrLiteral(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
                            const uint8_t* opStream, size_t opStreamLength, uint8_t** patch, size_t* patchLength);

}  // namespace BDeltaInternal
