/*
 * Checks HDF5Reader on files made by a Python script, with the bytes that h5py reads from the same
 * file as the reference. A test lists blocks, H5pySlabs returns their expected bytes in the same
 * order, and PackedBytes brings the raster into the same packed form for the comparison. Further
 * tests cover the description of the volume, the choice of channels, requests outside the stored
 * data, parallel reads and files that must be refused. The last one checks the boxes by which the
 * stored chunks are read piece by piece.
 */
#include "foundation/voxels/hdf5reader.h"

#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "foundation/voxels/containerfixtures.h"
#include "support/logcapture.h"

using vxtest::MakeFixture;
using vxtest::PackedBox;
using vxtest::PackedBytes;

namespace {

// A box and the dataset it is read from. Offset and size count voxels of the given level, not of
// level 0.
struct Block {
  int level, frame, channel;
  glm::ivec3 offset, size;
};

std::string ImarisFile() { return MakeFixture("imaris_fixture.py", "volume.ims", {"imaris"}); }

// h5py's hyperslab reads of the blocks, one string of bytes each.
std::vector<std::string> H5pySlabs(const std::string& file, const std::vector<Block>& blocks, size_t bytesPerVoxel) {
  // All calls share one fixture folder, so the number keeps the block list and the result of each
  // call apart.
  static int serial = 0;
  const std::string base = vxtest::ContainerFixtureDir().File("slabs" + std::to_string(serial++));
  std::ostringstream list;
  for (const Block& b : blocks) {
    list << b.level << ' ' << b.frame << ' ' << b.channel << ' ' << b.offset.x << ' ' << b.offset.y << ' '
         << b.offset.z << ' ' << b.size.x << ' ' << b.size.y << ' ' << b.size.z << '\n';
  }
  vxtest::WriteFile(base + ".txt", list.str());
  // A fatal assertion needs a function that returns void. A failed script is therefore only
  // recorded here, and the cutting below goes on with whatever the result file holds.
  EXPECT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"slabs", file, base + ".txt", base + ".raw"}));
  const std::string all = vxtest::ReadFile(base + ".raw");
  std::vector<std::string> slabs;
  size_t at = 0;
  for (const Block& b : blocks) {
    // The script writes the slabs one after another without separators, so their lengths alone
    // locate them: 17 x 9 x 3 voxels of 2 bytes take 918 bytes.
    const size_t n = bytesPerVoxel * b.size.x * b.size.y * b.size.z;
    // If the output is too short the slab becomes an empty string. The list keeps one entry for
    // each block, and the comparison fails instead of substr throwing.
    slabs.push_back(at + n <= all.size() ? all.substr(at, n) : std::string());
    at += n;
  }
  return slabs;
}

// Halves each side once for each level and rounds up: 37 x 29 x 11 becomes 19 x 15 x 6 at level 1
// and 10 x 8 x 3 at level 2.
glm::ivec3 LevelSize(glm::ivec3 size, int level) {
  return glm::ivec3((size.x + (1 << level) - 1) >> level, (size.y + (1 << level) - 1) >> level,
                    (size.z + (1 << level) - 1) >> level);
}

// Tiles of at most 16 x 16 x 4 covering the level.
std::vector<Block> Tiles(int level, int frame, int channel, glm::ivec3 size) {
  std::vector<Block> blocks;
  const glm::ivec3 tile(16, 16, 4);
  // The last tile on each axis is cut to what is left. For 37 x 29 x 11 the tiles at x = 32 are 5
  // wide, those at y = 16 are 13 high and those at z = 8 are 3 deep, which makes 3 x 2 x 3 = 18
  // tiles.
  for (int z = 0; z < size.z; z += tile.z)
    for (int y = 0; y < size.y; y += tile.y)
      for (int x = 0; x < size.x; x += tile.x)
        blocks.push_back({level, frame, channel, {x, y, z}, glm::min(tile, size - glm::ivec3(x, y, z))});
  return blocks;
}

