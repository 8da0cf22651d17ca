// Captured pictures as PNG, JPEG and TIFF bytes and files, read back by
// independent decoders (tests/oracles/image_files.py, pngcheck, djpeg,
// tiffinfo).
#include "capture/saveimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

// Samples as the oracle computes them: (40y + 7x + 3c + 1) mod 256 for 8
// bits, 0x1234 + 1000y + 100x + 10c for 16 (y the memory row).
Raster Pattern(Raster::DataType type, int width, int height) {
  Raster raster = Raster::ConstructEmpty(type, glm::ivec3(width, height, 1));
  const int bytes = static_cast<int>(Raster::GetBytesPerVoxel(type));
  const bool wide = type == Raster::R16 || type == Raster::RG16;
  const int channels = wide ? bytes / 2 : bytes;
  for (int y = 0; y < height; ++y) {
    unsigned char* row = raster.GetScanLinePtr(y, 0);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        if (wide) {
          const uint16_t v = static_cast<uint16_t>(0x1234 + 1000 * y + 100 * x + 10 * c);
          std::memcpy(row + (x * channels + c) * 2, &v, 2);
        } else {
          row[x * channels + c] = static_cast<unsigned char>((40 * y + 7 * x + 3 * c + 1) % 256);
        }
      }
    }
  }
  return raster;
}

class SaveImage : public vxtest::TempHomeTest {
 protected:
  std::string Path(const std::string& name) const { return Home() + "/" + name; }
  static void Drain() {
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Every type the PNG table names: the header, each sample (16-bit ones
// big-endian) and the bottom-up rows, by the oracle and by pngcheck. The odd
// width gives rows with padding.
TEST_F(SaveImage, PngOfEachTypeDecodesToTheRasterBottomRowLast) {
  struct Case {
    Raster::DataType type;
    int channels, bits;
  };
  for (const Case& c : {Case{Raster::R8, 1, 8}, Case{Raster::R16, 1, 16}, Case{Raster::RG8, 2, 8},
                        Case{Raster::RG16, 2, 16}, Case{Raster::RGB8, 3, 8}, Case{Raster::RGBA8, 4, 8}}) {
    SCOPED_TRACE(c.type);
    const std::string bytes = Raster2PNG(Pattern(c.type, 3, 2));
    ASSERT_FALSE(bytes.empty());
    const std::string file = Path("type" + std::to_string(c.type) + ".png");
    vxtest::WriteFile(file, bytes);
    EXPECT_ORACLE_OK(vxtest::RunOracle(
        "image_files.py", {"png", file, std::to_string(c.channels), std::to_string(c.bits), "3", "2"}));
    const vxtest::ProcessResult check = vxtest::RunProcess({"/usr/bin/pngcheck", file});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }

  // A red first and a blue second memory row: PIL sees blue on top.
  Raster redBlue = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(2, 2, 1));
  for (int x = 0; x < 2; ++x) {
    redBlue.GetScanLinePtr(0, 0)[3 * x] = 255;
    redBlue.GetScanLinePtr(1, 0)[3 * x + 2] = 255;
  }
  const std::string file = Path("redblue.png");
  ASSERT_TRUE(WritePngFile(redBlue, file, QX::Location::UserPictures, false));
  const vxtest::ProcessResult pil = vxtest::RunPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
      "print(im.getpixel((0, 0)), im.getpixel((1, 1)))",
      {file});
  ASSERT_ORACLE_OK(pil);
  EXPECT_EQ(pil.output, "(0, 0, 255) (255, 0, 0)\n");
}

TEST_F(SaveImage, JpegAtQuality90IsCloseToTheRasterInPilAndDjpeg) {
  constexpr int kWidth = 64, kHeight = 48;
  Raster picture = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(kWidth, kHeight, 1));
  std::string topDown;
  for (int y = 0; y < kHeight; ++y) {
    unsigned char* row = picture.GetScanLinePtr(y, 0);
    for (int x = 0; x < kWidth; ++x) {
      row[3 * x] = static_cast<unsigned char>(4 * x);
      row[3 * x + 1] = static_cast<unsigned char>(5 * y);
      row[3 * x + 2] = static_cast<unsigned char>(128 + x - y);
    }
  }
  for (int y = kHeight - 1; y >= 0; --y)
    topDown.append(reinterpret_cast<char*>(picture.GetScanLinePtr(y, 0)), 3 * kWidth);
  const std::string file = Path("film.jpg"), raw = Path("film.rgb");
  vxtest::WriteFile(raw, topDown);
  ASSERT_TRUE(WriteJpegFile(picture, file, QX::Location::UserPictures, 90));
  Drain();
  const vxtest::ProcessResult result = vxtest::RunOracle(
      "image_files.py", {"jpeg", file, raw, std::to_string(kWidth), std::to_string(kHeight)});
  ASSERT_ORACLE_OK(result);
  const auto values = vxtest::KeyValueLines(result.output);
  EXPECT_GT(std::stod(values.at("psnr_pil")), 35.0) << result.output;
  EXPECT_GT(std::stod(values.at("psnr_djpeg")), 35.0) << result.output;
  EXPECT_EQ(Raster2JPEG(picture, 90), vxtest::ReadFile(file));
}

