// Plane reads of image sequences against the decoders alone:
// - 1,000 uncompressed 512 x 512 16-bit DICOM files: DICOMReader against
//   pydicom's pixel_array on the same files (timed by /usr/bin/python3);
// - 2048 x 2048 PNG (16-bit grey) and JPEG (RGB) planes: PNGReader and
//   JPEGReader against libpng's and libjpeg's own decoding loops.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/dicomreader.h"
#include "foundation/voxels/jpegreader.h"
#include "foundation/voxels/pngreader.h"

namespace {

// Generates its own DICOM, PNG and JPEG files and times how fast whole planes come back from them.
// Files() creates the data on first use and hands the same paths to the readers and to their
// yardsticks, so each pair decodes identical files. The PNG and JPEG yardsticks call the libraries
// in this process, while the DICOM one runs Python and takes the time it prints.
constexpr int kDicomFiles = 1000;
constexpr int kDicomSide = 512;
constexpr int kSide = 2048;

// Copies the value's bytes in memory order. The files are declared little-endian, so this relies
// on a little-endian host.
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Encodes one explicit-VR element: group, element, two letters of type, length, value. OW and OB
// take two zero bytes and a 32-bit length, the other types used here a 16-bit length.
// Element(0x28, 0x10, "US", U16(512)) gives the 10 bytes 28 00 10 00 55 53 02 00 00 02. DICOM
// values must have an even length, and the callers do the padding.
std::string Element(uint16_t g, uint16_t e, const char* vr, const std::string& value) {
  std::string b = U16(g) + U16(e) + std::string(vr, 2);
  const bool longLength = !std::strcmp(vr, "OW") || !std::strcmp(vr, "OB");
  b += longLength ? std::string(2, '\0') + U32(static_cast<uint32_t>(value.size()))
                  : U16(static_cast<uint16_t>(value.size()));
  return b + value;
}

// Writes the data once per process; removed at exit.
class Data {
 public:
  Data() {
    char folder[] = "/tmp/voxenta-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so the array must be writable and holds the real
    // path afterwards.
    if (!mkdtemp(folder)) std::abort();
    m_folder = folder;
    WriteDicom();
    WritePng();
    WriteJpeg();
  }
  ~Data() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where the plain one would throw
    // out of a destructor.
    std::filesystem::remove_all(m_folder, ec);
  }
  std::vector<std::string> dicom;
  std::string png, jpeg;