// The image size of the Imaris fixture. Its sides are odd, so both the rounding of the levels and
// the cutting of the tiles come into play. The stored arrays are larger, 40 x 32 x 11 at level 0.
const glm::ivec3 kSize(37, 29, 11);

}  // namespace

TEST(HDF5Reader, ImarisDescriptionMatchesTheFile) {
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(ImarisFile()));
  EXPECT_EQ(reader.GetSize(), kSize);
  EXPECT_EQ(reader.GetFrameCount(), 2);
  EXPECT_EQ(reader.GetResolutionLayersCount(), 3);
  EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT16);
  EXPECT_EQ(reader.GetChannelsCount(), 4);  // five stored, four deliverable
  EXPECT_TRUE(reader.HasSupportOfArbitraryReads());
  EXPECT_EQ(reader.GetNativeHDF5Reader(), &reader);
  // Extents (-10, 0, 5) .. (27, 58, 27) over 37 x 29 x 11 voxels.
  EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(1.0f, 2.0f, 2.0f));
  // The offset is the negated lower extent, so -10 gives 10 and 5 gives -5. The voxel size is the
  // extent divided by the count: 37 / 37, 58 / 29 and 22 / 11.
  EXPECT_EQ(reader.GetOriginOffset(), glm::vec3(10.0f, 0.0f, -5.0f));
  EXPECT_EQ(reader.GetUnits(), "\xC2\xB5m");
  // The names cover all five stored channels, although GetChannelsCount stops at four.
  EXPECT_EQ(reader.GetChannelNames(),
            (std::vector<std::string>{"Channel 1: DAPI", "Channel 2: GFP", "Channel 3: RFP", "Channel 4: Cy5",
                                      "Channel 5: Far red"}));
}

