// voxenta-hdf5probe FILE: opens an HDF5 file with the volume reader and reads
// every stored chunk, in a process of its own (see hdf5probe.h). Exit
// status 0: the reader accepted the file; 3: it refused it; anything else,
// or no end at all, means the file must not be opened in the application.
#include <cstdarg>
#include <cstdio>

#include "foundation/voxels/hdf5probe.h"
#include "qxframework/qxassert.h"

namespace {

void ToStandardError(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: voxenta-hdf5probe FILE\n");
    return 2;
  }
  LoggingFunc = &ToStandardError;
  HDF5Probe::SetEnabled(false);  // this is the check
  return HDF5Probe::RunProbe(argv[1]);
}
