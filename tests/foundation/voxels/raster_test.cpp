/*
 * Checks the voxel raster from its byte layout to its file-mapped form. For crops, placements,
 * mirroring, clearing, channel extraction and combining, the C++ side runs first and saves its
 * inputs with a list of cases; one Python run then computes the same with numpy, and the buffers
 * are compared byte for byte, row padding included. Requests that must be refused are checked by
 * their log line together with unchanged contents. Lifetime is followed through shared pointers,
 * the reserver's byte count and the scratch file on disk, which last until the final copy goes.
 */
#include "foundation/voxels/raster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/voxels/rastertesting.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using vxtest::AllRasterTypes;
using vxtest::BufferOf;
using vxtest::FillVoxels;

// F_OK asks only whether the path exists, not whether it can be read.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Raster, TypeTableStrideAndDataSize) {
  for (const auto& info : AllRasterTypes()) {
    SCOPED_TRACE(info.name);
    EXPECT_EQ(Raster::GetBytesPerVoxel(info.type), static_cast<size_t>(info.bytesPerVoxel));
    for (int width : {1, 3, 5, 8}) {
      Raster r = Raster::ConstructEmpty(info.type, glm::ivec3(width, 3, 2));
      // Rows are rounded up to a multiple of four bytes: 3 bytes give (3 + 3) / 4 * 4 = 4, and 8
      // bytes stay 8.
      const size_t stride = (width * info.bytesPerVoxel + 3) / 4 * 4;
      EXPECT_EQ(r.GetScanLineSize(), static_cast<size_t>(width * info.bytesPerVoxel));
      EXPECT_EQ(r.GetScanLineSizeAligned(), stride);
      // Three rows in each of two slices make six strides.
      EXPECT_EQ(r.GetDataSize(), stride * 6);
      EXPECT_TRUE(r.Valid());
      // A new raster starts as zeros, padding included.
      EXPECT_EQ(BufferOf(r), std::string(stride * 6, '\0'));
    }
  }
  // Numbers that name no type, above or below the range, give a voxel size of 0.
  EXPECT_EQ(Raster::GetBytesPerVoxel(static_cast<Raster::DataType>(20)), 0u);
  EXPECT_EQ(Raster::GetBytesPerVoxel(static_cast<Raster::DataType>(-1)), 0u);
}

TEST(Raster, LayoutEdgeCases) {
  Raster r16 = Raster::ConstructEmpty(Raster::R16, {3, 2, 1});
  // Three 2-byte voxels take 6 bytes, padded to 8; two such rows make 16.
  EXPECT_EQ(r16.GetScanLineSizeAligned(), 8u);
  EXPECT_EQ(r16.GetDataSize(), 16u);
  // A row that already fills four bytes must not gain four more.
  EXPECT_EQ(Raster::ConstructEmpty(Raster::R8, {4, 1, 1}).GetScanLineSizeAligned(), 4u);

  Raster rgb = Raster::ConstructEmpty(Raster::RGB8, {5, 2, 2});
  EXPECT_EQ(rgb.GetScanLineSize(), 15u);
  EXPECT_EQ(rgb.GetScanLineSizeAligned(), 16u);
  EXPECT_EQ(rgb.GetDataSize(), 64u);
  // The last argument chooses whether padding counts in the address. Slice 1 begins two rows on,
  // which is 2 * 16 = 32 bytes with padding and 2 * 15 = 30 without.
  EXPECT_EQ(rgb.GetScanLinePtr(0, 1, true) - rgb.GetScanLinePtr(0, 0), 32);
  EXPECT_EQ(rgb.GetScanLinePtr(0, 1, false) - rgb.GetScanLinePtr(0, 0), 30);

  Raster empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ(empty.GetDataSize(), 0u);
  // size() is 16 even with no voxels, so it cannot stand in for GetDataSize().
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(empty.GetDataType(), Raster::R8);
  EXPECT_EQ(empty.GetSize(), glm::ivec3(0));

  Raster r8 = Raster::ConstructEmpty(Raster::R8, {4, 1, 1});
  const unsigned char* before = r8.GetScanLinePtr(0, 0);
  // Changes the type and leaves the buffer alone. Four R16 voxels need 8 bytes but the buffer has
  // 4, so the raster stops being valid.
  r8.SetDataType(Raster::R16);
  EXPECT_FALSE(r8.Valid());
  EXPECT_EQ(r8.GetDataSize(), 4u);
  EXPECT_EQ(r8.GetScanLinePtr(0, 0), before);

  // Bit 0 of the index is x, bit 1 is y and bit 2 is z, so 5 is (1, 0, 1).
  const glm::ivec3 corners[8] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Raster::GetMask(i), corners[i]);
  // An index outside 0 to 7 gives -1000 on each axis instead of a corner.
  EXPECT_EQ(Raster::GetMask(8), glm::ivec3(-1000));
  EXPECT_EQ(Raster::GetMask(-1), glm::ivec3(-1000));
}