// Every block of every level, frame and channel equals h5py's hyperslab.
TEST(HDF5Reader, EveryBlockAtEveryLevelEqualsH5py) {
  const std::string file = ImarisFile();
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  std::vector<Block> blocks;
  // The levels have 18, 4 and 1 tiles; with two frames and five channels that makes 230 blocks,
  // all fetched by one run of the script.
  for (int level = 0; level < 3; ++level)
    for (int frame = 0; frame < 2; ++frame)
      for (int channel = 0; channel < 5; ++channel) {
        auto tiles = Tiles(level, frame, channel, LevelSize(kSize, level));
        blocks.insert(blocks.end(), tiles.begin(), tiles.end());
      }
  const std::vector<std::string> expected = H5pySlabs(file, blocks, 2);
  ASSERT_EQ(expected.size(), blocks.size());
  int mismatches = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    // This call takes the stored channel index and so reaches the fifth channel, which a combined
    // read leaves out. Mind the order of the arguments: frame, channel, level, while a Block
    // starts with the level.
    const Raster raster = reader.ReadBlockOfChannel(b.offset, b.size, b.frame, b.channel, b.level);
    ASSERT_TRUE(raster.Valid());
    EXPECT_EQ(raster.GetDataType(), Raster::R16);
    // The counter rises at each mismatch, but only the first four are described, so a broken
    // reader does not flood the log. The check after the loop still fails for the rest.
    if (PackedBytes(raster) != expected[i] && ++mismatches < 5) {
      ADD_FAILURE() << "level " << b.level << " frame " << b.frame << " channel " << b.channel << " offset "
                    << b.offset.x << "," << b.offset.y << "," << b.offset.z;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(HDF5Reader, ChannelsAreCombinedOrSelected) {
  const std::string file = ImarisFile();
  const glm::ivec3 offset(3, 5, 2), size(17, 9, 3);
  std::vector<Block> blocks;
  // The reference slabs are in stored order, so expected[c] is stored channel c whatever selection
  // is read below.
  for (int c = 0; c < 5; ++c) blocks.push_back({1, 1, c, offset, size});
  const auto expected = H5pySlabs(file, blocks, 2);

  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  // No included list: the first four of five channels.
  const Raster all = reader.ReadBlock(offset, size, 1, 1);
  ASSERT_EQ(all.GetDataType(), Raster::RGBA16);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(PackedBytes(all.ExtractChannel(c)), expected[c]) << c;

  // The list holds stored channel indices counted from 0. A single entry gives a one-channel
  // raster with exactly that channel.
  reader.SetIncludedChannels({2});
  EXPECT_EQ(reader.GetChannelsCount(), 1);
  const Raster two = reader.ReadBlock(offset, size, 1, 1);
  EXPECT_EQ(two.GetDataType(), Raster::R16);
  EXPECT_EQ(PackedBytes(two), expected[2]);

  // The new list replaces the old one, and its order is the order in the raster: stored channel 4
  // comes first and 0 second. It also shows that the fifth channel can be had once it is named.
  reader.SetIncludedChannels({4, 0});
  const Raster pair = reader.ReadBlock(offset, size, 1, 1);
  ASSERT_EQ(pair.GetDataType(), Raster::RG16);
  EXPECT_EQ(PackedBytes(pair.ExtractChannel(0)), expected[4]);
  EXPECT_EQ(PackedBytes(pair.ExtractChannel(1)), expected[0]);
}

TEST(HDF5Reader, RequestsOutsideTheVolume) {
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(ImarisFile()));
  vxtest::LogCapture log;
  // A frame beyond the count: the requested size, nothing read.
  const Raster unread = reader.ReadBlock({0, 0, 0}, {8, 4, 2}, 2);
  // The file has frames 0 and 1, so frame 2 is the first one past the end.
  ASSERT_TRUE(unread.Valid());
  EXPECT_EQ(unread.GetSize(), glm::ivec3(8, 4, 2));
  // npos means that no byte differs from zero. An empty string would pass as well, which is why
  // Valid() is asserted before.
  EXPECT_EQ(PackedBytes(unread).find_first_not_of('\0'), std::string::npos);
  // Levels run from 0 to 2. Unlike a frame past the end, a wrong level is an error: it gives an
  // invalid raster and a log line.
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {8, 4, 2}, 0, 3).Valid());
  EXPECT_TRUE(log.Contains("Wrong resolution layer"));
  // Beyond the stored array (writers need not pad it to whole blocks): the
  // stored voxels, and zeros past them.
  const auto stored = H5pySlabs(ImarisFile(), {{0, 0, 0, {30, 0, 0}, {10, 4, 2}}}, 2);
  // The box covers x = 30 to 45 and the stored array ends at 40, so ten columns hold stored voxels
  // and six are filled with zeros. The image is only 37 wide: columns 37 to 39 come from the
  // padding in the file.
  const Raster across = reader.ReadBlockOfChannel({30, 0, 0}, {16, 4, 2}, 0, 0, 0);
  ASSERT_TRUE(across.Valid());
  EXPECT_EQ(PackedBytes(across.Crop({0, 0, 0}, {10, 4, 2})), stored[0]);
  EXPECT_EQ(PackedBytes(across.Crop({10, 0, 0}, {6, 4, 2})).find_first_not_of('\0'), std::string::npos);
  const Raster outside = reader.ReadBlockOfChannel({64, 64, 64}, {4, 4, 4}, 0, 0, 0);
  ASSERT_TRUE(outside.Valid());
  EXPECT_EQ(PackedBytes(outside).find_first_not_of('\0'), std::string::npos);
  // A failed read is no block of zeros.
  EXPECT_FALSE(reader.ReadBlockOfChannel({0, 0, 0}, {4, 4, 2}, 0, 7, 0).Valid());
  // Only the far side is filled with zeros; a box that starts below 0 is refused.
  EXPECT_FALSE(reader.ReadBlockOfChannel({-1, 0, 0}, {4, 4, 2}, 0, 0, 0).Valid());
}