// Bad rasters and settings are refused with a log line, never written and
// never the end of the process: every type beyond the PNG table's six, a
// 3-D raster, no pixels, JPEG of anything but RGB8 or outside quality 0-100,
// and sizes libpng and libjpeg themselves reject (their error paths).
TEST_F(SaveImage, BadRastersAndSettingsAreRefusedWithALogLine) {
  const Raster rgb = Pattern(Raster::RGB8, 4, 4);
  for (int type = Raster::R8; type <= Raster::RGBAHF; ++type) {
    const auto t = static_cast<Raster::DataType>(type);
    const bool png = t == Raster::R8 || t == Raster::R16 || t == Raster::RG8 || t == Raster::RG16 ||
                     t == Raster::RGB8 || t == Raster::RGBA8;
    const Raster raster = Raster::ConstructEmpty(t, glm::ivec3(3, 2, 1));
    vxtest::LogCapture log;
    EXPECT_EQ(Raster2PNG(raster).empty(), !png) << type;
    EXPECT_EQ(Raster2JPEG(raster, 80).empty(), t != Raster::RGB8) << type;
    if (!png) { EXPECT_FALSE(log.Text().empty()) << type; }
  }
  struct Case {
    const char* what;
    Raster raster;
    int quality;
  };
  const std::vector<Case> cases = {
      {"depth 5", Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(4, 4, 5)), 80},
      {"0 x 0", Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(0, 0, 1)), 80},
      {"no raster", Raster(), 80},
      {"quality 101", rgb, 101},
      {"quality -1", rgb, -1},
      {"wider than libpng and libjpeg take", Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(1000001, 1, 1)),
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::LogCapture log;
    EXPECT_TRUE(Raster2JPEG(c.raster, c.quality).empty());
    if (WriteJpegFile(c.raster, Path("bad.jpg"), QX::Location::UserPictures, c.quality)) Drain();
    if (c.quality >= 0 && c.quality <= 100) {
      EXPECT_TRUE(Raster2PNG(c.raster).empty());
      EXPECT_FALSE(WritePngFile(c.raster, Path("bad.png"), QX::Location::UserPictures, false));
    }
    EXPECT_FALSE(log.Text().empty());
  }
  EXPECT_FALSE(fs::exists(Path("bad.png")));
  EXPECT_FALSE(fs::exists(Path("bad.jpg")));
  EXPECT_FALSE(Raster2JPEG(rgb, 0).empty());
  EXPECT_FALSE(Raster2JPEG(rgb, 100).empty());
}

// The file is new, written when an at-once call returns; a taken name gets
// "_1", a missing folder is made, and a read-only folder gets nothing.
TEST_F(SaveImage, PictureFilesAreNewFilesAndNeverPartial) {
  const Raster picture = Pattern(Raster::RGBA8, 5, 3);
  vxtest::WriteFile(Path("shot.png"), "the user's");
  std::string written;
  ASSERT_TRUE(WritePngFile(picture, Path("shot.png"), QX::Location::UserPictures, false,
                           [&](const std::string& path) { written = path; }));
  EXPECT_EQ(written, Path("shot_1.png"));
  EXPECT_EQ(vxtest::ReadFile(Path("shot.png")), "the user's");
  EXPECT_EQ(vxtest::ReadFile(Path("shot_1.png")), Raster2PNG(picture));

  ASSERT_TRUE(WritePngFile(picture, Path("new/deeper/shot.png"), QX::Location::UserPictures, true));
  Drain();
  EXPECT_EQ(vxtest::ReadFile(Path("new/deeper/shot.png")), Raster2PNG(picture));

  // A file where the folder should be, and (unless the user writes
  // anywhere) a read-only folder.
  vxtest::WriteFile(Path("blocker"), "");
  std::vector<std::string> folders = {"blocker"};
  fs::create_directory(Path("locked"));
  ::chmod(Path("locked").c_str(), 0500);
  if (::access(Path("locked").c_str(), W_OK) != 0) folders.push_back("locked");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    vxtest::LogCapture log;
    written = "unset";
    EXPECT_FALSE(WritePngFile(picture, Path(folder + "/shot.png"), QX::Location::UserPictures, false,
                              [&](const std::string& path) { written = path; }));
    EXPECT_EQ(written, "");
    EXPECT_FALSE(WriteTiffFile(picture, 4, Path(folder + "/shot.tif"), false));
    EXPECT_FALSE(log.Text().empty());
  }
  EXPECT_TRUE(Names(Path("locked")).empty());
  for (const auto& entry : fs::recursive_directory_iterator(Home())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".tmp") == std::string::npos && name.find(".tif") == std::string::npos) << name;
  }
}