TEST(Raster, CopiesShareMovesTakeOver) {
  for (const auto& info : AllRasterTypes()) {
    SCOPED_TRACE(info.name);
    Raster a = Raster::ConstructEmpty(info.type, {3, 2, 2});
    Raster copy = a;
    // Written through the copy and seen through the original, because copying a raster shares its
    // buffer.
    std::memset(copy.GetScanLinePtr(1, 1), 0x5A, copy.GetScanLineSize());
    EXPECT_EQ(BufferOf(a), BufferOf(copy));
    EXPECT_EQ(a.GetScanLinePtr(0, 0), copy.GetScanLinePtr(0, 0));

    Raster moved = std::move(copy);
    EXPECT_EQ(moved.GetScanLinePtr(0, 0), a.GetScanLinePtr(0, 0));
    EXPECT_EQ(copy.GetScanLinePtr(0, 0), nullptr);  // NOLINT: moved-from keeps no buffer
    // A moved-from raster loses its buffer but keeps its size, so a size alone does not show that
    // there are voxels.
    EXPECT_EQ(copy.GetSize(), a.GetSize());

    // The buffer needs the padded size. The array deleter is required because a shared_ptr to a
    // single unsigned char would call delete on memory from new[].
    auto owned = std::shared_ptr<unsigned char>(new unsigned char[a.GetDataSize()](),
                                                std::default_delete<unsigned char[]>());
    Raster adopted = Raster::ConstructFromData(info.type, {3, 2, 2}, owned);
    // The same address shows that the buffer is taken over, not copied.
    EXPECT_EQ(adopted.GetScanLinePtr(0, 0), owned.get());
    EXPECT_TRUE(adopted.Valid());
  }
}

TEST(Raster, ReservationIsHeldUntilTheLastCopyGoes) {
  MemoryReserver reserver([] {}, [] {});
  reserver.SetRAMLimit(1 << 20);
  MemoryReservation big = reserver.MakeReservation(1000);
  {
    Raster r = Raster::ConstructEmpty(Raster::R16, {3, 2, 1});  // 16 bytes
    // The raster takes its 16 bytes out of the reservation passed in, which shrinks from 1000 to
    // 984.
    r.AssignMemoryReservation(big);
    EXPECT_EQ(big.GetSize(), 984u);
    Raster model = Raster::ConstructEmpty(r);  // shares the reservation handle
    big = MemoryReservation();  // gives back the 984 bytes the raster did not take
    EXPECT_EQ(reserver.GetRAMUsed(), 16u);
    // Drops the raster's own hold and leaves the model as the last holder.
    r = Raster();
    EXPECT_EQ(reserver.GetRAMUsed(), 16u);  // still held by the model
  }
  // The model went with the scope, so the last 16 bytes are given back.
  EXPECT_EQ(reserver.GetRAMUsed(), 0u);
}