TEST(HDF5Reader, HistogramsPointsAndFilaments) {
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(ImarisFile()));
  EXPECT_FLOAT_EQ(reader.GetDataRangeUsage(), 127.0f / 255.0f);

  const auto counts = reader.GetCounts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], (std::vector<glm::vec3>{{10, 0, 0}, {11.5f, 2, -2}}));
  EXPECT_EQ(counts[1], (std::vector<glm::vec3>{{14, 5, 1}}));

  const SWCP::Graph graph = reader.GetSWCGraph();
  ASSERT_EQ(graph.vertices.size(), 5u);
  // Ids equal the position in the joined list, so one number names a vertex across all filaments:
  // 0 to 2 belong to the first filament, 3 and 4 to the second.
  for (size_t i = 0; i < graph.vertices.size(); ++i) EXPECT_EQ(graph.vertices[i].id, static_cast<int64_t>(i));
  EXPECT_DOUBLE_EQ(graph.vertices[2].x, 12.0);
  EXPECT_DOUBLE_EQ(graph.vertices[2].y, 1.0);
  EXPECT_DOUBLE_EQ(graph.vertices[2].z, -5.0);
  EXPECT_FLOAT_EQ(graph.vertices[2].radius, 2.0f);
  EXPECT_EQ(graph.vertices[3].type, 0);
  EXPECT_FALSE(graph.vertices[3].visited);
  // The second filament keeps its own vertices.
  EXPECT_EQ(graph.edges, (std::vector<SWCP::Edge>{{0, 1}, {1, 2}, {3, 4}}));
  EXPECT_TRUE(graph.rootIDs.empty());
  EXPECT_TRUE(graph.meta.empty());
}

