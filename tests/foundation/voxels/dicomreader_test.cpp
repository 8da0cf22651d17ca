/*
 * Tests the DICOM reader at two levels. Whole series from generated fixtures are opened and their
 * planes, geometry, window and error messages compared with reference values. Below that,
 * DicomBytes assembles single files byte by byte, and Parse writes them to disk and runs only the
 * header walk, which allows lengths and nestings that a regular writer would not produce. One test
 * calls the JPEG 2000 decoder directly, and another watches that decoding leaves no files behind.
 */
#include "foundation/voxels/dicomreader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "foundation/voxels/imagesequencefixtures.h"
#include "foundation/voxels/j2khelper/j2kdecoder.h"
#include "support/logcapture.h"

using vxtest::DicomFixtures;
using vxtest::FilesIn;
using vxtest::ReadWholePlane;

namespace {

// A fixture name is either a folder, whose .dcm files form the series, or a single file, which
// becomes a series of one. The table of cases below relies on this to mix both.
std::vector<std::string> SeriesFiles(const std::string& name) {
  const std::string p = DicomFixtures().File(name);
  if (std::filesystem::is_directory(p)) return FilesIn(p, ".dcm");
  return {p};
}

// Explicit little-endian DICOM files built byte by byte.
class DicomBytes {
 public:
  // Starts the file over, dropping what was added before, so it has to come first in a chain.
  DicomBytes& Preamble(const std::string& syntax = "1.2.840.10008.1.2.1") {
    m_bytes.assign(128, '\0');
    m_bytes += "DICM";
    std::string uid = syntax;
    // UIDs are padded to even length with a NUL, and the padding counts as part of the value.
    if (uid.size() % 2) uid += '\0';
    // The group length counts the bytes after this element: 14 for the OB element (12 of header, 2
    // of value) and 8 plus the UID for the next. The default UID has 19 characters, 20 when
    // padded, which gives 8 + 20 + 14 = 42.
    Element(0x0002, 0x0000, "UL", U32(static_cast<uint32_t>(8 + uid.size() + 14)));
    // The explicit size is needed because the value begins with a NUL, where a plain literal would
    // end.
    Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
    Element(0x0002, 0x0010, "UI", uid);
    return *this;
  }
  // The value is written as given, without padding to even length; callers add a trailing space
  // where they want one.
  DicomBytes& Element(uint16_t group, uint16_t element, const char* vr, const std::string& value) {
    Tag(group, element);
    m_bytes.append(vr, 2);
    // These types have two reserved bytes and a 32-bit length; the others have a 16-bit length
    // right after the type. A wrong choice would shift the elements that follow.
    if (LongLength(vr)) {
      m_bytes.append(2, '\0');
      m_bytes += U32(static_cast<uint32_t>(value.size()));
    } else {
      // The cast keeps 16 bits, so a value of a short-form type must stay below 65536 bytes.
      m_bytes += U16(static_cast<uint16_t>(value.size()));
    }
    m_bytes += value;
    return *this;
  }
  // Appends without header or length, for writing headers whose length disagrees with what
  // follows.
  DicomBytes& Raw(const std::string& bytes) {
    m_bytes += bytes;
    return *this;
  }
  DicomBytes& Tag(uint16_t group, uint16_t element) {
    m_bytes += U16(group);
    m_bytes += U16(element);
    return *this;
  }
  // A small 8-bit image: Rows x Columns.
  DicomBytes& Image(uint16_t rows, uint16_t columns) {
    // Adds no pixel data, so a test can put other elements or a wrong amount of pixels behind it.
    Element(0x0020, 0x0013, "IS", "1 ");
    Element(0x0028, 0x0002, "US", U16(1));
    Element(0x0028, 0x0010, "US", U16(rows));
    Element(0x0028, 0x0011, "US", U16(columns));
    Element(0x0028, 0x0100, "US", U16(8));
    Element(0x0028, 0x0101, "US", U16(8));
    return *this;
  }
  // The count is independent of the rows and columns, which lets a test declare more than it
  // stores.
  DicomBytes& Pixels(size_t count, char value = 'p') {
    return Element(0x7FE0, 0x0010, "OB", std::string(count, value));
  }
  const std::string& Bytes() const { return m_bytes; }

  // Copies the number's bytes in host order, which gives the little-endian form on a little-endian
  // machine.
  static std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
  static std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