// Crop, Place, MirrorY, Clear and ExtractChannel of every type, with widths
// whose rows are padded and not padded, against numpy.
TEST(Raster, StructuralOperationsMatchNumpy) {
  vxtest::TempDir dir;
  std::ostringstream cases;
  struct Case {
    std::string name;
    Raster a, cropped, placed, mirrored, cleared, full;
    std::vector<Raster> channels;
  };
  std::vector<Case> all;
  // Each raster gets a seed of its own, so voxels taken from the wrong one show up.
  unsigned seed = 1;
  for (const auto& info : AllRasterTypes()) {
    for (glm::ivec3 size : {glm::ivec3(5, 4, 3), glm::ivec3(8, 3, 2), glm::ivec3(3, 5, 2)}) {
      Case c;
      c.name = std::string(info.name) + "_" + std::to_string(size.x);
      c.a = Raster::ConstructEmpty(info.type, size);
      FillVoxels(c.a, seed++);
      Raster b = Raster::ConstructEmpty(info.type, {2, 2, 2});
      FillVoxels(b, seed++);
      vxtest::SaveBuffer(c.a, dir.File(c.name + "_a.bin"));
      vxtest::SaveBuffer(b, dir.File(c.name + "_b.bin"));

      // Arguments are offset and size in x, y, z. Numpy's axes run z, y, x, so this is a[1:2, 1:3,
      // 1:3] in the script. The smallest width and height of 3 and depth of 2 still just hold it.
      c.cropped = c.a.Crop({1, 1, 1}, {2, 2, 1});
      c.full = c.a.Crop({0, 0, 0}, size);
      // A crop of the full size serves as a deep copy. A plain copy would share the buffer, and
      // Place would change c.a as well.
      c.placed = c.a.Crop({0, 0, 0}, size);
      // The small raster ends exactly at the right edge, so a row copied too long would run into
      // padding or the next row.
      c.placed.Place(b, {size.x - 2, 1, 0});
      c.mirrored = c.a.MirrorY();
      c.cleared = c.a.Crop({0, 0, 0}, size);
      c.cleared.Clear({1, 0, 1}, {2, 2, 1});
      for (int ch = 0; ch < info.channels; ++ch) c.channels.push_back(c.a.ExtractChannel(ch));
      cases << c.name << ' ' << info.dtype << ' ' << info.channels << ' ' << size.x << ' ' << size.y << ' '
            << size.z << '\n';
      all.push_back(std::move(c));
    }
  }
  // One line per case, split at blanks by the script, so names must hold none. The order is name,
  // dtype, channels, width, height, depth.
  vxtest::WriteFile(dir.File("cases.txt"), cases.str());
  // The file suffixes written by this script have to match those loaded below.
  const std::string code = std::string(vxtest::kNumpyRasterPrelude) + R"PY(
d0 = sys.argv[1]
for line in open(os.path.join(d0, 'cases.txt')):
    name, dt, ch, w, h, d = line.split(); ch, w, h, d = int(ch), int(w), int(h), int(d)
    p = lambda s: os.path.join(d0, name + '_' + s + '.bin')
    a = load(p('a'), dt, ch, w, h, d); b = load(p('b'), dt, ch, 2, 2, 2)
    save(a[1:2, 1:3, 1:3], p('crop'))
    placed = a.copy(); placed[0:2, 1:3, w - 2:w] = b; save(placed, p('place'))
    save(a[:, ::-1], p('mirror'))
    cleared = a.copy(); cleared[1:2, 0:2, 1:3] = 0; save(cleared, p('clear'))
    for c in range(ch): save(a[..., c:c + 1], p('ch%d' % c))
)PY";
  ASSERT_ORACLE_OK(vxtest::RunPython(code, {dir.Path()}));

  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    auto expected = [&](const std::string& op) { return vxtest::LoadBytes(dir.File(c.name + "_" + op + ".bin")); };
    EXPECT_EQ(BufferOf(c.cropped), expected("crop"));
    EXPECT_EQ(BufferOf(c.full), BufferOf(c.a));
    // Equal contents at another address: even a crop of the whole raster has its own buffer.
    EXPECT_NE(c.full.GetScanLinePtr(0, 0), c.a.GetScanLinePtr(0, 0));
    EXPECT_EQ(BufferOf(c.placed), expected("place"));
    EXPECT_EQ(BufferOf(c.mirrored), expected("mirror"));
    EXPECT_EQ(BufferOf(c.cleared), expected("clear"));
    for (size_t ch = 0; ch < c.channels.size(); ++ch) {
      EXPECT_TRUE(c.channels[ch].Valid());
      EXPECT_EQ(BufferOf(c.channels[ch]), expected("ch" + std::to_string(ch)));
    }
  }
}

