// A small host: opens a TIFF file or a folder of TIFF files as a volume through
// the library, reads it plane by plane and prints what it holds. Optionally
// writes one plane, halved twice, as a raster file.
//
//   voxenta_info <file.tif | folder> [--export-plane z out.raster]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/tiffreader.h"
#include "qxframework/qxassert.h"

namespace {

void PrintToStderr(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

// Looks only at the folder itself, not at subfolders, and matches four exact spellings, so "a.Tif"
// is skipped. An unreadable folder makes the iterator throw, which main catches around the opening
// step.
std::vector<std::string> TiffFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".tif" || ext == ".tiff" || ext == ".TIF" || ext == ".TIFF"))
      files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting makes the file order repeatable. The
  // comparison is by character, so "10.tif" comes before "2.tif" unless the numbers are
  // zero-padded.
  std::sort(files.begin(), files.end());
  return files;
}

// Adds one plane to running totals that the caller initialises. T must match the stored data type
// and the plane must have one channel, because each row is read as size.x consecutive values of T.
template <typename T>
void Accumulate(const Raster& plane, double& sum, double& lo, double& hi) {
  const glm::ivec3 size = plane.GetSize();
  for (int y = 0; y < size.y; ++y) {
    const T* row = reinterpret_cast<const T*>(plane.GetScanLinePtr(y, 0));
    for (int x = 0; x < size.x; ++x) {
      const double v = static_cast<double>(row[x]);
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.tif | folder> [--export-plane z out.raster]\n", argv[0]);
    return 2;
  }
  // Set before the reader exists, so messages logged through this hook during opening go to
  // stderr, apart from the report on stdout.
  LoggingFunc = &PrintToStderr;
  const std::string source = argv[1];

  auto reader = std::make_shared<TIFFReader>();
  try {
    if (std::filesystem::is_directory(source)) {
      const std::vector<std::string> files = TiffFilesIn(source);
      if (files.empty()) {
        std::fprintf(stderr, "no TIFF files in %s\n", source.c_str());
        return 1;
      }
      reader->OpenFiles(files, false);
    } else {
      reader->OpenFile(source);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), e.what());
    return 1;
  }
  DataProvider provider(reader);

  const glm::ivec3 size = provider.GetSize();
  const glm::vec3 voxel = provider.GetVoxelDimensions();
  std::printf("source      %s\n", source.c_str());
  std::printf("size        %d x %d x %d voxels, %d frame(s)\n", size.x, size.y, size.z, provider.GetFrameCount());
  std::printf("data type   %s, %d channel(s), %zu bytes per voxel\n",
              ProjectIO::GetDataTypeAsString(provider.GetDataType()).c_str(),
              static_cast<int>(provider.GetChannelsCount()), provider.GetBytesPerVoxel());
  std::printf("voxel size  %g x %g x %g\n", voxel.x, voxel.y, voxel.z);

  // The limits start beyond the range of every type handled below (a float ends near 3.4e38), so
  // the first ordinary value replaces both.
  double sum = 0, lo = 1e300, hi = -1e300;
  uint64_t count = 0;
  const bool singleChannel = provider.GetChannelsCount() == 1;
  for (int z = 0; z < size.z; ++z) {
    // One plane is held at a time, so memory use does not grow with the depth of the volume.
    Raster plane = provider.ReadBlock({0, 0, z}, {size.x, size.y, 1}, 0);
    if (!plane.Valid()) {
      std::fprintf(stderr, "plane %d could not be read\n", z);
      return 1;
    }
    // Planes with several channels are still read, which checks that they can be, but count stays
    // 0 and no values line is printed.
    if (!singleChannel) continue;
    switch (provider.GetDataType()) {
      case ProjectIO::UINT8: Accumulate<uint8_t>(plane, sum, lo, hi); break;
      case ProjectIO::UINT16: Accumulate<uint16_t>(plane, sum, lo, hi); break;
      case ProjectIO::UINT32: Accumulate<uint32_t>(plane, sum, lo, hi); break;
      case ProjectIO::FLOAT: Accumulate<float>(plane, sum, lo, hi); break;
      default: break;
    }
    // The cast comes first so the product is formed in 64 bits: 50000 x 50000 is 2500000000, too
    // large for a 32-bit int.
    count += static_cast<uint64_t>(size.x) * size.y;
  }
  if (count) std::printf("values      min %g, max %g, mean %.3f\n", lo, hi, sum / static_cast<double>(count));
  std::printf("read        %d planes\n", size.z);

  for (int i = 2; i < argc; ++i) {
    // The option needs two arguments after it: at i = 2 argc must be at least 5, otherwise it is
    // passed over silently. Repeating the option exports again.
    if (std::strcmp(argv[i], "--export-plane") == 0 && i + 2 < argc) {
      const int z = std::atoi(argv[i + 1]);
      Raster plane = provider.ReadBlock({0, 0, z}, {size.x, size.y, 1}, 0);
      Raster half = plane.DownSample2X().DownSample2X();
      half.Export(argv[i + 2]);
      std::printf("exported    plane %d at quarter size %d x %d to %s\n", z, half.GetSize().x, half.GetSize().y,
                  argv[i + 2]);
    }
  }
  return 0;
}