 private:
  static bool LongLength(const char* vr) {
    for (const char* l : {"OB", "OW", "OF", "SQ", "UT", "UN"}) {
      if (std::strncmp(vr, l, 2) == 0) return true;
    }
    return false;
  }
  std::string m_bytes;
};

struct ParseResult {
  bool ok;
  DICOMFileInfo info;
};

// Each call overwrites the same file in dir, so one directory serves many calls in a row, but
// earlier content is gone. Only the header walk runs; no plane is decoded.
ParseResult Parse(const vxtest::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.File("crafted.dcm");
  vxtest::WriteFile(path, bytes);
  DICOMReader reader;
  ParseResult r{false, DICOMFileInfo(path)};
  r.ok = reader.GetDICOMFileInfo(path, r.info);
  return r;
}

}  // namespace

// Every plane equals the oracle's: pydicom/numpy for uncompressed files,
// dcmdjpeg for JPEG, opj_decompress for JPEG 2000, with the series-wide
// mapping (signed + 2^(bits-1), 9..15 bits widened to 16).
TEST(DICOMReader, PlanesEqualOracle) {
  // Names with .dcm are single files, the others folders. The z size counts planes, not files:
  // multiframe.dcm holds 40 in one file.
  struct Case {
    const char* name;
    glm::ivec3 size;
    ProjectIO::DataType type;
  } cases[] = {
      {"implicit", {33, 17, 4}, ProjectIO::UINT16},     {"explicit", {33, 17, 4}, ProjectIO::UINT16},
      {"bigendian", {33, 17, 4}, ProjectIO::UINT16},    {"signed", {10, 9, 3}, ProjectIO::UINT16},
      {"bits10", {7, 6, 2}, ProjectIO::UINT16},         {"bits12", {7, 6, 2}, ProjectIO::UINT16},
      {"bits14", {7, 6, 2}, ProjectIO::UINT16},         {"multiframe.dcm", {6, 5, 40}, ProjectIO::UINT8},
      {"shuffled", {5, 4, 6}, ProjectIO::UINT8},        {"odd8.dcm", {7, 5, 1}, ProjectIO::UINT8},
      {"trailing.dcm", {9, 6, 1}, ProjectIO::UINT16},   {"jpegbaseline", {31, 24, 2}, ProjectIO::UINT8},
      {"jpeglossless", {31, 24, 2}, ProjectIO::UINT16}, {"j2k16", {23, 19, 2}, ProjectIO::UINT16},
      {"j2k12", {23, 19, 2}, ProjectIO::UINT16},        {"j2ksigned", {23, 19, 2}, ProjectIO::UINT16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DICOMReader reader;
    ASSERT_TRUE(reader.OpenFiles(SeriesFiles(c.name)));
    EXPECT_EQ(reader.GetSize(), c.size);
    EXPECT_EQ(reader.GetDataType(), c.type);
    EXPECT_EQ(reader.GetChannelsCount(), ProjectIO::SingleChannel);
    std::string raw = c.name;
    // Cuts the extension if there is one: multiframe.dcm becomes multiframe.raw. For a folder name
    // find returns npos and substr keeps the whole name.
    raw = raw.substr(0, raw.find('.')) + ".raw";
    vxtest::ExpectPlanesEqualRaw(reader, DicomFixtures().File(raw));
  }
}

// One stored value gives one voxel value in every slice, whatever each
// slice's own minimum.
TEST(DICOMReader, SignedSeriesUsesOneOffset) {
  DICOMReader reader;
  ASSERT_TRUE(reader.OpenFiles(SeriesFiles("signed")));
  for (int z = 0; z < 3; ++z) {
    const Raster plane = ReadWholePlane(reader, z);
    ASSERT_TRUE(plane.Valid());
    uint16_t v;
    std::memcpy(&v, plane.GetScanLinePtr(0, 0), 2);
    // The first voxel of each slice stores -100, and the 16-bit offset 2^15 makes it 32668. An
    // offset taken from each slice's own minimum would give differing values.
    EXPECT_EQ(v, 32768 - 100) << "slice " << z;
  }
  // Window centre 40 - (-1024) = 1064, raised by the same offset.
  EXPECT_EQ(reader.GetWindowString().substr(0, 1), "-");
}

TEST(DICOMReader, GeometryAndWindow) {
  DICOMReader reader;
  ASSERT_TRUE(reader.OpenFiles(SeriesFiles("explicit")));
  // Pixel Spacing (0.5, 0.25): rows 0.5 apart, columns 0.25; slice locations 10, 12.5.
  EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(0.25f, 0.5f, 2.5f));
  EXPECT_TRUE(reader.HasWindow());
  // Centre 40, width 400: lower bound 0 maps to -4, upper 240 to ln(240/65535 (1-e^-4) + e^-4).
  char expected[64];
  // The window spans 40 - 200 = -160 to 40 + 200 = 240, and its lower end is taken as 0. The upper
  // end comes to about -3.82. The logarithm is computed in float and then printed with six
  // decimals, because the result is compared as text.
  std::snprintf(expected, sizeof(expected), "%f %f", -4.0,
                static_cast<double>(std::log(240.0f / 65535.0f * 0.9816843611112658f + 0.01831563888873418f)));
  EXPECT_EQ(reader.GetWindowString(), expected);
  // A block of two slices is refused although the series has four.
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0, 0, 0), glm::ivec3(33, 17, 2), 0).Valid());
  EXPECT_EQ(DICOMReader::MappingFor(12, false).factor, 16.003662109375f);
  // The factor is the float nearest to 65535 / 4095, slightly below it. The product is therefore
  // just under 65535 and the cast truncates it to 65534, so the largest 12-bit value does not
  // reach full scale.
  EXPECT_EQ(static_cast<uint16_t>(4095.0f * DICOMReader::MappingFor(12, false).factor), 65534);
}