TEST(Raster, CombineMatchesNumpy) {
  vxtest::TempDir dir;
  // The dtype finds the raster type in the table, and the short text starts the file names.
  const char* kinds[][2] = {{"uint8", "8"}, {"uint16", "16"}, {"uint32", "32"}, {"float32", "F"}, {"float16", "HF"}};
  // Channel counts of the inputs in order; no row adds up to more than 4, the most a raster can
  // have.
  const std::vector<std::vector<int>> splits = {{1, 1}, {2, 1}, {1, 3}, {2, 2}, {1, 2, 1}, {1, 1, 1}, {1, 1, 1, 1}};
  // The script below repeats this size as 5, 3, 2, so both have to change together.
  const glm::ivec3 size(5, 3, 2);
  std::ostringstream cases;
  std::vector<std::pair<std::string, Raster>> results;
  unsigned seed = 100;
  for (auto& kind : kinds) {
    for (size_t s = 0; s < splits.size(); ++s) {
      std::vector<Raster> inputs;
      std::string name = std::string(kind[1]) + "_" + std::to_string(s);
      cases << name << ' ' << kind[0];
      for (size_t i = 0; i < splits[s].size(); ++i) {
        // R8 is just a start value, replaced by the type whose dtype and channel count both match.
        Raster::DataType type = Raster::R8;
        for (const auto& info : AllRasterTypes()) {
          if (std::string(info.dtype) == kind[0] && info.channels == splits[s][i]) type = info.type;
        }
        inputs.push_back(Raster::ConstructEmpty(type, size));
        FillVoxels(inputs.back(), seed++);
        vxtest::SaveBuffer(inputs.back(), dir.File(name + "_in" + std::to_string(i) + ".bin"));
        cases << ' ' << splits[s][i];
      }
      cases << '\n';
      // Anything but two or three inputs goes to the four-input form, so a split of another length
      // would index past the end.
      Raster combined = inputs.size() == 2   ? Raster::Combine(inputs[0], inputs[1])
                        : inputs.size() == 3 ? Raster::Combine(inputs[0], inputs[1], inputs[2])
                                             : Raster::Combine(inputs[0], inputs[1], inputs[2], inputs[3]);
      results.emplace_back(name, combined);
    }
  }
  vxtest::WriteFile(dir.File("cases.txt"), cases.str());
  const std::string code = std::string(vxtest::kNumpyRasterPrelude) + R"PY(
d0 = sys.argv[1]
for line in open(os.path.join(d0, 'cases.txt')):
    f = line.split(); name, dt, chans = f[0], f[1], [int(x) for x in f[2:]]
    parts = [load(os.path.join(d0, '%s_in%d.bin' % (name, i)), dt, c, 5, 3, 2) for i, c in enumerate(chans)]
    save(np.concatenate(parts, axis=3), os.path.join(d0, name + '_out.bin'))
)PY";
  ASSERT_ORACLE_OK(vxtest::RunPython(code, {dir.Path()}));
  for (const auto& [name, combined] : results) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(combined.Valid());
    EXPECT_EQ(BufferOf(combined), vxtest::LoadBytes(dir.File(name + "_out.bin")));
  }
}

TEST(Raster, CombineRefusesMismatchedInputs) {
  vxtest::LogCapture log;
  const glm::ivec3 size(2, 2, 1);
  // Each pair breaks a single rule, so its message can have no other cause. Here it is 3 + 3 = 6
  // channels.
  EXPECT_FALSE(Raster::Combine(Raster::ConstructEmpty(Raster::RGB8, size), Raster::ConstructEmpty(Raster::RGB8, size))
                   .Valid());
  EXPECT_TRUE(log.Contains("Too many channels. 4 is maximum!"));
  EXPECT_FALSE(Raster::Combine(Raster::ConstructEmpty(Raster::R8, size), Raster::ConstructEmpty(Raster::R16, size))
                   .Valid());
  EXPECT_TRUE(log.Contains("Different datatypes!"));
  EXPECT_FALSE(
      Raster::Combine(Raster::ConstructEmpty(Raster::R8, size), Raster::ConstructEmpty(Raster::R8, {3, 2, 1})).Valid());
  EXPECT_TRUE(log.Contains("Different size!"));
}

