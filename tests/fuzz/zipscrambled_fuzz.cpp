// The data archive: ZIP entries whose names and bytes are scrambled under
// the archive's key.
#include "fuzzing.h"
#include "ziparchive.h"

VX_FUZZ_TARGET(zipscrambled) {
  vxfuzz::ReadArchive(data, size, vxfuzz::kArchiveKey);
  return 0;
}
