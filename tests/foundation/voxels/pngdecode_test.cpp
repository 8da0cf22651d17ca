// Decoding PNG pictures from memory: every kind of the stack fixtures (which
// the file reader decodes as Pillow does) as 8-bit samples, and bytes that
// must be refused before anything large is allocated.
#include "foundation/voxels/pngdecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/voxels/imagesequencefixtures.h"
#include "foundation/voxels/pngreader.h"

namespace {

// A file that cannot be opened gives an empty string, not a failure here. Binary mode keeps the
// bytes as they are stored.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Raster Decode(const std::string& bytes, std::string& error, uint64_t cap = kMaxDecodedPngPixels) {
  return DecodePngRaster(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error, cap);
}

// The file reader's plane with 16-bit samples cut to their high byte, as the
// 8-bit decode gives them.
std::string EightBitPlane(const Raster& plane) {
  // R8 and RGB8 have an odd voxel size and RG8 is two 8-bit samples, so these planes pass
  // unchanged. What remains is taken as 16-bit samples.
  std::string bytes = vxtest::PlaneBytes(plane);
  if (plane.GetBytesPerVoxel() % 2 != 0 || plane.GetDataType() == Raster::RG8) return bytes;
  std::string high;
  // Native samples are stored low byte first here, so the odd positions hold the high bytes:
  // 0x1234 lies as 34 12 and gives 12.
  for (size_t i = 1; i < bytes.size(); i += 2) high += bytes[i];
  return high;
}

TEST(PngDecode, EveryFixtureKindDecodesAsTheFileReaderReadsIt) {
  const struct {
    const char* name;
    // Type the 8-bit decode must give. Palettes come out as RGB8, and grey16 as R8 although the
    // file reader keeps its 16 bits.
    Raster::DataType type;
  } cases[] = {
      {"rgb8", Raster::RGB8},   {"palette4", Raster::RGB8}, {"palette8", Raster::RGB8}, {"greyalpha", Raster::RG8},
      {"grey16", Raster::R8},   {"grey1", Raster::R8},      {"grey2", Raster::R8},      {"grey4", Raster::R8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> files = vxtest::FilesIn(vxtest::StackFixtures().File(c.name), ".png");
    ASSERT_FALSE(files.empty());
    PNGReader reader;
    // Opening just this one file makes plane 0 the same picture that is decoded from memory below.
    ASSERT_TRUE(reader.OpenFiles({files[0]}));
    const Raster expected = vxtest::ReadWholePlane(reader, 0);
    std::string error;
    const Raster decoded = Decode(ReadAll(files[0]), error);
    ASSERT_TRUE(decoded.Valid()) << error;
    EXPECT_EQ(decoded.GetDataType(), c.type);
    EXPECT_EQ(decoded.GetSize(), expected.GetSize());
    EXPECT_EQ(vxtest::PlaneBytes(decoded), EightBitPlane(expected));
  }
}

TEST(PngDecode, DamagedOrOversizedPicturesAreRefusedWithAReason) {
  const std::vector<std::string> files = vxtest::FilesIn(vxtest::StackFixtures().File("rgb8"), ".png");
  ASSERT_FALSE(files.empty());
  const std::string good = ReadAll(files[0]);
  std::string flipped = good;
  // XOR with a nonzero value is sure to change the byte, and the length stays the same, so the
  // damage can be noticed only from the contents.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const struct {
    const char* what;
    std::string bytes;
    uint64_t cap;
  } cases[] = {
      {"empty", "", kMaxDecodedPngPixels},
      {"not a PNG", "GIF89a and more bytes", kMaxDecodedPngPixels},
      {"signature only", good.substr(0, 8), kMaxDecodedPngPixels},
      {"cut in its data", good.substr(0, good.size() - 20), kMaxDecodedPngPixels},
      {"a damaged byte", flipped, kMaxDecodedPngPixels},
      {"more pixels than the cap", good, 13 * 9 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(Decode(c.bytes, error, c.cap).Valid());
    EXPECT_FALSE(error.empty());
  }
  // The picture has 13 x 9 = 117 pixels: a cap of 116 was refused above and 117 must pass, so the
  // limit is inclusive.
  std::string error;
  EXPECT_TRUE(Decode(good, error, 13 * 9).Valid()) << "exactly the cap is allowed: " << error;
}

}  // namespace