TEST(Raster, OutOfBoundsRequestsChangeNothing) {
  vxtest::LogCapture log;
  Raster r = Raster::ConstructEmpty(Raster::RG16, {4, 3, 2});
  FillVoxels(r, 7);
  const std::string before = BufferOf(r);

  // Starts inside, but 3 + 2 = 5 passes the width of 4. The next call starts below 0.
  r.Clear({3, 0, 0}, {2, 1, 1});
  r.Clear({-1, 0, 0}, {1, 1, 1});
  EXPECT_TRUE(log.Contains("Can not clear region, out of bounds!"));

  // A refused crop still returns a raster, with nothing copied into it.
  Raster cropped = r.Crop({-1, 0, 0}, {2, 2, 2});
  EXPECT_EQ(BufferOf(cropped), std::string(cropped.GetDataSize(), '\0'));
  EXPECT_TRUE(log.Contains("Can not crop, out of bounds!"));

  Raster small = Raster::ConstructEmpty(Raster::RG16, {2, 2, 2});
  FillVoxels(small, 8);
  // Each call leaves the raster along another axis: past the end in x, before the start in y and
  // in z.
  r.Place(small, {3, 0, 0});
  r.Place(small, {0, -1, 0});
  r.Place(small, {0, 0, -2});
  EXPECT_TRUE(log.Contains("Can not place, out of bounds!"));

  // The channels are 0 and 1, so 2 is the first wrong one. The result still has the size of a
  // one-channel raster.
  EXPECT_EQ(r.ExtractChannel(2).GetDataSize(), Raster::ConstructEmpty(Raster::R16, {4, 3, 2}).GetDataSize());
  EXPECT_TRUE(log.Contains("Wrong channel to extract"));
  // One comparison covers all the refused calls above, since none of them may write to r.
  EXPECT_EQ(BufferOf(r), before);
}

// A source of another voxel type used to be copied with its own row length,
// overrunning the destination.
TEST(Raster, PlaceOfAnotherTypeIsRefused) {
  vxtest::LogCapture log;
  Raster dst = Raster::ConstructEmpty(Raster::R8, {4, 2, 1});
  Raster src = Raster::ConstructEmpty(Raster::RGBA32, {4, 2, 1});
  // Any byte copied from this source would stand out against the zeros of the destination.
  std::memset(src.GetScanLinePtr(0, 0), 0xFF, src.GetDataSize());
  dst.Place(src, {0, 0, 0});
  // This one would also pass the right edge; it must not write either.
  dst.Place(src, {1, 0, 0});
  EXPECT_EQ(BufferOf(dst), std::string(8, '\0'));
  EXPECT_TRUE(log.Contains("Different datatypes!"));
}

TEST(Raster, PlaceOfEmptySourceChangesNothingAndNarrowRowsLandAtTheirOffset) {
  Raster dst = Raster::ConstructEmpty(Raster::R8, {4, 2, 2});
  // A default raster is R8 like the destination, so it is not the type check that stops it. It has
  // size 0 and no buffer to read.
  dst.Place(Raster(), {0, 0, 0});
  EXPECT_EQ(BufferOf(dst), std::string(16, '\0'));

  Raster src = Raster::ConstructEmpty(Raster::R8, {3, 2, 2});  // rows of 3 bytes padded to 4
  // Numbers the voxels from 1 to 12: voxel (2, 1, 1) gets 1 + 2 + 3 * (1 + 2) = 12.
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) src.GetScanLinePtr(y, z)[x] = static_cast<unsigned char>(1 + x + 3 * (y + 2 * z));
  dst.Place(src, {1, 0, 0});
  // Column 0 stays 0 in each row. Copying the source's fourth, padding byte too would write past
  // the row's end, onto column 0 of the next.
  const unsigned char expected[16] = {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12};
  EXPECT_EQ(BufferOf(dst), std::string(reinterpret_cast<const char*>(expected), 16));
}

class RasterFileMapped : public vxtest::TempHomeTest {};

