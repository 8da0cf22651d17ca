/*
 * Exercises the two export functions, WriteTIFFImage for all channels and WriteTIFFImageChannels
 * for those a mask selects, and lets other programs judge the files: tiffinfo for the tags,
 * tifffile for the pixels. PaddedInput makes rows in the layout of Raster, and the same bytes go
 * to the writer and, through a raw file, to the Python script that works out the expected pixels.
 * The remaining tests tie each outcome to its result code and to what is found on disk: paths that
 * cannot be opened, images without pixels, writes that fail midway, wide file names and exports
 * running side by side.
 */
#include "foundation/voxels/tiffwriter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxcommon/stringencoding.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// In the tables this value also picks the function: a case that carries it goes through
// WriteTIFFImage, which takes no mask, and other masks go through WriteTIFFImageChannels.
constexpr unsigned kAllChannels = ~0u;

// Reads the TIFF with tifffile and compares it with the channels `mask`
// selects from the padded input rows (every row at a multiple of 4 bytes).
const char* const kReadBack = R"(
import sys, numpy as np, tifffile
tif, raw, w, h, bpp, ch, isfloat, mask = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:9])
bits = bpp * 8 // ch
dtype = np.dtype(('f' if isfloat else 'u') + str(bits // 8)).newbyteorder('<')
stride = (w * bpp + 3) // 4 * 4
rows = np.fromfile(raw, np.uint8)[:h * stride].reshape(h, stride)[:, :w * bpp]
pixels = np.ascontiguousarray(rows).view(dtype).reshape(h, w, ch)
chosen = [k for k in range(ch) if k < 8 and (mask >> k) & 1]
want = pixels[:, :, chosen]
if len(chosen) == 1:
    want = want[:, :, 0]
got = tifffile.imread(tif)
with tifffile.TiffFile(tif) as f:
    page = f.pages[0]
    print('photometric', int(page.photometric), 'sampleformat', int(page.sampleformat), 'extrasamples', list(page.extrasamples))
if got.dtype.newbyteorder('=') != want.dtype.newbyteorder('=') or got.shape != want.shape:
    sys.exit('read %s %s, want %s %s' % (got.dtype, got.shape, want.dtype, want.shape))
if got.astype(want.dtype).tobytes() != want.tobytes():
    sys.exit('pixels differ:\n%s\n%s' % (got, want))
)";

// Input rows as Raster keeps them: padded to 4 bytes, padding bytes non-zero
// here so that copying them shows.
std::vector<unsigned char> PaddedInput(int width, int height, int bytesPerPixel) {
  // Rounds the row up to a multiple of 4: 5 pixels of 3 bytes are 15 bytes and take 16, while 3
  // pixels of 4 bytes stay at 12. The script computes its stride by the same rule, so the two have
  // to change together.
  const size_t stride = (size_t(width) * size_t(bytesPerPixel) + 3) / 4 * 4;
  std::vector<unsigned char> data(stride * size_t(height));
  // The values run 11, 48, 85 and so on, and 37 is odd, so 256 bytes pass before the sequence
  // repeats; a shifted row or swapped channels change the picture.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 37 + 11) & 255);
  return data;
}

std::string WriteRaw(const vxtest::TempDir& dir, const std::string& name, const std::vector<unsigned char>& data) {
  const std::string path = dir.File(name);
  // Built from the iterator pair, so zero bytes among the data do not cut the string short.
  vxtest::WriteFile(path, std::string(data.begin(), data.end()));
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TIFFWriter, LayoutsReadBackWithTheirTags) {
  struct Case {
    const char* name;
    int width, height, bytesPerPixel, channels;
    bool floatSamples;
    unsigned mask;
    std::vector<std::string> tags;  // tiffinfo lines expected
  };
  const std::string grey = "Photometric Interpretation: min-is-black";
  const std::string rgb = "Photometric Interpretation: RGB color";
  const std::string ieee = "Sample Format: IEEE floating point";
  // Bit k of the mask selects channel k. 5 takes channels 0 and 2, and two channels are tagged as
  // grey; 7 takes three and gives RGB. 0x102 has bits 1 and 8 set, of which only channel 1 counts,
  // so one sample per pixel remains.
  const std::vector<Case> cases = {
      {"R8", 5, 3, 1, 1, false, kAllChannels, {"Bits/Sample: 8", "Samples/Pixel: 1", grey}},
      {"R16", 3, 4, 2, 1, false, kAllChannels, {"Bits/Sample: 16", "Samples/Pixel: 1", grey}},
      {"RG16", 3, 3, 4, 2, false, kAllChannels, {"Bits/Sample: 16", "Samples/Pixel: 2", grey, "Extra Samples: 1<unspecified>"}},
      {"RGB8", 5, 3, 3, 3, false, kAllChannels, {"Bits/Sample: 8", "Samples/Pixel: 3", rgb}},
      {"RGBA8", 3, 2, 4, 4, false, kAllChannels, {"Samples/Pixel: 4", rgb, "Extra Samples: 1<unassoc-alpha>"}},
      {"RGB16", 5, 2, 6, 3, false, kAllChannels, {"Bits/Sample: 16", "Samples/Pixel: 3", rgb}},
      {"R32 unsigned", 3, 3, 4, 1, false, kAllChannels, {"Bits/Sample: 32", grey}},
      {"RF", 5, 3, 4, 1, true, kAllChannels, {"Bits/Sample: 32", "Samples/Pixel: 1", grey, ieee}},
      {"RGBF", 3, 2, 12, 3, true, kAllChannels, {"Bits/Sample: 32", "Samples/Pixel: 3", rgb, ieee}},
      {"RGBA8 mask 5", 7, 2, 4, 4, false, 5, {"Bits/Sample: 8", "Samples/Pixel: 2", grey}},
      {"RGBA8 mask 7", 3, 3, 4, 4, false, 7, {"Samples/Pixel: 3", rgb}},
      {"RGB16 mask 6", 5, 3, 6, 3, false, 6, {"Bits/Sample: 16", "Samples/Pixel: 2", grey}},
      {"RG8 mask bit 8 ignored", 5, 2, 2, 2, false, 0x102, {"Samples/Pixel: 1", grey}},
      {"RGBF mask 5", 3, 2, 12, 3, true, 5, {"Samples/Pixel: 2", ieee}},
  };
  vxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> input = PaddedInput(c.width, c.height, c.bytesPerPixel);
    // Each case overwrites input.raw, so the comparison has to run before the next case begins.
    const std::string raw = WriteRaw(dir, "input.raw", input);
    const std::string tif = dir.File(std::string(c.name) + ".tif");
    const std::wstring wide = StringToWString(tif);
    const int result = c.mask == kAllChannels
                           ? WriteTIFFImage(input.data(), c.width, c.height, c.bytesPerPixel, c.channels, wide, c.floatSamples)
                           : WriteTIFFImageChannels(input.data(), c.width, c.height, c.bytesPerPixel, c.channels, c.mask,
                                                    wide, c.floatSamples);
    ASSERT_EQ(result, TIFFWriterResult::kWritten);

    const vxtest::ProcessResult info = vxtest::RunProcess({"tiffinfo", tif});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    for (const std::string& tag : c.tags) EXPECT_NE(info.output.find(tag), std::string::npos) << tag << "\n" << info.output;
    EXPECT_NE(info.output.find("Compression Scheme: None"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Orientation: row 0 top, col 0 lhs"), std::string::npos) << info.output;
    // Integer samples are expected to carry no sample format tag at all; only the float cases list
    // one.
    if (!c.floatSamples) {
      EXPECT_EQ(info.output.find("Sample Format"), std::string::npos) << info.output;
    }
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;

    // The arguments follow the order in which the script unpacks them. The mask is cut to 16 bits,
    // so kAllChannels arrives as 65535, while 0x102 keeps its bit 8 and the script must ignore it
    // just as the writer does.
    const vxtest::ProcessResult pixels = vxtest::RunPython(
        kReadBack, {tif, raw, std::to_string(c.width), std::to_string(c.height), std::to_string(c.bytesPerPixel),
                    std::to_string(c.channels), c.floatSamples ? "1" : "0", std::to_string(c.mask & 0xffffu)});
    EXPECT_ORACLE_OK(pixels);
  }
}

TEST(TIFFWriter, UnopenablePathReportsAndWritesNothing) {
  vxtest::TempDir dir;
  // The parent folders do not exist, and the writer is expected to fail rather than create them.
  const std::string path = dir.File("missing/folder/image.tif");
  const std::vector<unsigned char> input = PaddedInput(4, 4, 1);
  // The open error goes to standard output and not to the log. One capture spans both calls, so
  // the expected text holds the same line twice.
  testing::internal::CaptureStdout();
  const int result = WriteTIFFImage(input.data(), 4, 4, 1, 1, StringToWString(path));
  const int masked = WriteTIFFImageChannels(input.data(), 4, 4, 1, 1, 1, StringToWString(path));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, TIFFWriterResult::kNotOpened);
  EXPECT_EQ(masked, TIFFWriterResult::kNotOpened);
  EXPECT_EQ(out, "TIFFOpen Error: " + path + "\nTIFFOpen Error: " + path + "\n");
  EXPECT_FALSE(Exists(path));
}

TEST(TIFFWriter, ImagesThatDescribeNoPixelsAreRefusedBeforeOpening) {
  struct Case {
    const char* name;
    bool data;
    int width, height, bytesPerPixel, channels;
    bool floatSamples;
    unsigned mask;
  };
  // 0xfc sets bits 2 to 7, none of which exists in an image of two channels. Three bytes for two
  // channels leave no whole sample size, and a float sample of one byte has no format to be
  // written in.
  const Case cases[] = {
      {"mask selects no channel", true, 4, 4, 4, 4, false, 0},
      {"mask selects only channels beyond the count", true, 4, 4, 2, 2, false, 0xfc},
      {"no data", false, 4, 4, 1, 1, false, kAllChannels},
      {"zero width", true, 0, 4, 1, 1, false, kAllChannels},
      {"negative height", true, 4, -1, 1, 1, false, kAllChannels},
      {"no channels", true, 4, 4, 1, 0, false, kAllChannels},
      {"bytes not a multiple of the channels", true, 4, 4, 3, 2, false, kAllChannels},
      {"8-bit float", true, 4, 4, 1, 1, true, kAllChannels},
  };
  vxtest::TempDir dir;
  // The largest case describes 4 * 4 * 4 = 64 bytes, so the buffer covers each of them and the
  // refusal has to come from the description alone.
  const std::vector<unsigned char> input(256, 7);
  for (const Case& c : cases) {
    vxtest::LogCapture log;
    const std::string path = dir.File("refused.tif");
    const unsigned char* data = c.data ? input.data() : nullptr;
    const int result = c.mask == kAllChannels
                           ? WriteTIFFImage(data, c.width, c.height, c.bytesPerPixel, c.channels, StringToWString(path),
                                            c.floatSamples)
                           : WriteTIFFImageChannels(data, c.width, c.height, c.bytesPerPixel, c.channels, c.mask,
                                                    StringToWString(path), c.floatSamples);
    // The code is the same as for a path that cannot be opened; the log message and the absent
    // file are what mark a refusal here.
    EXPECT_EQ(result, TIFFWriterResult::kNotOpened) << c.name;
    EXPECT_FALSE(Exists(path)) << c.name;
    EXPECT_TRUE(log.Contains("not written")) << c.name;
  }
}

// A file size limit makes the strip writes fail part way, as a full disk
// would; the child process keeps the limit to itself.
TEST(TIFFWriter, FailedScanlineWriteIsReportedAsFailure) {
  vxtest::TempDir dir;
  const std::string path = dir.File("limited.tif");
  const int width = 64, height = 1024;  // strips of 64 rows, 4 KiB each
  const std::vector<unsigned char> input = PaddedInput(width, height, 1);
  for (bool masked : {false, true}) {
    // The limit is set in a child because a lowered hard limit could not be raised again without
    // privileges, and later tests need to write larger files.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error the
      // writer can report, and the child exits normally as WIFEXITED demands.
      std::signal(SIGXFSZ, SIG_IGN);
      // 6000 bytes hold the first strip of 4096 but not a second, so the file opens and the
      // failure comes in the middle of the image.
      const rlimit limit{6000, 6000};
      setrlimit(RLIMIT_FSIZE, &limit);
      const int result = masked ? WriteTIFFImageChannels(input.data(), width, height, 1, 1, 1, StringToWString(path))
                                : WriteTIFFImage(input.data(), width, height, 1, 1, StringToWString(path));
      // Hands the result code to the parent as the exit status. _exit also skips destructors and
      // exit handlers, so the child neither cleans up the parent's folder nor goes on with the
      // tests.
      _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), TIFFWriterResult::kWriteFailed) << (masked ? "masked" : "all channels");
  }
  // The same image writes fine without the limit.
  EXPECT_EQ(WriteTIFFImage(input.data(), width, height, 1, 1, StringToWString(path)), TIFFWriterResult::kWritten);
}

