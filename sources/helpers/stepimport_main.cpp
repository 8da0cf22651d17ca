// voxenta-stepimport FILE OUT: reads and meshes a STEP file with
// OpenCASCADE in a process of its own and writes the triangle soup into OUT
// (see stepimport.h). Exit status 0: written; 3: refused, the reason on the
// last line of standard error; 4: OUT could not be written; anything else,
// or no end at all, means the file must not be read in the application.
#include <cstdarg>
#include <cstdio>

#include "foundation/meshset/stepimport.h"
#include "qxframework/qxassert.h"

namespace {

void ToStandardError(const char* format, va_list args) {
  std::vfprintf(stderr, format, args);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: voxenta-stepimport FILE OUT\n");
    return 2;
  }
  LoggingFunc = &ToStandardError;
  return StepImport::RunHelper(argv[1], argv[2]);
}