// Selected channels of an RGB8 raster: {0, 2} and {1} give 2 and 1 samples
// per pixel with the right values; a channel twice, one of 8 or above, one
// the raster lacks, or none is refused and nothing is written.
TEST_F(SaveImage, TiffWritesTheSelectedChannelsAndRefusesBadSelections) {
  const Raster picture = Pattern(Raster::RGB8, 5, 3);
  struct Case {
    std::vector<int> channels;
    bool async;
  };
  for (const Case& c : {Case{{0, 2}, false}, Case{{1}, true}, Case{{0, 1, 2}, false}}) {
    std::string name = "sel";
    for (int channel : c.channels) name += std::to_string(channel);
    const std::string file = Path(name + ".tif");
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteTiffFile(picture, 3, c.channels, file, c.async));
    if (c.async) Drain();
    std::vector<std::string> args = {"tiff", file};
    for (int channel : c.channels) args.push_back(std::to_string(channel));
    EXPECT_ORACLE_OK(vxtest::RunOracle("image_files.py", args));
    const vxtest::ProcessResult info = vxtest::RunProcess({"/usr/bin/tiffinfo", file});
    EXPECT_NE(info.output.find("Samples/Pixel: " + std::to_string(c.channels.size())), std::string::npos)
        << info.output;
  }
  // All channels, replacing the earlier file whole.
  ASSERT_TRUE(WriteTiffFile(picture, 3, Path("sel1.tif"), false));
  EXPECT_ORACLE_OK(vxtest::RunOracle("image_files.py", {"tiff", Path("sel1.tif"), "0", "1", "2"}));

  const std::vector<std::string> before = Names(Home());
  for (const std::vector<int>& bad : std::vector<std::vector<int>>{{1, 1}, {1, 9}, {3}, {-1}, {}}) {
    vxtest::LogCapture log;
    EXPECT_FALSE(WriteTiffFile(picture, 3, bad, Path("bad.tif"), false));
    EXPECT_FALSE(log.Text().empty());
  }
  EXPECT_FALSE(WriteTiffFile(Raster(), 3, Path("bad.tif"), false));
  EXPECT_EQ(Names(Home()), before);
}

// R8, RGB8 and RGBA8 are resampled (a flat colour stays that colour), other
// types come back zero-filled at the new size; no pixels give nothing.
TEST_F(SaveImage, ResizeResamplesEightBitPicturesAndZeroFillsOthers) {
  struct Case {
    Raster::DataType type;
    bool resampled;
  };
  for (const Case& c : {Case{Raster::R8, true}, Case{Raster::RGB8, true}, Case{Raster::RGBA8, true},
                        Case{Raster::RG8, false}, Case{Raster::R16, false}, Case{Raster::RGBAF, false}}) {
    SCOPED_TRACE(c.type);
    Raster flat = Raster::ConstructEmpty(c.type, glm::ivec3(7, 5, 1));
    std::memset(flat.GetScanLinePtr(0, 0), 200, flat.GetDataSize());
    const Raster resized = Resize(flat, glm::ivec2(3, 9));
    ASSERT_EQ(resized.GetSize(), glm::ivec3(3, 9, 1));
    ASSERT_EQ(resized.GetDataType(), c.type);
    const size_t used = resized.GetScanLineSize();
    for (int y = 0; y < 9; ++y) {
      const unsigned char* row = resized.GetScanLinePtr(y, 0);
      for (size_t i = 0; i < used; ++i) ASSERT_EQ(row[i], c.resampled ? 200 : 0) << y << " " << i;
    }
  }
  vxtest::LogCapture log;
  EXPECT_FALSE(Resize(Pattern(Raster::RGB8, 4, 4), glm::ivec2(0, 4)).Valid());
  EXPECT_FALSE(Resize(Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(4, 4, 2)), glm::ivec2(2, 2)).Valid());
}

}  // namespace