TEST(DICOMReader, BadSeriesAreReportedByName) {
  vxtest::TempDir dir;
  std::vector<std::string> files = SeriesFiles("explicit");
  const std::string cut = dir.File("cut.dcm");
  const std::string bytes = vxtest::ReadFile(files[2]);
  // Losing the last 100 bytes leaves the file's beginning intact, so the fault has to be found
  // from the missing end.
  vxtest::WriteFile(cut, bytes.substr(0, bytes.size() - 100));
  files[2] = cut;
  {
    vxtest::LogCapture log;
    DICOMReader reader;
    EXPECT_FALSE(reader.OpenFiles(files));
    EXPECT_TRUE(log.Contains(cut)) << log.Text();
  }
  {
    std::vector<std::string> mixed = SeriesFiles("explicit");
    mixed.push_back(SeriesFiles("bits12")[0]);
    vxtest::LogCapture log;
    DICOMReader reader;
    EXPECT_FALSE(reader.OpenFiles(mixed));
    // The odd file comes last, and the log must name it, not one of the files it was compared
    // with.
    EXPECT_TRUE(log.Contains(mixed.back()) && log.Contains("differs")) << log.Text();
  }
  {
    // A file cut after the series was opened: no plane, never a zero plane.
    const std::string late = dir.File("late.dcm");
    std::vector<std::string> series = SeriesFiles("explicit");
    // The copy has to be complete while the series is opened; it is cut only afterwards, so the
    // failure can only come from reading the plane.
    vxtest::WriteFile(late, vxtest::ReadFile(series[1]));
    series[1] = late;
    DICOMReader reader;
    ASSERT_TRUE(reader.OpenFiles(series));
    // Overwrites the file at index 1, the slice read next, with the first 400 bytes of another
    // slice.
    vxtest::WriteFile(late, bytes.substr(0, 400));
    vxtest::LogCapture log;
    EXPECT_FALSE(ReadWholePlane(reader, 1).Valid());
    EXPECT_TRUE(log.Contains(late)) << log.Text();
  }
  {
    // A code stream of another size than the rows and columns the file
    // declares is refused before it is decoded.
    vxtest::LogCapture log;
    DICOMReader reader;
    EXPECT_FALSE(reader.OpenFiles(SeriesFiles("j2kwrongsize")));
    EXPECT_TRUE(log.Contains("is 23 x 19, the file declares 5000 x 19")) << log.Text();
  }
  DICOMReader empty;
  EXPECT_FALSE(empty.OpenFiles({}));
}