TEST(HDF5Reader, EightThreadsReadAtOnce) {
  const std::string file = ImarisFile();
  std::vector<Block> full;
  // h5py reads the 15 whole volumes of frame 1 once. The threads share them read-only and cut
  // their expected boxes out of them with PackedBox.
  for (int level = 0; level < 3; ++level)
    for (int c = 0; c < 5; ++c) full.push_back({level, 1, c, {0, 0, 0}, LevelSize(kSize, level)});
  const auto expected = H5pySlabs(file, full, 2);

  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads already
    // run.
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread its own sequence of boxes, the same one
      // in every run.
      std::mt19937 random(t);
      for (int i = 0; i < 60; ++i) {
        const size_t which = random() % full.size();
        const glm::ivec3 levelSize = full[which].size;
        // The offset stays below the level size, so rest is at least 1 on each axis: the modulo
        // never divides by zero and the box ends inside the level. At offset 36 of 37, for
        // example, the width can only be 1.
        const glm::ivec3 offset(random() % levelSize.x, random() % levelSize.y, random() % levelSize.z);
        const glm::ivec3 rest = levelSize - offset;
        const glm::ivec3 size(1 + random() % rest.x, 1 + random() % rest.y, 1 + random() % rest.z);
        const Raster r = reader.ReadBlockOfChannel(offset, size, 1, full[which].channel, full[which].level);
        // The threads only count. The total is checked on the main thread after all of them have
        // been joined.
        if (PackedBytes(r) != PackedBox(expected[which], levelSize, offset, size, 2)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// The fixture has the layout the reader is written for, as h5dump sees it.
TEST(HDF5Reader, FixtureLayoutConfirmedByH5dump) {
  // With -H, h5dump prints names, types and layout but no data, so the fragments below can only be
  // of that kind.
  const auto dump = vxtest::RunProcess({"h5dump", "-H", ImarisFile()});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  // The groups looked for carry the highest indices: level 2, time point 1 and channel 4 stand for
  // the three levels, two frames and five channels that the other tests count on.
  for (const char* fragment :
       {"GROUP \"ResolutionLevel 2\"", "GROUP \"TimePoint 1\"", "GROUP \"Channel 4\"", "DATASET \"Histogram\"",
        "DATATYPE  H5T_STD_U16LE", "GROUP \"DataSetInfo\"", "ATTRIBUTE \"FileTimePoints\"", "ATTRIBUTE \"ExtMax2\"",
        "STRSIZE 1;", "STRPAD H5T_STR_NULLTERM;", "DATASET \"CoordsXYZR\"", "DATASET \"Segments\"",
        "DATATYPE  H5T_STD_I64LE", "GROUP \"Filaments1\""}) {
    EXPECT_NE(dump.output.find(fragment), std::string::npos) << fragment;
  }
}

// Plain volumes with numpy's null-padded one-byte strings and a unit stored
// as the Latin-1 bytes B5 6D.
TEST(HDF5Reader, PlainVolumesOfEachVoxelType) {
  // The last value is the size of a voxel in bytes, needed to cut the h5py output. uint32 and
  // float32 agree in it, so only the data type tells them apart.
  const std::tuple<const char*, ProjectIO::DataType, size_t> cases[] = {
      {"uint8", ProjectIO::UINT8, 1},
      {"uint16", ProjectIO::UINT16, 2},
      {"uint32", ProjectIO::UINT32, 4},
      {"float32", ProjectIO::FLOAT, 4},
  };
  for (const auto& [dtype, type, bytes] : cases) {
    SCOPED_TRACE(dtype);
    const std::string file = MakeFixture("imaris_fixture.py", std::string("plain_") + dtype + ".h5", {"plain", dtype});
    HDF5Reader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    EXPECT_EQ(reader.GetSize(), glm::ivec3(13, 9, 4));
    EXPECT_EQ(reader.GetDataType(), type);
    EXPECT_EQ(reader.GetChannelsCount(), 1);
    EXPECT_EQ(reader.GetResolutionLayersCount(), 1);
    EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(0.5f, 0.5f, 2.0f));
    // The stored Latin-1 byte B5 is the character U+00B5, which UTF-8 writes as C2 B5; the m stays
    // one byte.
    EXPECT_EQ(reader.GetUnits(), "\xC2\xB5m");
    EXPECT_EQ(reader.GetChannelNames(), std::vector<std::string>{"Channel 1: only"});
    EXPECT_TRUE(reader.GetCounts().empty());
    EXPECT_TRUE(reader.GetSWCGraph().vertices.empty());
    // The second box runs from (5, 2, 1) to (12, 8, 3) in a volume of 13 x 9 x 4. It touches no
    // border, so a wrong row or plane stride would show.
    const auto expected = H5pySlabs(file, {{0, 0, 0, {0, 0, 0}, {13, 9, 4}}, {0, 0, 0, {5, 2, 1}, {7, 6, 2}}}, bytes);
    EXPECT_EQ(PackedBytes(reader.ReadBlock({0, 0, 0}, {13, 9, 4}, 0)), expected[0]);
    EXPECT_EQ(PackedBytes(reader.ReadBlock({5, 2, 1}, {7, 6, 2}, 0)), expected[1]);
  }
}

// Spots and filaments whose tables claim more rows than memory holds (never
// written, so the file stays small) are skipped with a log line, not read.
TEST(HDF5Reader, TablesClaimingHugeSizesAreSkipped) {
  // The script below adds groups to this file, so it has a name of its own and leaves the plain
  // uint8 volume of the other test unchanged.
  const std::string file = MakeFixture("imaris_fixture.py", "huge_tables.h5", {"plain", "uint8"});
  // 2^40 rows of four 4-byte values claim 16 TiB. For Vertices, 2^62 rows of 20 bytes make 5 *
  // 2^64, which wraps to 0 in 64 bits, so a size check that multiplies first would let that table
  // through.
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys, h5py
with h5py.File(sys.argv[1], 'a') as f:
    content = f.require_group('Scene/Content')
    content.create_dataset('Points0/CoordsXYZR', shape=(2**40, 4), dtype='f4', chunks=(1024, 4))
    graphs = content.require_group('Filaments0/Graphs')
    graphs.create_dataset('Vertices', shape=(2**62, 5), dtype='f4', chunks=(1024, 5))
    graphs.create_dataset('Segments', shape=(2**40, 2), dtype='i8', chunks=(1024, 2))
)",
                                     {file}));
  vxtest::LogCapture log;
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  EXPECT_TRUE(reader.GetCounts().empty());
  EXPECT_TRUE(reader.GetSWCGraph().vertices.empty());
  EXPECT_TRUE(log.Contains("more than can be read")) << log.Text();
}