 private:
  void WriteDicom() {
    std::vector<uint16_t> pixels(size_t{kDicomSide} * kDicomSide);
    // The transfer syntax, explicit VR little endian. Its 19 characters are padded with a NUL to
    // an even 20, as UI values require.
    const std::string uid = std::string("1.2.840.10008.1.2.1") + '\0';
    for (int i = 0; i < kDicomFiles; ++i) {
      // Adding i makes each file's pixels differ from its neighbours'; values wrap at 65536.
      for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<uint16_t>(p * 7 + i);
      // Built before the header because the group length element in front of it states its size:
      // 14 bytes for the OB element plus 28 for the UI one, 42 in all.
      std::string meta = Element(2, 1, "OB", std::string("\0\1", 2)) + Element(2, 0x10, "UI", uid);
      std::string b = std::string(128, '\0') + "DICM" + Element(2, 0, "UL", U32(static_cast<uint32_t>(meta.size()))) + meta;
      b += Element(8, 0x60, "CS", "CT") + Element(0x20, 0x11, "IS", "1 ");
      // Instance numbers run from 1 to 1000, with a space added when the digit count is odd: "7"
      // becomes "7 " and "12" stays as it is.
      b += Element(0x20, 0x13, "IS", std::to_string(i + 1).append(std::to_string(i + 1).size() % 2, ' '));
      b += Element(0x28, 2, "US", U16(1)) + Element(0x28, 4, "CS", "MONOCHROME2 ");
      b += Element(0x28, 0x10, "US", U16(kDicomSide)) + Element(0x28, 0x11, "US", U16(kDicomSide));
      // 16 bits allocated, 16 stored, highest bit 15 and representation 0: unsigned samples that
      // fill the whole word.
      b += Element(0x28, 0x100, "US", U16(16)) + Element(0x28, 0x101, "US", U16(16));
      b += Element(0x28, 0x102, "US", U16(15)) + Element(0x28, 0x103, "US", U16(0));
      // A plane is 512 * 512 * 2 = 524288 bytes, more than a 16-bit length can hold, so it needs
      // the long form that OW gets.
      b += Element(0x7FE0, 0x10, "OW", std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 2));
      char name[32];
      // Zero padding makes the names sort in slice order, which the sorted glob in the Python
      // script relies on.
      std::snprintf(name, sizeof(name), "/im%04d.dcm", i);
      dicom.push_back(m_folder + name);
      FILE* f = std::fopen(dicom.back().c_str(), "wb");
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    }
  }
  void WritePng() {
    png = m_folder + "/plane.png";
    FILE* f = std::fopen(png.c_str(), "wb");
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_init_io(p, f);
    png_set_IHDR(p, info, kSide, kSide, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    std::vector<uint8_t> row(kSide * 2);
    for (int y = 0; y < kSide; ++y) {
      // x counts bytes here, 4096 to a row, not pixels. The pattern changes with x and y, so the
      // rows are not all alike.
      for (int x = 0; x < kSide * 2; ++x) row[x] = static_cast<uint8_t>((x * 3 + y) ^ (x >> 4));
      png_write_row(p, row.data());
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    std::fclose(f);
  }
  void WriteJpeg() {
    jpeg = m_folder + "/plane.jpg";
    FILE* f = std::fopen(jpeg.c_str(), "wb");
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // errors through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = kSide;
    c.image_height = kSide;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Must follow in_color_space, from which the defaults are derived, and come before
    // jpeg_start_compress.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(kSide * 3);
    while (c.next_scanline < c.image_height) {
      // Each row is the one above shifted by three bytes, or one pixel, and wraps at 256.
      // next_scanline is advanced by jpeg_write_scanlines, which is what ends the loop.
      for (int x = 0; x < kSide * 3; ++x) row[x] = static_cast<uint8_t>(x + c.next_scanline * 3);
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
  }
  std::string m_folder;
};

Data& Files() {
  static Data data;
  return data;
}

void BM_DICOMReaderSeries(benchmark::State& state) {
  DICOMReader reader;
  // Opening comes before the loop, so only the plane reads are timed.
  if (!reader.OpenFiles(Files().dicom)) state.SkipWithError("open failed");
  for (auto _ : state) {
    for (int z = 0; z < kDicomFiles; ++z) {
      // The z offset picks the file and a depth of 1 limits the read to its plane, so one pass
      // goes through the whole series.
      Raster plane = reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(kDicomSide, kDicomSide, 1), 0);
      if (!plane.Valid()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(plane.GetScanLinePtr(0, 0));
    }
  }
  // kIsRate divides the total by the elapsed time: 1000 planes a pass at 2 s a pass gives 500
  // planes/s.
  state.counters["planes/s"] = benchmark::Counter(double(kDicomFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DICOMReaderSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

// pydicom's pixel_array over the same files, timed inside the interpreter.
void BM_PydicomPixelArray(benchmark::State& state) {
  const std::string list = std::filesystem::path(Files().dicom[0]).parent_path().string();
  // The script is passed to the shell inside double quotes, so it may use only single quotes
  // itself.
  const std::string code =
      "import glob,sys,time,pydicom\n"
      "files=sorted(glob.glob(sys.argv[1]+'/*.dcm'))\n"
      "t=time.perf_counter()\n"
      "for f in files: pydicom.dcmread(f).pixel_array\n"
      "print(time.perf_counter()-t)\n";
  for (auto _ : state) {
    const std::string command = "/usr/bin/python3 -c \"" + code + "\" " + list;
    FILE* p = popen(command.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("pydicom run failed");
    if (p) pclose(p);
    // The script starts its clock after the imports and the file listing, so interpreter start-up
    // is not counted.
    state.SetIterationTime(seconds);
  }
  state.counters["planes/s"] = benchmark::Counter(double(kDicomFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PydicomPixelArray)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Shared by the PNG and JPEG benchmarks: opens the single file once, then reads its whole plane in
// each pass.
template <class Reader>
void ReaderPlane(benchmark::State& state, const std::string& file) {
  Reader reader;
  if (!reader.OpenFiles({file})) state.SkipWithError("open failed");
  for (auto _ : state) {
    Raster plane = reader.ReadBlock(glm::ivec3(0), glm::ivec3(kSide, kSide, 1), 0);
    if (!plane.Valid()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(plane.GetScanLinePtr(0, 0));
  }
}

void BM_PNGReaderPlane(benchmark::State& state) { ReaderPlane<PNGReader>(state, Files().png); }
BENCHMARK(BM_PNGReaderPlane)->Unit(benchmark::kMillisecond);

void BM_LibpngDecode(benchmark::State& state) {
  // Allocated once and overwritten in each pass, so the loop does not time the allocation.
  std::vector<uint8_t> image(size_t{kSide} * kSide * 2);
  std::vector<png_bytep> rows(kSide);
  // png_read_image takes one pointer per row; a row is 4096 bytes, so row 3 starts at byte 12288.
  for (int y = 0; y < kSide; ++y) rows[y] = image.data() + static_cast<size_t>(y) * kSide * 2;
  for (auto _ : state) {
    FILE* f = std::fopen(Files().png.c_str(), "rb");
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_init_io(p, f);
    png_read_info(p, info);
    // PNG stores 16-bit samples high byte first, and this swaps them to little-endian order. It
    // has to be requested before png_read_update_info, which puts the transformations into effect.
    png_set_swap(p);
    png_read_update_info(p, info);
    png_read_image(p, rows.data());
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);

void BM_JPEGReaderPlane(benchmark::State& state) { ReaderPlane<JPEGReader>(state, Files().jpeg); }
BENCHMARK(BM_JPEGReaderPlane)->Unit(benchmark::kMillisecond);

void BM_LibjpegDecode(benchmark::State& state) {
  std::vector<uint8_t> image(size_t{kSide} * kSide * 3);
  for (auto _ : state) {
    FILE* f = std::fopen(Files().jpeg.c_str(), "rb");
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    // jpeg_read_scanlines advances output_scanline by the rows it delivered, so the next row's
    // address follows from it. All rows must be read before jpeg_finish_decompress.
    while (c.output_scanline < c.output_height) {
      JSAMPROW r = image.data() + size_t{c.output_scanline} * kSide * 3;
      jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  // Only the Python modules are checked, since libpng and libjpeg are linked into this program.
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "pydicom", "python3-pydicom"}, {Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