// The size check finds the SIZ marker also behind a marker the decoder
// does not know (which OpenJPEG skips), before the tiles are set up.
TEST(DICOMReader, CodeStreamSizeBehindAnUnknownMarkerIsChecked) {
  // JPEG 2000 stores numbers with the highest byte first: 5000 is written as 00 00 13 88.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  // The start marker FF4F, then the unknown marker FF87 with length 4 (the length field itself and
  // two bytes), then SIZ, FF51, with length 41. The explicit 14 is needed because the bytes
  // contain NULs.
  std::string stream("\xFF\x4F\xFF\x87\x00\x04\x00\x00\xFF\x51\x00\x29\x00\x00", 14);
  be32(stream, 5000);  // Xsiz
  be32(stream, 19);    // Ysiz
  // The zeros fill the rest of the segment's declared length. They also set the image offset to 0,
  // so the width stays 5000.
  stream.append(41 - 10, '\0');
  DICOMFileInfo info;
  info.m_isJ2K = true;
  info.m_ivSize = glm::ivec3(23, 19, 1);
  try {
    // The call has to throw; returning normally reaches the failure below it. Declared and coded
    // widths differ while the heights agree, so the width alone must trigger the refusal.
    DecodeJ2K(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), info);
    ADD_FAILURE() << "decoded";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("is 5000 x 19, the file declares 23 x 19"), std::string::npos)
        << error.what();
  }
}

// JPEG planes are decompressed in memory: nothing is written anywhere.
class DICOMReaderFiles : public vxtest::TempHomeTest {};

TEST_F(DICOMReaderFiles, JpegDecodingWritesNoFile) {
  const std::vector<std::string> files = SeriesFiles("jpeglossless");
  // Taken before the reader opens anything, so that a file written beside the fixtures at any
  // later step shows up as a difference.
  const auto before = FilesIn(DicomFixtures().File("jpeglossless"), "");
  DICOMReader reader;
  ASSERT_TRUE(reader.OpenFiles(files));
  EXPECT_TRUE(ReadWholePlane(reader, 1).Valid());
  EXPECT_EQ(FilesIn(DicomFixtures().File("jpeglossless"), ""), before);
  size_t written = 0;
  // Counts regular files only; directories created under the home folder are allowed.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Home())) written += e.is_regular_file();
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "0temp.dcm"));
}

TEST(DICOMFileInfo, ElementWalk) {
  vxtest::TempDir dir;
  // A trailing NUL after the transfer syntax; Rows 40000 stays unsigned; an
  // LT element of 33000 bytes is skipped whole; the first of several decimals.
  DicomBytes b;
  b.Preamble("1.2.840.10008.1.2.1");
  // 33000 lies above 32767, so a length read as a signed 16-bit number would be negative and the
  // walk would lose its place.
  b.Element(0x0008, 0x0060, "CS", "MR").Element(0x0010, 0x4000, "LT", std::string(33000, 'x'));
  b.Element(0x0020, 0x0032, "DS", "-12.5\\40\\7.25").Element(0x0028, 0x1050, "DS", "40\\400 ");
  // Rows is the height and Columns the width, hence the expected size (1, 40000, 1).
  b.Element(0x0028, 0x0010, "US", DicomBytes::U16(40000)).Element(0x0028, 0x0011, "US", DicomBytes::U16(1));
  b.Element(0x0028, 0x0100, "US", DicomBytes::U16(8));
  // One column of 40000 rows at one byte each needs exactly this many bytes. They end the file, so
  // the data offset is the file's size minus 40000.
  b.Pixels(40000);
  ParseResult r = Parse(dir, b.Bytes());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.m_ivSize, glm::ivec3(1, 40000, 1));
  EXPECT_EQ(r.info.m_fvPatientPosition, glm::vec3(-12.5f, 40.0f, 7.25f));
  EXPECT_EQ(r.info.m_fWindowCenter, 40.0f);
  EXPECT_EQ(r.info.m_strModality, "MR");
  EXPECT_EQ(r.info.GetOffsetToData(), b.Bytes().size() - 40000);
  EXPECT_EQ(r.info.GetDataSize(), 40000u);

  // One byte less than the 128-byte preamble and the four magic characters together.
  EXPECT_FALSE(Parse(dir, std::string(131, 'x')).ok);
  DicomBytes noMagic;
  // Long enough at 132 bytes, so here the wrong magic decides.
  noMagic.Raw(std::string(128, '\0')).Raw("XXXX");
  EXPECT_FALSE(Parse(dir, noMagic.Bytes()).ok);
  DicomBytes unknown;
  // The image itself is complete, which leaves the transfer syntax as the reason for refusal.
  unknown.Preamble("1.2.3.4").Image(2, 2).Pixels(4);
  EXPECT_FALSE(Parse(dir, unknown.Bytes()).ok);
  DicomBytes j2k;
  j2k.Preamble("1.2.840.10008.1.2.4.90").Image(2, 2);
  // Length 0xFFFFFFFF marks encapsulated pixel data, stored as a list of items instead of plain
  // bytes.
  j2k.Tag(0x7FE0, 0x0010).Raw("OB").Raw(std::string(2, '\0')).Raw(DicomBytes::U32(0xFFFFFFFF));
  // The first item is the offset table, empty here; the second announces the 8 bytes of code
  // stream. The data offset must point behind both item headers.
  j2k.Tag(0xFFFE, 0xE000).Raw(DicomBytes::U32(0)).Tag(0xFFFE, 0xE000).Raw(DicomBytes::U32(8));
  const size_t codeStart = j2k.Bytes().size();
  j2k.Raw("\xFF\x4F\xFF\x51xxxx");
  r = Parse(dir, j2k.Bytes());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.info.m_isJ2K);
  EXPECT_EQ(r.info.GetOffsetToData(), codeStart);
}