// Files the reader cannot serve end with a clear error, never a crash, an
// exception or signed values wrapped into unsigned ones.
TEST(HDF5Reader, BadFilesAreRefused) {
  const vxtest::TempDir dir;
  const std::string volume = ImarisFile();
  const std::string valid = vxtest::ReadFile(volume);
  vxtest::WriteFile(dir.File("tiff.ims"), "II*\0 this is no HDF5 file at all");
  // The signature at the start of the file survives the cut, so the file still looks like HDF5
  // when it is opened.
  vxtest::WriteFile(dir.File("truncated.ims"), valid.substr(0, valid.size() / 2));
  vxtest::WriteFile(dir.File("empty.ims"), "");
  const std::string signed16 = MakeFixture("imaris_fixture.py", "plain_int16.h5", {"plain", "int16"});
  const std::string signed8 = MakeFixture("imaris_fixture.py", "plain_int8.h5", {"plain", "int8"});
  // The first file has voxels, but its X attribute spells "abc" instead of a number. The second is
  // a readable HDF5 file whose only dataset lies outside a DataSet group.
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import h5py, numpy as np, sys\n"
      "with h5py.File(sys.argv[1], 'w') as f:\n"
      "    f.create_dataset('DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data', data=np.zeros((2,2,2), 'u1'))\n"
      "    f.create_group('DataSetInfo/Image').attrs.create('X', np.frombuffer(b'abc', 'S1'))\n"
      "with h5py.File(sys.argv[2], 'w') as f:\n"
      "    f.create_dataset('Other', data=np.zeros((2,2,2), 'u1'))\n",
      {dir.File("badsize.ims"), dir.File("nodataset.h5")}));

  const std::pair<std::string, const char*> cases[] = {
      {dir.File("missing.ims"), "Can not open file!"},
      {dir.File("tiff.ims"), "Can not open file!"},
      {dir.File("truncated.ims"), "Can not open file!"},
      {dir.File("empty.ims"), "Can not open file!"},
      {signed16, "Signed integer voxel data is not supported"},
      {signed8, "Signed integer voxel data is not supported"},
      {dir.File("badsize.ims"), "Can not read the image size"},
      {dir.File("nodataset.h5"), "No \"DataSet\" group"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    vxtest::LogCapture log;
    HDF5Reader reader;
    // Starts as true, so that an exception, which would leave it unassigned, fails the next check
    // as well.
    bool opened = true;
    EXPECT_NO_THROW(opened = reader.OpenFile(path));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(log.Contains(message)) << log.Text();
    // A reader whose OpenFile failed must still answer a read, with an invalid raster.
    EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {1, 1, 1}, 0).Valid());
  }
}

