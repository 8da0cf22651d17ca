/*
 * Checks the raster value conversions, resizing, halving and file format, from whole type tables
 * down to single numbers worked by hand. The bulk tests run each operation in C++ and keep the
 * results in memory under a name, while the inputs and a cases.txt list go into a temporary
 * directory. One Python run then computes the same cases with numpy, and the buffers are compared
 * byte for byte by that name. So inputs and list must be on disk before the script starts, and
 * names must agree on both sides. Refused input is checked through the captured log and through
 * contents that must stay unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "foundation/voxels/raster.h"
#include "foundation/voxels/rastertesting.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using vxtest::AllRasterTypes;
using vxtest::BufferOf;
using vxtest::FillVoxels;

// T must be the component type, since the component offset is counted in sizeof(T) while x steps
// over whole voxels. The copy through memcpy avoids an unaligned read, for example of a uint16_t
// in a three-channel row. Nothing checks the coordinates.
template <typename T>
T At(const Raster& r, int x, int y = 0, int z = 0, int component = 0) {
  T v;
  std::memcpy(&v, r.GetScanLinePtr(y, z) + x * r.GetBytesPerVoxel() + component * sizeof(T), sizeof(T));
  return v;
}

// The width is the number of values, so T has to be exactly as large as one voxel of the given
// type. With a larger T the copy would run past the row.
template <typename T>
Raster Row(Raster::DataType type, std::vector<T> values) {
  Raster r = Raster::ConstructEmpty(type, {static_cast<int>(values.size()), 1, 1});
  std::memcpy(r.GetScanLinePtr(0, 0), values.data(), values.size() * sizeof(T));
  return r;
}

// Reference rules of every value operation; float to integer saturates.
const char* kConversionOracle = R"PY(
f32 = np.float32
def sat(x, top):
    t = np.nan_to_num(np.trunc(x.astype(np.float64)), nan=0.0)
    return np.clip(t, 0, top)
def to_int(v, dt, target):
    if dt == 'uint8': return {8: v, 16: v.astype(np.uint16) << 8}[target]
    if dt == 'uint16': return {8: (v >> 8).astype(np.uint8), 16: v}[target]
    if dt == 'uint32': return {8: (v >> 24).astype(np.uint8), 16: (v >> 16).astype(np.uint16)}[target]
    top = 255 if target == 8 else 65535
    return sat(v * f32(top), top).astype(np.uint8 if target == 8 else np.uint16)
def to_float(v, dt):
    k = {'uint8': f32(0.003921568859), 'uint16': f32(1.5259021893e-05), 'uint32': f32(2.3283064365e-10)}
    return v if dt == 'float32' else v.astype(f32) * k[dt]
def inverse(v, dt):
    return f32(1) - v if dt == 'float32' else np.iinfo(v.dtype).max - v
def linear(v, dt, s, o):
    if dt == 'float32': return f32(s) * v + f32(o)
    return sat(v.astype(f32) * f32(s) + f32(o), np.iinfo(v.dtype).max).astype(v.dtype)
d0 = sys.argv[1]
for line in open(os.path.join(d0, 'cases.txt')):
    name, dt, ch, w, h, d = line.split(); ch, w, h, d = int(ch), int(w), int(h), int(d)
    p = lambda s: os.path.join(d0, name + '_' + s + '.bin')
    v = load(p('a'), dt, ch, w, h, d)
    save(to_int(v, dt, 8), p('8')); save(to_int(v, dt, 16), p('16')); save(to_float(v, dt), p('f'))
    for c in range(ch): save(to_int(v[..., c:c + 1], dt, 16), p('r16_%d' % c))
    save(inverse(v, dt), p('inv'))
    save(linear(v, dt, 2.5, -10), p('lin1')); save(linear(v, dt, -1.5, 300), p('lin2'))
    save(linear(v, dt, 1e10, 7), p('lin3'))
)PY";

// Each result is compared with its padding bytes included. The script pads rows with zeros, so a
// conversion that left other bytes behind a row would fail here even with correct voxels.
TEST(RasterConversion, EveryValueOperationMatchesNumpy) {
  vxtest::TempDir dir;
  std::ostringstream cases;
  // Results wait here until the script has run, so Python starts once for the whole table and not
  // once for each type.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, Raster>>>> all;
  unsigned seed = 10;
  for (const auto& info : AllRasterTypes()) {
    // Half floats have no conversion to compare; HalfFloatSourcesAreRefused covers them.
    if (std::string(info.dtype) == "float16") continue;
    const glm::ivec3 size(5, 3, 2);
    Raster a = Raster::ConstructEmpty(info.type, size);
    FillVoxels(a, seed++, -0.5f, 1.5f);  // floats outside [0, 1] check the saturation
    const std::string name = info.name;
    vxtest::SaveBuffer(a, dir.File(name + "_a.bin"));
    // The field order has to match the split() in the script, and the literal size has to match
    // the one above.
    cases << name << ' ' << info.dtype << ' ' << info.channels << " 5 3 2\n";
    // The labels double as file suffixes: "lin1" is compared with what the script saves as
    // p('lin1'), with the same factors. The factors reach both ends of the integer range: for
    // uint8, -1.5 * 1 + 300 gives 298 and clamps to 255, while -1.5 * 255 + 300 gives -82 and
    // clamps to 0.
    std::vector<std::pair<std::string, Raster>> results = {
        {"8", a.ConvertTo8Bit()},         {"16", a.ConvertTo16Bit()},       {"f", a.ConvertToFloat()},
        {"inv", a.Inverse()},             {"lin1", a.LinearTransform(2.5f, -10.0f)},
        {"lin2", a.LinearTransform(-1.5f, 300.0f)}, {"lin3", a.LinearTransform(1e10f, 7.0f)},
    };
    // Extracts each channel on its own, which shows a wrong component offset in types with several
    // channels.
    for (int c = 0; c < info.channels; ++c) results.push_back({"r16_" + std::to_string(c), a.ConvertToR16Bit(c)});
    all.emplace_back(name, std::move(results));
  }
  vxtest::WriteFile(dir.File("cases.txt"), cases.str());
  // The prelude comes first because it brings the imports and the load and save functions that the
  // conversion script calls. The assertion ends the test if the script fails, before its output
  // files are read.
  ASSERT_ORACLE_OK(vxtest::RunPython(std::string(vxtest::kNumpyRasterPrelude) + kConversionOracle, {dir.Path()}));
  for (const auto& [name, results] : all) {
    for (const auto& [op, raster] : results) {
      SCOPED_TRACE(name + " " + op);
      EXPECT_TRUE(raster.Valid());
      EXPECT_EQ(BufferOf(raster), vxtest::LoadBytes(dir.File(name + "_" + op + ".bin")));
    }
  }
}

// A refused operation hands back an invalid raster without data, not a zeroed one of the expected
// size.
TEST(RasterConversion, HalfFloatSourcesAreRefused) {
  for (Raster::DataType type : {Raster::RHF, Raster::RGHF, Raster::RGBHF, Raster::RGBAHF}) {
    // A fresh capture for each type, so messages logged for one type cannot satisfy the checks of
    // the next.
    vxtest::LogCapture log;
    Raster a = Raster::ConstructEmpty(type, {2, 2, 1});
    for (const Raster& r : {a.ConvertTo8Bit(), a.ConvertTo16Bit(), a.ConvertToFloat(), a.Inverse(),
                            a.LinearTransform(1, 0), a.ConvertToR16Bit(0)}) {
      EXPECT_FALSE(r.Valid());
      EXPECT_EQ(r.GetDataSize(), 0u);
    }
    // The two messages are looked for once after all six calls, so these checks do not tie a
    // message to a particular operation.
    EXPECT_TRUE(log.Contains("Data type not supported"));
    EXPECT_TRUE(log.Contains("Wrong data type for conversion."));
  }
}

TEST(RasterConversion, WorkedExamples) {
  Raster r8 = Raster::ConstructEmpty(Raster::R8, {3, 1, 1});
  r8.GetScanLinePtr(0, 0)[1] = 255;
  Raster r16 = r8.ConvertTo16Bit();
  EXPECT_EQ(r16.GetDataType(), Raster::R16);
  // Three voxels of two bytes make 6 bytes, and rows are padded to a multiple of four, hence 8.
  EXPECT_EQ(r16.GetScanLineSizeAligned(), 8u);
  EXPECT_TRUE(r16.Valid());
  // Widening shifts and does not rescale: 255 << 8 is 65280, so full 8-bit white does not become
  // 65535.
  EXPECT_EQ(At<uint16_t>(r16, 1), 65280);

  // Narrowing keeps the high byte, 0x1234 >> 8 = 0x12, without rounding.
  EXPECT_EQ(At<uint8_t>(Row<uint16_t>(Raster::R16, {0x1234}).ConvertTo8Bit(), 0), 0x12);
  // 4294967295 rounds to 2^32 as a float, and the scale factor brings that back to exactly 1. The
  // comparison is exact on purpose, as is the one for 255 below.
  EXPECT_EQ(At<float>(Row<uint32_t>(Raster::R32, {4294967295u}).ConvertToFloat(), 0), 1.0f);
  EXPECT_EQ(At<float>(Row<uint8_t>(Raster::R8, {255}).ConvertToFloat(), 0), 1.0f);

  // 2 * 3 - 10 = -4 clamps to 0, 2 * 100 - 10 = 190 fits, and 2 * 200 - 10 = 390 clamps to 255.
  Raster lin = Row<uint8_t>(Raster::R8, {3, 100, 200}).LinearTransform(2, -10);
  EXPECT_EQ(At<uint8_t>(lin, 0), 0);
  EXPECT_EQ(At<uint8_t>(lin, 1), 190);
  EXPECT_EQ(At<uint8_t>(lin, 2), 255);
  EXPECT_EQ(At<float>(Row<float>(Raster::RF, {0.25f}).Inverse(), 0), 0.75f);
  EXPECT_EQ(At<uint16_t>(Row<uint16_t>(Raster::R16, {0}).Inverse(), 0), 65535);

  vxtest::LogCapture log;
  // Asking an R16 raster for its only channel is logged but is no error: the values still come
  // back, as the 9 at x = 1 shows.
  Raster same = Row<uint16_t>(Raster::R16, {7, 9}).ConvertToR16Bit(0);
  EXPECT_TRUE(log.Contains("This conversion is redundant."));
  EXPECT_EQ(At<uint16_t>(same, 1), 9);
}

// Float to integer conversions used to wrap (1.5 gave 126) and negative
// values were undefined; UINT32 linear transforms wrapped too.
TEST(RasterConversion, FloatToIntegerAndUint32TransformsSaturate) {
  // Scaled by 255, 1.5 gives 382.5 and clamps to 255, while the negative values clamp to 0. 0.5
  // gives 127.5 and becomes 127, because the fraction is cut off and not rounded.
  Raster f = Row<float>(Raster::RF, {1.5f, -0.25f, -1000.0f, 1e30f, 0.5f});
  Raster as8 = f.ConvertTo8Bit();
  EXPECT_EQ(At<uint8_t>(as8, 0), 255);
  EXPECT_EQ(At<uint8_t>(as8, 1), 0);
  EXPECT_EQ(At<uint8_t>(as8, 2), 0);
  EXPECT_EQ(At<uint8_t>(as8, 3), 255);
  EXPECT_EQ(At<uint8_t>(as8, 4), 127);
  EXPECT_EQ(At<uint16_t>(f.ConvertTo16Bit(), 3), 65535);
  EXPECT_EQ(At<uint16_t>(f.ConvertToR16Bit(0), 2), 0);

  // 4000000000 * 2 lies above the 32-bit range and has to stop at its top, while 5 * 2 = 10 shows
  // that ordinary values pass unchanged.
  Raster u32 = Row<uint32_t>(Raster::R32, {4000000000u, 5}).LinearTransform(2.0f, 0.0f);
  EXPECT_EQ(At<uint32_t>(u32, 0), 4294967295u);
  EXPECT_EQ(At<uint32_t>(u32, 1), 10u);
  EXPECT_EQ(At<uint32_t>(Row<uint32_t>(Raster::R32, {5}).LinearTransform(-1.0f, 0.0f), 0), 0u);
}

// Resizing picks the nearest source voxel by the centre of each result voxel: index = trunc(from /
// to * (i + 0.5)), limited to the last one. Going from width 5 to 2 samples 2.5 * 0.5 = 1.25 and
// 2.5 * 1.5 = 3.75, so source columns 1 and 3.
TEST(RasterConversion, ResizeMatchesNumpy) {
  vxtest::TempDir dir;
  std::ostringstream cases;
  std::vector<std::pair<std::string, Raster>> results;
  unsigned seed = 40;
  const glm::ivec3 from(5, 4, 3);
  // Half floats take part here because resizing copies whole voxels and does no arithmetic on
  // them.
  for (Raster::DataType type : {Raster::R8, Raster::RGB8, Raster::RG16, Raster::RGB16, Raster::RGBAF, Raster::RHF}) {
    const auto& info = vxtest::InfoOf(type);
    // With aligned false, source and result are both treated as rows without padding. An RGB8 row
    // of width 5 then starts every 15 bytes instead of 16. The result buffer keeps its padded
    // size, so the unused bytes gather at its end and have to be zero.
    for (bool aligned : {true, false}) {
      Raster a = Raster::ConstructEmpty(type, from);
      FillVoxels(a, seed++);
      const std::string base = std::string(info.name) + (aligned ? "_al" : "_pk");
      vxtest::SaveBuffer(a, dir.File(base + "_a.bin"));
      int k = 0;
      // The targets mix growing and shrinking axes, shrink all of them, keep the size, and grow
      // two axes while shrinking depth.
      for (glm::ivec3 to : {glm::ivec3(7, 3, 5), glm::ivec3(2, 2, 1), from, glm::ivec3(11, 9, 2)}) {
        const std::string name = base + "_" + std::to_string(k++);
        // The flag is written as 1 or 0, and the script takes the text '0' as packed. Four cases
        // share one source file through base, but each has its own name for the result.
        cases << name << ' ' << base << ' ' << info.dtype << ' ' << info.channels << ' ' << aligned << ' ' << to.x
              << ' ' << to.y << ' ' << to.z << '\n';
        results.emplace_back(name, a.Resize(to, aligned));
      }
    }
  }
  vxtest::WriteFile(dir.File("cases.txt"), cases.str());
  const std::string code = std::string(vxtest::kNumpyRasterPrelude) + R"PY(
f32 = np.float32
def nearest(n_from, n_to):
    i = (f32(n_from) / f32(n_to)) * (np.arange(n_to).astype(f32) + f32(0.5))
    return np.minimum(np.trunc(i).astype(int), n_from - 1)
d0 = sys.argv[1]
for line in open(os.path.join(d0, 'cases.txt')):
    name, base, dt, ch, al, w, h, d = line.split(); ch, w, h, d = int(ch), int(w), int(h), int(d)
    packed = al == '0'
    a = load(os.path.join(d0, base + '_a.bin'), dt, ch, 5, 4, 3, packed)
    r = a[nearest(3, d)][:, nearest(4, h)][:, :, nearest(5, w)]
    save(r, os.path.join(d0, name + '.bin'), packed)
)PY";
  ASSERT_ORACLE_OK(vxtest::RunPython(code, {dir.Path()}));
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BufferOf(r), vxtest::LoadBytes(dir.File(name + ".bin")));
  }
  Raster a = Raster::ConstructEmpty(Raster::RGB8, from);
  FillVoxels(a, 1);
  EXPECT_EQ(BufferOf(a.Resize(from)), BufferOf(a));
  // A zero extent on one axis gives an empty raster.
  EXPECT_EQ(a.Resize({4, 4, 0}).GetDataSize(), 0u);
}

// Placing with a resize in one step has to leave the same buffer as the two separate steps,
// including the voxels around the placed box.
TEST(RasterConversion, PlaceResizedMatchesResizeThenPlace) {
  Raster small = Raster::ConstructEmpty(Raster::RG16, {3, 2, 2});
  FillVoxels(small, 5);
  Raster dst = Raster::ConstructEmpty(Raster::RG16, {8, 6, 5});
  Raster expected = Raster::ConstructEmpty(Raster::RG16, {8, 6, 5});
  // The box ends at (6, 5, 5) and so touches the far z border of the 8 x 6 x 5 target, the last
  // position that is still allowed.
  dst.PlaceResized(small, {1, 2, 1}, {5, 3, 4});
  expected.Place(small.Resize({5, 3, 4}), {1, 2, 1});
  EXPECT_EQ(BufferOf(dst), BufferOf(expected));

  vxtest::LogCapture log;
  const std::string before = BufferOf(dst);
  // 5 + 4 = 9 passes the width of 8. The next call starts below zero, so both ends of the range
  // are tried.
  dst.PlaceResized(small, {5, 0, 0}, {4, 1, 1});
  dst.PlaceResized(small, {-1, 0, 0}, {2, 1, 1});
  EXPECT_TRUE(log.Contains("Can not place, out of bounds!"));
  dst.PlaceResized(Raster::ConstructEmpty(Raster::R8, {2, 2, 2}), {0, 0, 0}, {2, 2, 2});
  EXPECT_TRUE(log.Contains("Different datatypes!"));
  // None of the three refused calls may write even a part of its box.
  EXPECT_EQ(BufferOf(dst), before);
}

// Each result voxel combines eight source voxels, two along each axis, and odd sizes round down.
// Integer means are (sum + 4) / 8, so halves round up. In majority mode a whole voxel is compared,
// not its components, and a tie goes to the value that reached the top count first, in the order
// x, then y, then z.
TEST(RasterConversion, DownSample2XMatchesNumpy) {
  vxtest::TempDir dir;
  std::ostringstream cases;
  std::vector<std::pair<std::string, Raster>> results;
  unsigned seed = 70;
  // For the last edge.x results of the x axis, both samples come from source 2 * i instead of 2 *
  // i and 2 * i + 1, and y and z work alike. An edge as large as the halved size, such as y = 2
  // for a height of 4, applies this to the whole axis.
  const glm::ivec3 edges[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 2, 1}};
  for (const auto& info : AllRasterTypes()) {
    const bool half = std::string(info.dtype) == "float16";
    // Rows of 18 outputs: whole runs of eight and a rest.
    for (glm::ivec3 size : {glm::ivec3(5, 4, 6), glm::ivec3(8, 5, 4), glm::ivec3(37, 4, 2)}) {
      for (bool mode : {false, true}) {
        // A mean of half floats is not supported, but the majority only compares bytes and works
        // for them too.
        if (half && !mode) continue;
        Raster a = Raster::ConstructEmpty(info.type, size);
        // Few distinct values give the majority ties to settle.
        FillVoxels(a, seed++, -0.5f, 1.5f, mode ? 3 : 0);
        for (size_t e = 0; e < std::size(edges); ++e) {
          // Width, mode and edge number keep the names apart; the three sizes differ in width, so
          // the width is enough to tell them apart.
          const std::string name = std::string(info.name) + "_" + std::to_string(size.x) + (mode ? "_maj" : "_mean") +
                                   std::to_string(e);
          vxtest::SaveBuffer(a, dir.File(name + "_a.bin"));
          // The script turns everything after the first two fields into integers, so the mode has
          // to stay a 0 or 1 here.
          cases << name << ' ' << info.dtype << ' ' << info.channels << ' ' << size.x << ' ' << size.y << ' '
                << size.z << ' ' << mode << ' ' << edges[e].x << ' ' << edges[e].y << ' ' << edges[e].z << '\n';
          results.emplace_back(name, a.DownSample2X(edges[e], mode));
        }
      }
    }
  }
  vxtest::WriteFile(dir.File("cases.txt"), cases.str());
  const std::string code = std::string(vxtest::kNumpyRasterPrelude) + R"PY(
d0 = sys.argv[1]
for line in open(os.path.join(d0, 'cases.txt')):
    f = line.split(); name, dt = f[0], f[1]; ch, w, h, d, mode, ex, ey, ez = map(int, f[2:])
    a = load(os.path.join(d0, name + '_a.bin'), dt, ch, w, h, d)
    hd, hh, hw = d // 2, h // 2, w // 2
    def idx(n, e, c):
        i = np.arange(n); return 2 * i + (c * (i < n - e))
    samples = []
    for k in range(8):
        cx, cy, cz = k & 1, (k >> 1) & 1, (k >> 2) & 1
        samples.append(a[idx(hd, ez, cz)][:, idx(hh, ey, cy)][:, :, idx(hw, ex, cx)])
    if mode == 0:
        if dt == 'float32':
            acc = np.zeros(samples[0].shape, np.float32)
            for s in samples: acc = acc + s
            out = acc * np.float32(0.125)
        else:
            acc = sum(s.astype(np.int64) for s in samples)
            out = ((acc + 4) // 8).astype(a.dtype)
    else:
        out = np.zeros(samples[0].shape, a.dtype)
        for z in range(hd):
            for y in range(hh):
                for x in range(hw):
                    counts, lead, best = {}, None, 0
                    for s in samples:
                        key = s[z, y, x].tobytes(); counts[key] = counts.get(key, 0) + 1
                        if counts[key] > best: best, lead = counts[key], s[z, y, x]
                    out[z, y, x] = lead
    save(out, os.path.join(d0, name + '.bin'))
)PY";
  ASSERT_ORACLE_OK(vxtest::RunPython(code, {dir.Path()}));
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(r.Valid());
    EXPECT_EQ(BufferOf(r), vxtest::LoadBytes(dir.File(name + ".bin")));
  }
}

// Planes of the halved raster written into a larger buffer go where asked:
// its rows and planes at the given strides, the bytes between them left as
// they were, and no plane beyond the result.
TEST(RasterConversion, DownSample2XIntoWritesItsPlanesWhereAsked) {
  for (const auto& info : AllRasterTypes()) {
    if (std::string(info.dtype) == "float16") continue;
    for (bool mode : {false, true}) {
      SCOPED_TRACE(testing::Message() << info.name << (mode ? " majority" : " mean"));
      // Halves to 5 x 3 x 4, so the planes are numbered 0 to 3.
      Raster a = Raster::ConstructEmpty(info.type, {10, 6, 9});
      FillVoxels(a, 31, -0.5f, 1.5f, mode ? 3 : 0);
      const glm::ivec3 edge(1, 0, 1);
      const Raster whole = a.DownSample2X(edge, mode);
      const glm::ivec3 half = whole.GetSize();
      // The strides are larger than the raster's own, so code that used its own row size would
      // write to the wrong place. For R8 a row holds 5 bytes, its aligned size is 8, rowStride is
      // 20 and planeStride 3 * 20 + 20 = 80.
      const size_t row = whole.GetScanLineSize(), rowStride = whole.GetScanLineSizeAligned() + 12;
      const size_t planeStride = rowStride * size_t(half.y) + 20;
      // Planes 2 to 4 asked for, of the four there are: 2 and 3 written.
      std::vector<unsigned char> out(planeStride * 3, 0xAB);
      // The output starts with the first plane asked for, so plane 2 lands at offset 0 and not at
      // 2 * planeStride.
      a.DownSample2XInto(out.data(), rowStride, planeStride, 2, 3, edge, mode);
      for (int k = 0; k < 3; ++k)
        for (int y = 0; y < half.y; ++y) {
          const unsigned char* at = out.data() + size_t(k) * planeStride + size_t(y) * rowStride;
          if (k < 2) {
            // Compares the voxel bytes only; what follows them in the row must still hold the fill
            // value and is checked below.
            EXPECT_EQ(std::memcmp(at, whole.GetScanLinePtr(y, 2 + k), row), 0) << k << " " << y;
          } else {
            // The third plane asked for would be plane 4, which does not exist, so its rows keep
            // the fill value.
            EXPECT_EQ(at[0], 0xAB);
          }
          EXPECT_EQ(at[row], 0xAB) << k << " " << y;
          EXPECT_EQ(at[rowStride - 1], 0xAB) << k << " " << y;
        }
    }
  }
}

TEST(RasterConversion, DownSample2XWorkedExamples) {
  // 5 / 2 rounds down to 2, and a single voxel halves to nothing, which has to give an empty
  // raster.
  EXPECT_EQ(Raster::ConstructEmpty(Raster::R8, {5, 5, 5}).DownSample2X().GetSize(), glm::ivec3(2));
  Raster tiny = Raster::ConstructEmpty(Raster::R8, {1, 1, 1}).DownSample2X();
  EXPECT_EQ(tiny.GetSize(), glm::ivec3(0));
  EXPECT_EQ(tiny.GetDataSize(), 0u);

  // Builds one 2 x 2 x 2 block with value i at the corner GetMask(i), so halving it leaves a
  // single voxel that depends on all eight values.
  auto cell = [](Raster::DataType type, auto values) {
    using T = typename decltype(values)::value_type;
    Raster r = Raster::ConstructEmpty(type, {2, 2, 2});
    for (int i = 0; i < 8; ++i) {
      const glm::ivec3 c = Raster::GetMask(i);
      std::memcpy(r.GetScanLinePtr(c.y, c.z) + c.x * sizeof(T), &values[i], sizeof(T));
    }
    return r;
  };
  // The sum 4 gives (4 + 4) / 8 = 1, an exact half rounding up. The sum 3 in the next check gives
  // 7 / 8 and stays 0.
  EXPECT_EQ(At<uint8_t>(cell(Raster::R8, std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 1}).DownSample2X(), 0), 1);
  EXPECT_EQ(At<uint8_t>(cell(Raster::R8, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 3}).DownSample2X(), 0), 0);
  // 7 and 3 both occur three times. The 3 gets there at the fifth value and the 7 only at the
  // sixth, so 3 wins although 7 came first.
  EXPECT_EQ(At<uint16_t>(cell(Raster::R16, std::vector<uint16_t>{7, 7, 3, 3, 3, 7, 9, 9}).DownSample2X({}, true), 0),
            3);
  // Float means used to be rounded to whole numbers.
  EXPECT_FLOAT_EQ(
      At<float>(cell(Raster::RF, std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}).DownSample2X(), 0),
      0.45f);

  // edge (1, 0, 0) on width 4: result x = 1 samples source x = 2 only.
  Raster row = Raster::ConstructEmpty(Raster::R8, {4, 2, 2});
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) row.GetScanLinePtr(y, z)[x] = static_cast<uint8_t>(x * 10);
  // Result x = 0 averages source columns 0 and 1, so 0 and 10 give 5. Without the edge, x = 1
  // would average 20 and 30 to 25.
  Raster halved = row.DownSample2X({1, 0, 0});
  EXPECT_EQ(At<uint8_t>(halved, 0), 5);
  EXPECT_EQ(At<uint8_t>(halved, 1), 20);

  vxtest::LogCapture log;
  Raster hf = Raster::ConstructEmpty(Raster::RHF, {2, 2, 2}).DownSample2X();
  EXPECT_TRUE(log.Contains("Data type not supported"));
  // Unlike the refused conversions, this result keeps its size: one voxel of two bytes, padded to
  // four, all zero.
  EXPECT_EQ(BufferOf(hf), std::string(4, '\0'));
}

// Each file is read back by Import and also by a separate Python reader, so an error that export
// and import share would still show.
TEST(RasterFile, ExportImportRoundTripsAndThePythonReaderDecodes) {
  vxtest::TempDir dir;
  unsigned seed = 90;
  for (const auto& info : AllRasterTypes()) {
    for (glm::ivec3 size : {glm::ivec3(5, 3, 2), glm::ivec3(16, 16, 8)}) {
      SCOPED_TRACE(std::string(info.name) + " " + std::to_string(size.x));
      Raster a = Raster::ConstructEmpty(info.type, size);
      FillVoxels(a, seed++, 0.0f, 1.0f, size.x == 16 ? 4 : 0);  // the larger one compresses
      const std::string path = dir.File(std::string(info.name) + ".raster");
      a.Export(path);
      // The exit code 0 of test -e would mean that a .tmp file next to the target is left after
      // the export.
      EXPECT_FALSE(vxtest::RunProcess({"/usr/bin/test", "-e", path + ".tmp"}).exitCode == 0);
      Raster b;
      b.Import(path);
      EXPECT_EQ(b.GetDataType(), info.type);
      EXPECT_EQ(b.GetSize(), size);
      EXPECT_TRUE(b.Valid());
      EXPECT_EQ(BufferOf(b), BufferOf(a));

      auto decoded = vxtest::RunOracle("rasterfile.py", {path, dir.File("decoded.bin")});
      ASSERT_ORACLE_OK(decoded);
      std::ostringstream header;
      header << info.type << ' ' << size.x << ' ' << size.y << ' ' << size.z << ' ' << a.GetDataSize() << '\n';
      // The reader prints type, size and data length, which must agree with the raster that was
      // written.
      EXPECT_EQ(decoded.output, header.str());
      EXPECT_EQ(vxtest::LoadBytes(dir.File("decoded.bin")), BufferOf(a));
    }
  }
  // An empty raster writes the header and a raw block of nothing; exporting again replaces the file.
  const std::string path = dir.File("empty.raster");
  // Written first so that the empty export has a larger file to replace; leftover bytes would
  // break the size check.
  Raster::ConstructEmpty(Raster::R16, {4, 4, 4}).Export(path);
  Raster().Export(path);
  const std::string bytes = vxtest::LoadBytes(path);
  // Five header fields of four bytes make 20, followed by the four-byte size of the data block.
  ASSERT_EQ(bytes.size(), 24u);
  int32_t stored = 0;
  std::memcpy(&stored, bytes.data() + 20, 4);
  // A stored size of -1 marks a raw block, and no data follows it here.
  EXPECT_EQ(stored, -1);
}

// Import used to ignore the read result and trust the header, leaving
// uninitialised or too few bytes behind.
TEST(RasterFile, ImportOfBrokenFilesChangesNothing) {
  vxtest::TempDir dir;
  Raster good = Raster::ConstructEmpty(Raster::RGB8, {5, 3, 2});
  FillVoxels(good, 1);
  good.Export(dir.File("good.raster"));
  const std::string file = vxtest::LoadBytes(dir.File("good.raster"));
  // Builds type, size and data length by hand, followed by the bytes of -1 that announce a raw
  // block. The explicit length 4 takes exactly those bytes.
  auto header = [](int32_t type, int32_t w, int32_t h, int32_t d, uint32_t n) {
    std::string s(20, '\0');
    const int32_t v[4] = {type, w, h, d};
    std::memcpy(s.data(), v, 16);
    std::memcpy(s.data() + 16, &n, 4);
    return s + std::string("\xff\xff\xff\xff", 4);
  };
  // The 30 is the unpadded length 5 * 3 * 3 * 2 / 3; padded rows of 16 bytes need 16 * 3 * 2 = 96.
  // In the last case 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would then match the
  // stored length 0.
  const std::pair<const char*, std::string> broken[] = {
      {"truncated", file.substr(0, file.size() - 5)},
      {"short header", file.substr(0, 10)},
      {"n not stride x height x depth", header(Raster::RGB8, 5, 3, 2, 30) + std::string(30, 'x')},
      {"unknown type", header(25, 2, 2, 2, 16) + std::string(16, 'x')},
      {"negative size", header(Raster::R8, -4, 2, 2, 0)},
      {"huge n", header(Raster::R8, 65536, 65536, 1, 0)},
  };
  vxtest::LogCapture log;
  for (const auto& [what, bytes] : broken) {
    SCOPED_TRACE(what);
    vxtest::WriteFile(dir.File("broken.raster"), bytes);
    // Type and size differ from the good file and the voxels are not blank, so even a partial
    // import would be noticed.
    Raster r = Raster::ConstructEmpty(Raster::R16, {2, 2, 1});
    FillVoxels(r, 2);
    const std::string before = BufferOf(r);
    r.Import(dir.File("broken.raster"));
    EXPECT_EQ(r.GetDataType(), Raster::R16);
    EXPECT_EQ(r.GetSize(), glm::ivec3(2, 2, 1));
    EXPECT_EQ(BufferOf(r), before);
  }
  Raster untouched = good;
  untouched.Import(dir.File("does-not-exist.raster"));
  EXPECT_EQ(untouched.GetDataType(), Raster::RGB8);
}

}  // namespace