// Cut files, lengths past the end and deep nesting end with false (a hang
// runs into the test's time limit).
TEST(DICOMWalkerHardening, MalformedFilesFailQuickly) {
  vxtest::TempDir dir;
  const std::string good = vxtest::ReadFile(SeriesFiles("explicit")[0]);
  // Steps of 3 bytes make the cuts fall inside tags, types, lengths and values alike.
  for (size_t length = 0; length < good.size(); length += 3) {
    EXPECT_FALSE(Parse(dir, good.substr(0, length)).ok) << "cut at " << length;
  }
  // Shows that the failures above come from the cut and not from the file.
  EXPECT_TRUE(Parse(dir, good).ok);

  DicomBytes pastEnd;
  pastEnd.Preamble().Image(2, 2).Tag(0x0009, 0x0010).Raw("OB").Raw(std::string(2, '\0'));
  // Added to a 32-bit position this length would wrap round and step back 16 bytes, which could
  // walk the same elements again without end.
  pastEnd.Raw(DicomBytes::U32(0xFFFFFFF0)).Pixels(4);
  EXPECT_FALSE(Parse(dir, pastEnd.Bytes()).ok);
  DicomBytes shortPixels;
  // Declares 20 x 20 = 400 bytes and stores 10.
  shortPixels.Preamble().Image(20, 20).Pixels(10);
  EXPECT_FALSE(Parse(dir, shortPixels.Bytes()).ok);
  DicomBytes hugeImage;
  // Rows times columns times frames comes to about 4.3 * 10^17 bytes, far beyond 32 bits, so a
  // product that wrapped could look small enough for the 16 bytes present.
  hugeImage.Preamble().Image(65535, 65535).Element(0x0028, 0x0008, "IS", "99999999");
  hugeImage.Pixels(16);
  EXPECT_FALSE(Parse(dir, hugeImage.Bytes()).ok);

  // 200000 nested undefined-length sequences.
  DicomBytes deep;
  deep.Preamble().Image(2, 2);
  std::string nest;
  // Each level adds 12 bytes of sequence header and 8 of item header, 4,000,000 bytes in total,
  // and none is closed. A walk that recursed without a limit could run out of stack.
  for (int i = 0; i < 200000; ++i) {
    nest += DicomBytes().Tag(0x0040, 0x0100).Raw("SQ").Raw(std::string(2, '\0')).Raw(DicomBytes::U32(0xFFFFFFFF)).Bytes();
    nest += DicomBytes().Tag(0xFFFE, 0xE000).Raw(DicomBytes::U32(0xFFFFFFFF)).Bytes();
  }
  deep.Raw(nest).Pixels(4);
  EXPECT_FALSE(Parse(dir, deep.Bytes()).ok);
  // An element outside any item of a sequence.
  DicomBytes stray;
  stray.Preamble().Image(2, 2).Tag(0x0040, 0x0100).Raw("SQ").Raw(std::string(2, '\0'));
  // Inside the open sequence an item tag is due, but a patient-name element follows directly.
  stray.Raw(DicomBytes::U32(0xFFFFFFFF)).Element(0x0010, 0x0010, "PN", "AB").Pixels(4);
  EXPECT_FALSE(Parse(dir, stray.Bytes()).ok);
}