// The boxes the HDF5 check reads: inside the dataset, none overlapping,
// together every stored voxel, each within the byte budget (runs of chunks
// along x, a chunk beyond the budget cut into planes, rows or parts of a
// row), and none where a chunk was never written.
TEST(HDF5Reader, StoredBoxesCoverEveryStoredChunkOnceWithinTheBudget) {
  const std::string partial = MakeFixture("imaris_fixture.py", "partial.ims",
                                          {"chunks", "1", "1", "4", "partial", "none"});
  const std::string sparse = MakeFixture("imaris_fixture.py", "sparse.ims",
                                         {"chunks", "1", "0", "2", "sparse", "none"});
  constexpr int64_t kChunk = 16 * 512 * 512;  // uint8 voxels
  struct Case {
    std::string file;
    int level, frame, channel;
    size_t maxBytes;
    int64_t voxels;
    size_t boxes;  // 0: not checked
  };
  // The counts follow from what fits the budget. At 1 MiB, a plane of 512 x 512 bytes takes a
  // quarter, so a box holds four planes and a chunk needs four boxes. At 100000 bytes no plane
  // fits, but 100000 / 512 = 195 rows do, so each of the 16 planes needs three boxes of 195, 195
  // and 122 rows.
  const Case cases[] = {
      // 11 x 32 x 40 uint16 in 4 x 8 x 8 chunks: one run per row of chunks;
      // with 1000 bytes one chunk (512 bytes) per box, but two of the last
      // three planes (768 bytes)
      {ImarisFile(), 0, 1, 3, size_t{16} << 20, 11 * 32 * 40, 3 * 4},
      {ImarisFile(), 0, 1, 3, 1000, 11 * 32 * 40, 2 * 4 * 5 + 4 * 3},
      // rows of a chunk (16 bytes) cut into pieces of 5 voxels and the rest
      {ImarisFile(), 0, 1, 3, 10, 11 * 32 * 40, 0},
      // three 4 MiB chunks of four places, the second never written
      {partial, 1, 1, 4, size_t{16} << 20, 3 * kChunk, 3},
      {partial, 1, 1, 4, size_t{1} << 20, 3 * kChunk, 3 * 4},
      {partial, 1, 1, 4, 100000, 3 * kChunk, 3 * 16 * 3},
      // three chunks of 70000 places
      {sparse, 1, 0, 2, size_t{16} << 20, 3 * kChunk, 3},
      // a dataset of 4 x 4 x 4 stored whole (not chunked)
      {partial, 0, 0, 0, 40, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.level) + "/" + std::to_string(c.frame) + "/" +
                 std::to_string(c.channel) + " budget " + std::to_string(c.maxBytes));
    HDF5Reader reader;
    ASSERT_TRUE(reader.OpenFile(c.file));
    // The reader's voxel size counts all delivered channels, while a box belongs to one. For the
    // Imaris file this is 8 / 4 = 2 bytes.
    const size_t bytesPerVoxel = reader.GetBytesPerVoxel() / reader.GetChannelsCount();
    const std::vector<HDF5Reader::Box> boxes = reader.GetStoredBoxes(c.frame, c.channel, c.level, c.maxBytes);
    if (c.boxes) { EXPECT_EQ(boxes.size(), c.boxes); }
    int64_t voxels = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const HDF5Reader::Box& box = boxes[i];
      ASSERT_TRUE(glm::all(glm::greaterThanEqual(box.offset, glm::ivec3(0))));
      ASSERT_TRUE(glm::all(glm::greaterThan(box.size, glm::ivec3(0))));
      // The first factor is widened so that the whole product is computed in 64 bits.
      const int64_t n = int64_t{box.size.x} * box.size.y * box.size.z;
      EXPECT_LE(size_t(n) * bytesPerVoxel, c.maxBytes) << i;
      voxels += n;
      // The place never written (planes 16 to 31) is not read.
      if (c.file == partial && c.level == 1) { EXPECT_TRUE(box.offset.z >= 32 || box.offset.z + box.size.z <= 16) << i; }
      for (size_t j = 0; j < i; ++j) {
        const HDF5Reader::Box& other = boxes[j];
        // Two boxes are apart if, on at least one axis, one of them starts at or after the end of
        // the other. Touching faces are therefore allowed.
        const bool apart = glm::any(glm::greaterThanEqual(box.offset, other.offset + other.size)) ||
                           glm::any(glm::greaterThanEqual(other.offset, box.offset + box.size));
        ASSERT_TRUE(apart) << i << " overlaps " << j;
      }
    }
    // As no two boxes overlap, no voxel is counted twice, so a chunk that was left out cannot be
    // hidden by another one read twice.
    EXPECT_EQ(voxels, c.voxels);
  }
  // Absent datasets have none.
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(partial));
  // In turn a channel, a frame and a level that the file does not have; each gives an empty list
  // and not an error.
  EXPECT_TRUE(reader.GetStoredBoxes(0, 5, 0, 1 << 20).empty());
  EXPECT_TRUE(reader.GetStoredBoxes(2, 0, 0, 1 << 20).empty());
  EXPECT_TRUE(reader.GetStoredBoxes(0, 0, 2, 1 << 20).empty());
}
