// The sanitizer build compiles with clang, which Debian's ITK headers refuse:
// there, every image-series call fails as a damaged series would.
#include "foundation/voxels/imageprocessing/registration/detail/seriesimage.h"

#include <stdexcept>

namespace Registration::detail {

namespace {
[[noreturn]] void Unavailable(const std::string& path) {
  throw std::runtime_error("image series are not read in the sanitizer build: " + path);
}
}  // namespace

SeriesImagePtr ReadImageSeries(const std::vector<std::string>& names) {
  Unavailable(names.empty() ? std::string() : names.front());
}
void WriteStretched(const SeriesImage&, const std::string& path) { Unavailable(path); }
void WriteUnchanged(const SeriesImage&, const std::string& path) { Unavailable(path); }
void WriteStretchedFile(const std::string& source, const std::string&) { Unavailable(source); }

}  // namespace Registration::detail
