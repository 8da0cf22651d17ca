/*
 * Compares what TIFFReader delivers with the planes tifffile read from the same fixtures. OpenTiff
 * or OpenFiles sets up a reader, ReadPlane asks it for one whole plane, and ExpectPlanesEqual
 * walks the planes and frames and checks them byte by byte against a .raw file. The later tests
 * turn to refused files, to failing reads that must leave an empty raster and a message, to the
 * number of files kept open and to one reader shared by threads. The fixtures are shared by the
 * whole process, so a test that changes a file works on its own copy.
 */
#include "foundation/voxels/tiffreader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "foundation/voxels/tifffixtures.h"
#include "support/logcapture.h"

using vxtest::ExpectPlanesEqual;
using vxtest::Fixture;
using vxtest::OpenTiff;
using vxtest::ReadPlane;

namespace {

// One row of the table below. Several files may name the same expected stem: the pixels are then
// the same and only the encoding differs, so they must decode to identical bytes. The type is what
// the reader reports, which need not be the file's own: int16.tif is expected as UINT16 and
// bilevel.tif as UINT8.
struct FileCase {
  const char* file;
  const char* expected;
  glm::ivec3 size;
  ProjectIO::DataType type;
  int channels;
};

// Reads the process's descriptor list from /proc, so it works on Linux only. The iterator itself
// holds a descriptor on the folder while it counts, which adds the same one to each result; use
// the difference of two calls, not a single number.
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

// Every plane equals tifffile's, whatever the compression, strips, sample
// format, byte order or sample layout.
TEST(TIFFReader, PlanesEqualTifffile) {
  const FileCase cases[] = {
      {"stack16.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"lzw.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"lzwpred.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"zip.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"packbits.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"strips1.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"strips5.tif", "stack16", {37, 23, 3}, ProjectIO::UINT16, 1},
      {"hyper.tif", "hyper", {21, 10, 4}, ProjectIO::UINT16, 3},
      {"rgb.tif", "rgb", {15, 9, 2}, ProjectIO::UINT8, 3},
      {"rgba.tif", "rgba", {15, 9, 2}, ProjectIO::UINT8, 3},
      {"float32.tif", "float32", {11, 8, 2}, ProjectIO::FLOAT, 1},
      {"uint32.tif", "uint32", {11, 8, 2}, ProjectIO::UINT32, 1},
      {"int16.tif", "int16", {11, 8, 2}, ProjectIO::UINT16, 1},
      {"float16.tif", "float16", {11, 8, 2}, ProjectIO::HALF_FLOAT, 1},
      {"bigendian.tif", "bigendian", {11, 8, 2}, ProjectIO::UINT16, 1},
      {"bilevel.tif", "bilevel", {13, 9, 2}, ProjectIO::UINT8, 1},
      {"zerochannels.tif", "zerochannels", {8, 6, 3}, ProjectIO::UINT8, 1},
      {"miniswhite.tif", "miniswhite", {9, 7, 2}, ProjectIO::UINT16, 1},
      {"bilevelwhite.tif", "bilevelwhite", {13, 9, 2}, ProjectIO::UINT8, 1},
      {"palette.tif", "palette", {10, 6, 2}, ProjectIO::UINT8, 3},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto reader = OpenTiff(Fixture(c.file));
    EXPECT_EQ(reader->GetSize(), c.size);
    // The pages of a single file are planes along z, not frames: stack16.tif has size.z 3 and
    // still one frame.
    EXPECT_EQ(reader->GetFrameCount(), 1);
    EXPECT_EQ(reader->GetDataType(), c.type);
    EXPECT_EQ(reader->GetChannelsCount(), c.channels);
    // Blocks of any shape are not offered. Bands of full rows are a separate ability, which
    // ExpectPlanesEqual asks for through HasSupportOfRowBandReads before it tries them.
    EXPECT_FALSE(reader->HasSupportOfArbitraryReads());
    ExpectPlanesEqual(*reader, c.expected);
  }
}

TEST(TIFFReader, SequenceOfOnePageFilesIsOneFrame) {
  std::vector<std::string> files;
  // 120 files are more than the 100 paths the pool keeps, so reading all the planes in turn also
  // passes the point where the pool is emptied.
  for (int i = 0; i < 120; ++i) files.push_back(vxtest::SequenceFile(i));
  TIFFReader reader;
  // The flag is false here as in the next test. What differs is the number of pages per file:
  // files of one page become the planes of one frame, files of several pages become a frame each.
  reader.OpenFiles(files, false);
  EXPECT_EQ(reader.GetSize(), glm::ivec3(31, 17, 120));
  EXPECT_EQ(reader.GetFrameCount(), 1);
  ExpectPlanesEqual(reader, "seq");
  // Plane z reads file z mod the number of files.
  EXPECT_TRUE(vxtest::Unpadded(ReadPlane(reader, 125)) == vxtest::Unpadded(ReadPlane(reader, 5)));
}

TEST(TIFFReader, MultiPageFilesAreFrames) {
  TIFFReader reader;
  reader.OpenFiles({Fixture("zip.tif"), Fixture("lzw.tif")}, false);  // switches to frames
  EXPECT_EQ(reader.GetSize(), glm::ivec3(37, 23, 3));
  ASSERT_EQ(reader.GetFrameCount(), 2);
  for (int z = 0; z < 3; ++z) {
    // Frame 1 is lzw.tif, the second in the list, and holds the stack16 pixels. A plane is 37 * 23
    // voxels of 2 bytes, 1702 bytes.
    EXPECT_TRUE(vxtest::Unpadded(ReadPlane(reader, z, 1)) ==
                vxtest::ExpectedPlane("stack16", z, 37 * 23 * 2));
  }
}

TEST(TIFFReader, IncludedChannelsAreDeliveredInListOrder) {
  struct Case {
    const char* file;
    std::vector<int> channels;
    const char* expected;
  } cases[] = {
      {"rgb.tif", {0, 2}, "rgb_c0c2"},
      {"rgb.tif", {2, 1, 0}, "rgb_c2c1c0"},
      {"hyper.tif", {2, 0}, "hyper_c2c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DataProvider provider(OpenTiff(Fixture(c.file)));
    // The channels are set through the copy and read back through the original, so copies of a
    // provider have to share their reader's state.
    DataProvider copy = provider;
    copy.SetIncludedChannels(c.channels);
    EXPECT_EQ(provider.GetIncludedChannels(), c.channels);
    EXPECT_EQ(provider.GetChannelsCount(), static_cast<int>(c.channels.size()));
    std::vector<std::string> names;
    // Names count positions in the included list from 1 and do not follow the source channel: {2,
    // 0} gives "Channel 1" and "Channel 2".
    for (size_t i = 1; i <= c.channels.size(); ++i) names.push_back("Channel " + std::to_string(i));
    EXPECT_EQ(provider.GetChannelNames(), names);
    // The plane size is computed from the provider's bytes per voxel, which therefore has to
    // follow the selection: two channels of rgb.tif make 15 * 9 * 2 = 270 bytes.
    ExpectPlanesEqual(provider, c.expected);
  }
}

TEST(TIFFReader, ChannelPagesFollowTheImageJDescription) {
  auto reader = OpenTiff(Fixture("hyper.tif"));
  EXPECT_EQ(reader->GetChannelNames(),
            (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
  // Slice 2, channel 1 is page 3 * 2 + 1.
  reader->SetIncludedChannels({1});
  const Raster plane = ReadPlane(*reader, 2);
  ASSERT_EQ(plane.GetDataType(), Raster::R16);
  const std::string all = vxtest::ReadFile(Fixture("hyper.raw"));
  // The raw planes hold the three channels interleaved, so slice 2 starts after 2 * 10 * 21 * 3 =
  // 1260 samples.
  const uint16_t* expected = reinterpret_cast<const uint16_t*>(all.data()) + 2 * 10 * 21 * 3;
  const uint16_t* row = reinterpret_cast<const uint16_t*>(plane.GetScanLinePtr(4, 0));
  // Voxel x 7, y 4 is sample (4 * 21 + 7) * 3 + 1 = 274 of the slice. The raster has a single
  // channel, so there the same voxel is simply row[7].
  EXPECT_EQ(row[7], expected[(4 * 21 + 7) * 3 + 1]);
}

TEST(TIFFReader, RefusedFilesThrowWithTheirMessage) {
  struct Case {
    std::string path;
    // Selects the exception type that must arrive: TIFFException<0> when the file cannot be
    // opened, TIFFException<4> when it opens but its layout is refused.
    bool openError;
    const char* fragment;
  } cases[] = {
      {Fixture("tiled.tif"), false, "Tile-mode TIFF files are not yet supported"},
      {Fixture("missing.tif"), true, "missing.tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TIFFReader reader;
    try {
      reader.OpenFile(c.path);
      ADD_FAILURE() << "opened";
    } catch (const TIFFReader::TIFFException<0>& e) {
      EXPECT_TRUE(c.openError);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_EQ(e.GetMessage(), e.what());
    } catch (const TIFFReader::TIFFException<4>& e) {
      EXPECT_FALSE(c.openError);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    EXPECT_EQ(reader.GetSize(), glm::ivec3(0));  // not opened
  }
  // An empty list is reported with the same exception type as a file that cannot be opened.
  EXPECT_THROW(TIFFReader().OpenFiles({}, false), TIFFReader::TIFFException<0>);
}

// Bad requests and broken data: a reported error and an empty raster, never
// an exception, a crash or the bytes of another strip.
TEST(TIFFReader, BadReadsReportAndGiveEmptyRasters) {
  // One of the sequence's files is deleted below, so the test uses copies and leaves the shared
  // fixtures whole for the other tests.
  vxtest::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir.File("p" + std::to_string(i) + ".tif"));
    std::filesystem::copy_file(vxtest::SequenceFile(i), files.back());
  }
  // Becomes plane 4 of the sequence. OpenFiles accepts it although its size differs from the first
  // file's; the mismatch is reported only when that plane is read.
  files.push_back(Fixture("odd.tif"));
  TIFFReader sequence;
  sequence.OpenFiles(files, false);
  // Has to come after OpenFiles and before the first read of plane 2. On Linux a file that is
  // already open stays readable after its removal, so "cannot open" also shows that this file was
  // not being held open.
  std::filesystem::remove(files[2]);  // vanishes after opening

  auto stack = OpenTiff(Fixture("stack16.tif"));
  auto badStrip = OpenTiff(Fixture("badstrip.tif"));
  auto truncated = OpenTiff(Fixture("truncated.tif"));
  auto noChannels = OpenTiff(Fixture("rgb.tif"));
  noChannels->SetIncludedChannels({});
  auto wrongChannel = OpenTiff(Fixture("rgb.tif"));
  // rgb.tif has channels 0 to 2, so 3 is the first index that does not exist.
  wrongChannel->SetIncludedChannels({0, 3});
  auto fiveChannels = OpenTiff(Fixture("hyper.tif"));
  // Each index is valid and repeats are part of the list; it is the length, five, that is too much
  // for one raster.
  fiveChannels->SetIncludedChannels({0, 1, 2, 0, 1});

  // The readers are borrowed from the variables above, which outlive the table. Bands are given as
  // offset and size: rows 21 + 3 end at 24 in a plane of 23 rows, and a start at -1 is refused
  // although the band would reach into the image.
  struct Case {
    const char* what;
    IReader* reader;
    glm::ivec3 offset;
    glm::ivec3 size;
    int frame;
    const char* message;
  } cases[] = {
      {"sub-rectangle", stack.get(), {0, 0, 0}, {10, 10, 1}, 0, "Reading arbitrary block from tiff not supported"},
      {"two planes", stack.get(), {0, 0, 0}, {37, 23, 2}, 0, "Reading arbitrary block from tiff not supported"},
      {"band past the end", stack.get(), {0, 21, 0}, {37, 3, 1}, 0, "Reading arbitrary block from tiff not supported"},
      {"band above the start", stack.get(), {0, -1, 0}, {37, 2, 1}, 0, "Reading arbitrary block from tiff not supported"},
      {"band beyond a cut", truncated.get(), {0, 20, 0}, {37, 3, 1}, 0, "of page 0 of"},
      {"frame out of range", stack.get(), {0, 0, 0}, {37, 23, 1}, 1, "frame 1 out of range"},
      {"negative frame", stack.get(), {0, 0, 0}, {37, 23, 1}, -1, "frame -1 out of range"},
      {"page out of range", stack.get(), {0, 0, 3}, {37, 23, 1}, 0, "plane 3 out of range"},
      {"undecodable strip", badStrip.get(), {0, 0, 1}, {37, 23, 1}, 0, "cannot decode strip 0 of page 1"},
      {"truncated file", truncated.get(), {0, 0, 0}, {37, 23, 1}, 0, "cannot decode strip"},
      {"vanished file", &sequence, {0, 0, 2}, {31, 17, 1}, 0, "cannot open"},
      {"other size", &sequence, {0, 0, 4}, {31, 17, 1}, 0, "is inconsistent"},
      {"zero channels", noChannels.get(), {0, 0, 0}, {15, 9, 1}, 0, "no channel is included"},
      {"missing channel", wrongChannel.get(), {0, 0, 0}, {15, 9, 1}, 0, "channel 3 does not exist"},
      {"five channels", fiveChannels.get(), {0, 0, 0}, {21, 10, 1}, 0, "at most 4 can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that a message from an earlier read cannot satisfy this one.
    vxtest::LogCapture log;
    Raster raster;
    EXPECT_NO_THROW(raster = c.reader->ReadBlock(c.offset, c.size, c.frame));
    EXPECT_FALSE(raster.Valid());
    EXPECT_EQ(raster.GetDataSize(), 0u);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  {
    // How the odd file differs reaches the caller (a conversion's message).
    vxtest::LogCapture log;
    // Drops the error left by the reads of the table, so that the text taken below can only come
    // from the next read.
    IReader::TakeLastReadError();
    EXPECT_FALSE(sequence.ReadBlock({0, 0, 4}, {31, 17, 1}, 0).Valid());
    const std::string reason = IReader::TakeLastReadError();
    EXPECT_NE(reason.find("is inconsistent with the first file: "), std::string::npos) << reason;
    EXPECT_NE(reason.find(": 5 x 5, 8-bit unsigned, 1 sample(s) per pixel, 1 page(s) where 31 x 17, 8-bit"),
              std::string::npos)
        << reason;
  }
  // The readers still serve good planes afterwards.
  ExpectPlanesEqual(*stack, "stack16");
  EXPECT_TRUE(ReadPlane(sequence, 1).Valid());
  // Only page 1 of this file has the undecodable strip; page 0 must still be read after the
  // failure.
  EXPECT_TRUE(ReadPlane(*badStrip, 0).Valid());
}

TEST(TIFFReader, PoolKeepsAtMostOneHundredPaths) {
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) files.push_back(vxtest::SequenceFile(i));
  TIFFReader reader;
  reader.OpenFiles(files, false);
  // Taken after OpenFiles, so descriptors that opening may leave behind are part of the baseline
  // and not of the differences below.
  const int before = OpenDescriptorCount();
  for (int z = 0; z < 100; ++z) ASSERT_TRUE(ReadPlane(reader, z).Valid());
  // Each plane lies in a file of its own, so 100 planes leave 100 descriptors.
  EXPECT_EQ(OpenDescriptorCount() - before, 100);
  ASSERT_TRUE(ReadPlane(reader, 100).Valid());  // the 101st path empties the pool
  // Back at the baseline, not at 1: the file that caused the emptying is not kept open either.
  EXPECT_EQ(OpenDescriptorCount(), before);
  ASSERT_TRUE(ReadPlane(reader, 0).Valid());
  EXPECT_EQ(OpenDescriptorCount() - before, 1);
}

TEST(TIFFReader, EightThreadsReadPlanesOfOneReader) {
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) files.push_back(vxtest::SequenceFile(i));
  auto sequence = std::make_shared<TIFFReader>();
  sequence->OpenFiles(files, false);
  auto stack = OpenTiff(Fixture("lzw.tif"));
  auto hyper = OpenTiff(Fixture("hyper.tif"));

  const std::string seqAll = vxtest::ReadFile(Fixture("seq.raw"));
  const std::string stackAll = vxtest::ReadFile(Fixture("stack16.raw"));
  const std::string hyperAll = vxtest::ReadFile(Fixture("hyper.raw"));
  // The threads only count differences; the one expectation is made after they have been joined.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Thread t takes every eighth plane, so no two threads share a sequence plane. The small
        // files do collide: z % 4 equals t % 4 throughout, so threads 1 and 5 both keep reading
        // slice 1 of hyper.
        for (int z = t; z < 120; z += 8) {
          const size_t seqPlane = 31 * 17;
          if (vxtest::Unpadded(ReadPlane(*sequence, z)) != seqAll.substr(z * seqPlane, seqPlane)) ++mismatches;
          const int s = z % 3;
          const size_t stackPlane = 37 * 23 * 2;
          if (vxtest::Unpadded(ReadPlane(*stack, s)) != stackAll.substr(s * stackPlane, stackPlane)) ++mismatches;
          const int h = z % 4;
          const size_t hyperPlane = 21 * 10 * 3 * 2;
          if (vxtest::Unpadded(ReadPlane(*hyper, h)) != hyperAll.substr(h * hyperPlane, hyperPlane)) ++mismatches;
        }
      }
    });
  }
  // The threads hold references to the readers, the expected bytes and the counter, so they must
  // end before these leave scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
