// Plane reads of an uncompressed 16-bit TIFF stack: TIFFReader against
// libtiff's own strip loop over the same file (one handle, one buffer).
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/voxels/tiffreader.h"

namespace {

// Measures how fast whole planes come out of one generated multi-page TIFF, with 1 to 8 threads
// reading at once. The first benchmark to ask for the path triggers the writing of the file,
// outside the timed loops, and the other benchmarks reuse it. Each loop steps through the pages in
// turn and counts the same bytes per plane, so the throughputs compare directly.
constexpr uint32_t kSide = 2048;
constexpr int kPages = 8;

// Writes the stack once per process; removed at exit.
class StackFile {
 public:
  StackFile() {
    char folder[] = "/tmp/voxenta-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    m_folder = folder;
    m_path = m_folder + "/stack.tif";
    TIFF* t = TIFFOpen(m_path.c_str(), "w");
    std::vector<uint16_t> row(kSide);
    for (int page = 0; page < kPages; ++page) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      // Set after width, bit depth and samples, because libtiff derives the default strip height
      // from the size of a row.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      for (uint32_t y = 0; y < kSide; ++y) {
        // The largest value, 2047 * 7 + 2047 * 13 + 7 = 40947, fits 16 bits, so nothing wraps.
        for (uint32_t x = 0; x < kSide; ++x) row[x] = static_cast<uint16_t>(x * 7 + y * 13 + page);
        TIFFWriteScanline(t, row.data(), y, 0);
      }
      // Ends the page and starts an empty directory, which is why every tag is set again for each
      // page.
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
  }
  ~StackFile() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_folder;
  std::string m_path;
};

const std::string& StackPath() {
  // Initialisation of a local static is thread-safe: benchmark threads arriving together wait
  // until one has written the file.
  static StackFile file;
  return file.Path();
}

// 2048 * 2048 * 2 = 8,388,608 bytes.
constexpr int64_t kPlaneBytes = int64_t{kSide} * kSide * 2;

void BM_TIFFReaderPlane(benchmark::State& state) {
  // One reader serves all threads and all thread counts, so ReadBlock runs concurrently on it; it
  // is never deleted.
  static TIFFReader* reader = [] {
    auto* r = new TIFFReader();
    r->OpenFile(StackPath());
    return r;
  }();
  int z = 0;
  for (auto _ : state) {
    Raster plane = reader->ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(kSide, kSide, 1), 0);
    if (!plane.Valid()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(plane.GetScanLinePtr(0, 0));
    z = (z + 1) % kPages;
  }
  state.SetBytesProcessed(state.iterations() * kPlaneBytes);
}
BENCHMARK(BM_TIFFReaderPlane)->ThreadRange(1, 8)->UseRealTime();

void BM_LibtiffStripLoop(benchmark::State& state) {
  // Each thread opens its own handle, since the current directory is state of the handle. The "m"
  // turns memory mapping off.
  TIFF* t = TIFFOpen(StackPath().c_str(), "rm");
  std::vector<uint8_t> plane(static_cast<size_t>(kPlaneBytes));
  int z = 0;
  for (auto _ : state) {
    TIFFSetDirectory(t, static_cast<tdir_t>(z));
    const tstrip_t strips = TIFFNumberOfStrips(t);
    uint8_t* at = plane.data();
    for (tstrip_t s = 0; s < strips; ++s) {
      // A size of -1 asks for the whole strip; the returned count places the next one directly
      // behind it.
      const tmsize_t got = TIFFReadEncodedStrip(t, s, at, -1);
      if (got < 0) state.SkipWithError("strip failed");
      at += got;
    }
    benchmark::DoNotOptimize(plane.data());
    z = (z + 1) % kPages;
  }
  TIFFClose(t);
  state.SetBytesProcessed(state.iterations() * kPlaneBytes);
}
BENCHMARK(BM_LibtiffStripLoop)->ThreadRange(1, 8)->UseRealTime();

// The same loop into a new zeroed buffer per plane, as a reader that hands out
// a fresh raster per read must allocate.
void BM_LibtiffStripLoopNewBuffer(benchmark::State& state) {
  TIFF* t = TIFFOpen(StackPath().c_str(), "rm");
  int z = 0;
  for (auto _ : state) {
    // Allocating, zeroing and freeing the buffer all fall inside the timed loop.
    std::vector<uint8_t> plane(static_cast<size_t>(kPlaneBytes));
    TIFFSetDirectory(t, static_cast<tdir_t>(z));
    const tstrip_t strips = TIFFNumberOfStrips(t);
    uint8_t* at = plane.data();
    for (tstrip_t s = 0; s < strips; ++s) {
      const tmsize_t got = TIFFReadEncodedStrip(t, s, at, -1);
      if (got < 0) state.SkipWithError("strip failed");
      at += got;
    }
    benchmark::DoNotOptimize(plane.data());
    z = (z + 1) % kPages;
  }
  TIFFClose(t);
  state.SetBytesProcessed(state.iterations() * kPlaneBytes);
}
BENCHMARK(BM_LibtiffStripLoopNewBuffer)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