TEST_F(RasterFileMapped, LivesInAPrivateScratchFileUntilTheLastCopyGoes) {
  vxtest::TempDir dir;
  const std::string path = dir.File("scratch.bin");
  {
    // The copy is declared outside the inner scope so that it outlives the raster that made the
    // file.
    Raster copy;
    {
      Raster r = Raster::ConstructEmptyFileMapped(Raster::RGB16, {5, 4, 3}, path);
      ASSERT_TRUE(r.Valid());
      EXPECT_EQ(BufferOf(r), std::string(r.GetDataSize(), '\0'));
      ASSERT_TRUE(FileExists(path));
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type bits; what is left lets the owner read and write and gives
      // others nothing.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The file holds padded rows: 5 * 6 = 30 bytes become 32, times 4 rows and 3 slices is 384.
      EXPECT_EQ(static_cast<size_t>(st.st_size), r.GetDataSize());
      FillVoxels(r, 3);
      copy = r;
    }
    EXPECT_TRUE(FileExists(path));
    // Crop and Place of file-mapped rasters keep the voxels.
    Raster small = Raster::ConstructEmpty(Raster::RGB16, {2, 2, 2});
    FillVoxels(small, 4);
    // The same Place runs on a separate crop and on the mapped raster, and both must end with
    // equal bytes.
    Raster before = copy.Crop({0, 0, 0}, copy.GetSize());
    copy.Place(small, {1, 1, 1});
    before.Place(small, {1, 1, 1});
    EXPECT_EQ(BufferOf(copy), BufferOf(before));
    EXPECT_EQ(BufferOf(copy.Crop({1, 1, 1}, {2, 2, 2})), BufferOf(small));
  }
  // The last copy is gone, and the file with it.
  EXPECT_FALSE(FileExists(path));
}

// An existing file at the path used to be opened, shown through and deleted.
TEST_F(RasterFileMapped, NeverTouchesAnExistingFile) {
  vxtest::TempDir dir;
  const std::string path = dir.File("user.dat");
  vxtest::WriteFile(path, "precious");
  {
    Raster r = Raster::ConstructEmptyFileMapped(Raster::R8, {4, 4, 4}, path);
    // A path that is taken does not make the call fail; the raster gets other storage.
    ASSERT_TRUE(r.Valid());
    EXPECT_EQ(BufferOf(r), std::string(64, '\0'));
    // If the raster were mapped onto the user's file, these bytes would end up in it.
    std::memset(r.GetScanLinePtr(0, 0), 1, 64);
    Raster second = Raster::ConstructEmptyFileMapped(Raster::R8, {4, 4, 4}, path);
    ASSERT_TRUE(second.Valid());
    // Zeros here, while the first raster holds ones, show that two rasters given the same path do
    // not share storage.
    EXPECT_EQ(BufferOf(second), std::string(64, '\0'));
    EXPECT_EQ(vxtest::ReadFile(path), "precious");
  }
  EXPECT_EQ(vxtest::ReadFile(path), "precious");
  // Only the user's file is left in the folder, so no scratch file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A failed mapping used to leave a Valid() raster without a buffer.
TEST_F(RasterFileMapped, FailureLeavesAnInvalidRaster) {
  vxtest::LogCapture log;
  vxtest::TempDir dir;
  // The parent folders do not exist, so the file cannot be created.
  Raster r = Raster::ConstructEmptyFileMapped(Raster::R16, {4, 4, 4}, dir.File("missing/folder/scratch"));
  EXPECT_FALSE(r.Valid());
  EXPECT_EQ(r.GetDataSize(), 0u);
  // The requested size is kept though there is no buffer, so callers have to ask Valid() and not
  // the size.
  EXPECT_EQ(r.GetSize(), glm::ivec3(4));
  EXPECT_TRUE(log.Contains("Could not create file mapping object"));
  // Operations on it refuse instead of touching a null buffer.
  r.Clear({0, 0, 0}, {1, 1, 1});
  // The crop still gets a buffer of the size asked for: 2 * 2 bytes a row, 2 rows and 2 slices
  // make 16.
  EXPECT_EQ(r.Crop({0, 0, 0}, {2, 2, 2}).GetDataSize(), 16u);
}

}  // namespace