TEST(TIFFWriter, WidePathIsWrittenAsUtf8) {
  vxtest::TempDir dir;
  // The characters need different lengths in UTF-8: U+00B5 becomes the two bytes c2 b5 and U+1F52C
  // the four bytes f0 9f 94 ac. The check below spells out the bytes instead of converting them
  // back, so it does not depend on the conversion under test.
  const std::wstring wide = StringToWString(dir.Path()) + L"/Zelle \u00b5m \u00e9t\u00e9 \U0001F52C.tif";
  const std::vector<unsigned char> input = PaddedInput(3, 3, 1);
  ASSERT_EQ(WriteTIFFImage(input.data(), 3, 3, 1, 1, wide), TIFFWriterResult::kWritten);
  EXPECT_TRUE(Exists(dir.Path() + "/Zelle \xc2\xb5m \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\xac.tif"));
  EXPECT_EQ(WideToANSIPath(L"a\u00b5"), "a\xc2\xb5");
}

// Each export task has its own path: every file lands where its own call said,
// holding its own image.
TEST(TIFFWriter, ConcurrentExportsLandAtTheirOwnPaths) {
  constexpr int kExports = 16;
  vxtest::TempDir dir;
  std::vector<std::vector<unsigned char>> images;
  std::vector<std::string> paths;
  for (int i = 0; i < kExports; ++i) {
    // Image i is filled with i * 10 + 1, from 1 to 151, so each value fits a byte and tells its
    // file from the others.
    images.emplace_back(64 * 48, static_cast<unsigned char>(i * 10 + 1));
    // The names grow by seven or more characters from one export to the next, so a path mixed up
    // between calls would show as a wrong or cut name.
    paths.push_back(dir.File("export_" + std::to_string(i) + "_" + std::string(size_t(i) * 7, 'x') + ".tif"));
  }
  std::vector<int> results(kExports, -1);
  // Holds the threads until all 16 have converted their path, so that the writes themselves
  // overlap.
  std::latch start(kExports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i)
    threads.emplace_back([&, i] {
      const std::wstring wide = StringToWString(paths[size_t(i)]);
      start.arrive_and_wait();
      // Writes the same file four times to lengthen the overlap; the result of the last round is
      // the one kept. Each thread stores into its own element, so the vector needs no lock.
      for (int repeat = 0; repeat < 4; ++repeat)
        results[size_t(i)] = WriteTIFFImage(images[size_t(i)].data(), 64, 48, 1, 1, wide);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kExports; ++i) EXPECT_EQ(results[size_t(i)], TIFFWriterResult::kWritten) << i;
  // Counts the entries of the folder: a stray file under a wrong name would raise the number even
  // if the 16 expected ones were there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
            kExports);

  std::vector<std::string> args = paths;
  // The script derives the expected value from the position of each argument, so the paths must be
  // passed in the order in which the images were made.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys, numpy as np, tifffile
bad = 0
for i, path in enumerate(sys.argv[1:]):
    a = tifffile.imread(path)
    if a.shape != (48, 64) or not np.all(a == i * 10 + 1):
        print(path, a.shape, np.unique(a)); bad += 1
sys.exit(1 if bad else 0)
)",
                                                         args);
  EXPECT_ORACLE_OK(oracle);
}

}  // namespace
