// ZIP archives: the central directory, every entry by number and by path,
// and unpacking into a folder (as the metadata archive is unpacked).
#include "fuzzing.h"
#include "ziparchive.h"

VX_FUZZ_TARGET(zip) {
  vxfuzz::ReadArchive(data, size, "");
  return 0;
}
