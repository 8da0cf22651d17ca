// Value conversions, resampling and halving of rasters.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/voxels/raster.h"
#include "projectfileio/datatypes.h"
#include "qxframework/qxassert.h"

namespace {

// Copies the bytes instead of casting the pointer, so p needs no alignment for T and the read
// breaks no aliasing rule. Row pointers here are plain byte addresses, and p + sizeof(T) must stay
// inside the row.
template <typename T>
inline T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Write counterpart of Load, with the same freedom from alignment. T is named at the calls, so the
// number of bytes written doesn't depend on what type an expression was promoted to.
template <typename T>
inline void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Truncates toward zero and saturates to [0, max of T]; NaN gives 0.
template <typename T>
inline T SaturateToUnsigned(float v) {
  // Written as a negated comparison because every comparison with NaN is false; v <= 0.0f would
  // let NaN through to the cast, where converting it to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  constexpr float kTop = static_cast<float>(std::numeric_limits<T>::max());
  // kTop of uint32 rounds up to 2^32, so >= keeps the cast below in range.
  if (v >= kTop) return std::numeric_limits<T>::max();
  // The fraction is dropped, not rounded: 127.5 becomes 127 and 254.9 becomes 254.
  return static_cast<T>(v);
}

// Applies f to every component of every row: dst[i] = f(src[i]).
template <typename S, typename D, typename F>
void MapComponents(const Raster& src, Raster& dst, int componentsPerRow, F f) {
  // The sizes come from src alone, so dst must have at least as many rows and planes and room for
  // componentsPerRow values of D in each. Both row pointers are fetched anew for each row, which
  // lets the two rasters have different row strides; padding bytes after the last component are
  // not written.
  const glm::ivec3 size = src.GetSize();
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* s = src.GetScanLinePtr(y, z);
      unsigned char* d = dst.GetScanLinePtr(y, z);
      for (int i = 0; i < componentsPerRow; ++i) Store<D>(d + i * sizeof(D), f(Load<S>(s + i * sizeof(S))));
    }
  }
}

// Splits a raster type into its component type and the number of components per voxel, so that the
// loops can treat a row as width * channels equal numbers.
struct Kind {
  ProjectIO::DataType type;
  int channels;
};

Kind KindOf(Raster::DataType type) {
  ProjectIO::DataType kind;
  ProjectIO::Channels channels;
  ProjectIO::RasterTypeToDataTypeAndChannel(type, kind, channels);
  return {kind, static_cast<int>(channels)};
}

// Tells whether the buffer is large enough for every aligned row. Negative sizes must be refused
// first, because they would turn into huge values in the unsigned product; the cast at its start
// keeps the whole product in 64 bits. A raster with a zero dimension needs no buffer and passes,
// provided that its type has a voxel size.
bool HoldsRows(const Raster& r) {
  const glm::ivec3 s = r.GetSize();
  if (s.x < 0 || s.y < 0 || s.z < 0) return false;
  const uint64_t need = static_cast<uint64_t>(r.GetScanLineSizeAligned()) * s.y * s.z;
  return r.GetBytesPerVoxel() != 0 && (need == 0 || (r.GetScanLinePtr(0, 0) && r.GetDataSize() >= need));
}

// Rejects sources that the per-component loops cannot read.
bool CheckSource(const Raster& r, const Kind& kind) {
  // The switches in the conversions send each type they don't name to the float branch. Half
  // floats have to stop here, or their 2-byte values would be read as 4-byte floats.
  if (kind.type == ProjectIO::HALF_FLOAT) {
    VXASSERT(false, "Data type not supported");
    return false;
  }
  if (kind.type < 0 || !HoldsRows(r)) {
    LOG_WITH_POSITION(LOG_ERROR, "The raster's buffer does not hold its voxels");
    return false;
  }
  return true;
}

constexpr float kFrom8 = 0.003921568859f;     // 1/255
constexpr float kFrom16 = 1.5259021893e-05f;  // 1/65535
// A power of two is enough here: float(4294967295) already rounds up to 2^32, so the largest input
// still gives exactly 1.0.
constexpr float kFrom32 = 2.3283064365e-10f;  // 2^-32

}  // namespace

// Keeps the channel count and changes only the component type. A source that CheckSource rejects
// gives a default-constructed Raster, so callers can't count on getting the source's size back.
Raster Raster::ConvertTo8Bit() const {
  const Kind kind = KindOf(m_dataType);
  if (!CheckSource(*this, kind)) return Raster();
  Raster result = ConstructEmptyLike(*this, ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT8, kind.channels));
  const int n = m_size.x * kind.channels;
  switch (kind.type) {
    case ProjectIO::UINT8:
      // The component type stays the same, so whole buffers are copied, padding included. The
      // smaller of the two sizes bounds the copy on both sides.
      std::memcpy(result.m_data.get(), m_data.get(), static_cast<size_t>(std::min(m_dataSize, result.m_dataSize)));
      break;
    case ProjectIO::UINT16:
      // Keeps the high byte without rounding: 0x12FF becomes 0x12. The 32-bit case below does the
      // same with the top 8 of its 32 bits.
      MapComponents<uint16_t, uint8_t>(*this, result, n, [](uint16_t v) { return uint8_t(v >> 8); });
      break;
    case ProjectIO::UINT32:
      MapComponents<uint32_t, uint8_t>(*this, result, n, [](uint32_t v) { return uint8_t(v >> 24); });
      break;
    default:
      // Floats are taken as 0 to 1 and saturated outside of it: 0.5 gives 127.5 and so 127, 1.7
      // gives 255, and -0.2 gives 0.
      MapComponents<float, uint8_t>(*this, result, n, [](float v) { return SaturateToUnsigned<uint8_t>(v * 255.0f); });
      break;
  }
  return result;
}

Raster Raster::ConvertTo16Bit() const {
  const Kind kind = KindOf(m_dataType);
  if (!CheckSource(*this, kind)) return Raster();
  Raster result = ConstructEmptyLike(*this, ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT16, kind.channels));
  const int n = m_size.x * kind.channels;
  switch (kind.type) {
    case ProjectIO::UINT8:
      // The shift fills the low byte with zeros, so 255 becomes 65280, not 65535. Shifting back in
      // ConvertTo8Bit restores the 8-bit value exactly.
      MapComponents<uint8_t, uint16_t>(*this, result, n, [](uint8_t v) { return uint16_t(v << 8); });
      break;
    case ProjectIO::UINT16:
      std::memcpy(result.m_data.get(), m_data.get(), static_cast<size_t>(std::min(m_dataSize, result.m_dataSize)));
      break;
    case ProjectIO::UINT32:
      MapComponents<uint32_t, uint16_t>(*this, result, n, [](uint32_t v) { return uint16_t(v >> 16); });
      break;
    default:
      MapComponents<float, uint16_t>(*this, result, n,
                                     [](float v) { return SaturateToUnsigned<uint16_t>(v * 65535.0f); });
      break;
  }
  return result;
}

// Integers are scaled to 0 to 1 by their type's range, while floats are copied as they are,
// without clamping.
Raster Raster::ConvertToFloat() const {
  const Kind kind = KindOf(m_dataType);
  if (!CheckSource(*this, kind)) return Raster();
  Raster result = ConstructEmptyLike(*this, ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::FLOAT, kind.channels));
  const int n = m_size.x * kind.channels;
  switch (kind.type) {
    case ProjectIO::UINT8:
      MapComponents<uint8_t, float>(*this, result, n, [](uint8_t v) { return float(v) * kFrom8; });
      break;
    case ProjectIO::UINT16:
      MapComponents<uint16_t, float>(*this, result, n, [](uint16_t v) { return float(v) * kFrom16; });
      break;
    case ProjectIO::UINT32:
      MapComponents<uint32_t, float>(*this, result, n, [](uint32_t v) { return float(v) * kFrom32; });
      break;
    default:
      std::memcpy(result.m_data.get(), m_data.get(), static_cast<size_t>(std::min(m_dataSize, result.m_dataSize)));
      break;
  }
  return result;
}

// Extracts one channel, scaled to 16 bits by the same rules as ConvertTo16Bit. An unsupported type
// gives a default Raster; a bad channel or a buffer that is too small gives an R16 raster of this
// size, as ConstructEmpty made it. Callers therefore can't tell every failure by an empty result.
Raster Raster::ConvertToR16Bit(int channel) const {
  const Kind kind = KindOf(m_dataType);
  VXASSERT(m_dataType != R16 && m_dataType != RHF, "This conversion is redundant.");
  const bool supported = kind.type >= 0 && kind.type != ProjectIO::HALF_FLOAT;
  VXASSERT(supported, "Wrong data type for conversion.");
  if (!supported) return Raster();
  Raster result = ConstructEmpty(R16, m_size);
  const bool channelOk = channel >= 0 && channel < kind.channels;
  VXASSERT(channelOk, "Wrong channel to extract");
  if (!channelOk || !HoldsRows(*this)) return result;

  const int step = kind.channels;
  for (int z = 0; z < m_size.z; ++z) {
    for (int y = 0; y < m_size.y; ++y) {
      const unsigned char* s = GetScanLinePtr(y, z);
      unsigned char* d = result.GetScanLinePtr(y, z);
      for (int x = 0; x < m_size.x; ++x) {
        // Index in components, not bytes; each case below multiplies it by its component size. For
        // channel 2 of a 4-channel 16-bit raster at x = 3 it is 2 + 3 * 4 = 14, so the value is
        // read at byte 28.
        const int i = channel + x * step;
        uint16_t v = 0;
        switch (kind.type) {
          case ProjectIO::UINT8: v = uint16_t(Load<uint8_t>(s + i) << 8); break;
          case ProjectIO::UINT16: v = Load<uint16_t>(s + 2 * i); break;
          case ProjectIO::UINT32: v = uint16_t(Load<uint32_t>(s + 4 * i) >> 16); break;
          default: v = SaturateToUnsigned<uint16_t>(Load<float>(s + 4 * i) * 65535.0f); break;
        }
        Store<uint16_t>(d + 2 * x, v);
      }
    }
  }
  return result;
}

// Mirrors each component within its range, the alpha of a multi-channel raster included, since no
// channel is treated apart. Inverting an integer raster twice gives the source again.
Raster Raster::Inverse() const {
  const Kind kind = KindOf(m_dataType);
  if (!CheckSource(*this, kind)) return Raster();
  Raster result = ConstructEmpty(*this);
  const int n = m_size.x * kind.channels;
  switch (kind.type) {
    case ProjectIO::UINT8:
      MapComponents<uint8_t, uint8_t>(*this, result, n, [](uint8_t v) { return uint8_t(255 - v); });
      break;
    case ProjectIO::UINT16:
      MapComponents<uint16_t, uint16_t>(*this, result, n, [](uint16_t v) { return uint16_t(65535 - v); });
      break;
    case ProjectIO::UINT32:
      MapComponents<uint32_t, uint32_t>(*this, result, n, [](uint32_t v) { return uint32_t(4294967295u - v); });
      break;
    default:
      // The mirror assumes floats of 0 to 1 but does not clamp: 1.5 becomes -0.5.
      MapComponents<float, float>(*this, result, n, [](float v) { return 1.0f - v; });
      break;
  }
  return result;
}

// For integer rasters, scale and offset work on the stored numbers, not on values normalised to 0
// to 1, so the same offset means a different shift for each component type. An 8-bit 200 with
// scale 1.5 and offset 10 gives 310 and is stored as 255.
Raster Raster::LinearTransform(float scale, float offset) const {
  const Kind kind = KindOf(m_dataType);
  if (!CheckSource(*this, kind)) return Raster();
  Raster result = ConstructEmpty(*this);
  const int n = m_size.x * kind.channels;
  switch (kind.type) {
    case ProjectIO::UINT8:
      MapComponents<uint8_t, uint8_t>(*this, result, n, [=](uint8_t v) {
        return SaturateToUnsigned<uint8_t>(float(v) * scale + offset);
      });
      break;
    case ProjectIO::UINT16:
      MapComponents<uint16_t, uint16_t>(*this, result, n, [=](uint16_t v) {
        return SaturateToUnsigned<uint16_t>(float(v) * scale + offset);
      });
      break;
    case ProjectIO::UINT32:
      MapComponents<uint32_t, uint32_t>(*this, result, n, [=](uint32_t v) {
        // A float has 24 significant bits, so large values lose their low bits even with scale 1
        // and offset 0: 16777217 comes out as 16777216.
        return SaturateToUnsigned<uint32_t>(float(v) * scale + offset);
      });
      break;
    default:
      // Float results are stored without a clamp and may leave the range 0 to 1.
      MapComponents<float, float>(*this, result, n, [=](float v) { return scale * v + offset; });
      break;
  }
  return result;
}

// --- resampling -------------------------------------------------------------------

namespace {

// Nearest source index of every target index: truncate(from / to * (i + 0.5)).
std::vector<int> NearestIndices(int from, int to) {
  std::vector<int> indices(static_cast<size_t>(std::max(to, 0)));
  // With to == 0 the vector is empty and the loop doesn't run, so this ratio is not used.
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  for (int i = 0; i < to; ++i) {
    // Adding 0.5 samples at the centre of the target cell. Going from 4 to 2 the ratio is 2 and
    // gives indices 1 and 3; going from 2 to 4 it is 0.5 and gives 0, 0, 1, 1.
    const int s = static_cast<int>(ratio * (static_cast<float>(i) + 0.5f));
    // The clamp catches float rounding that would reach from. It needs from >= 1, as otherwise its
    // upper bound lies below its lower one; callers check the source size beforehand.
    indices[static_cast<size_t>(i)] = std::clamp(s, 0, from - 1);
  }
  return indices;
}

// Copies whole voxels of B bytes by column index. With B fixed at compile time, each memcpy has a
// constant size and needs no library call per voxel.
template <size_t B>
void GatherRow(const unsigned char* src, unsigned char* dst, const int* xs, int count) {
  for (int x = 0; x < count; ++x) std::memcpy(dst + static_cast<size_t>(x) * B, src + static_cast<size_t>(xs[x]) * B, B);
}

void GatherRow(size_t bpv, const unsigned char* src, unsigned char* dst, const int* xs, int count) {
  // The sizes are the products of 1 to 4 channels and 1, 2 or 4 bytes per component; 16 is handled
  // by the default branch, so bpv has to be one of these.
  switch (bpv) {
    case 1: GatherRow<1>(src, dst, xs, count); break;
    case 2: GatherRow<2>(src, dst, xs, count); break;
    case 3: GatherRow<3>(src, dst, xs, count); break;
    case 4: GatherRow<4>(src, dst, xs, count); break;
    case 6: GatherRow<6>(src, dst, xs, count); break;
    case 8: GatherRow<8>(src, dst, xs, count); break;
    case 12: GatherRow<12>(src, dst, xs, count); break;
    default: GatherRow<16>(src, dst, xs, count); break;
  }
}

}  // namespace

// Nearest-neighbour scaling that copies voxels as bytes and blends nothing, so it doesn't depend
// on the component type and half floats work too. aligned selects the row layout for reading the
// source and also for writing the result.
Raster Raster::Resize(const glm::ivec3& size, bool aligned) const {
  Raster result = ConstructEmpty(m_dataType, size);
  // An empty target returns before the source is looked at, so it logs no error.
  if (result.m_dataSize == 0) return result;
  const size_t bpv = GetBytesPerVoxel();
  const size_t srcLine = aligned ? GetScanLineSizeAligned() : GetScanLineSize();
  const bool readable = m_size.x > 0 && m_size.y > 0 && m_size.z > 0 && m_data &&
                        m_dataSize >= static_cast<uint64_t>(srcLine) * m_size.y * m_size.z;
  if (!readable) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not resize a raster without voxels");
    return result;
  }
  const std::vector<int> xs = NearestIndices(m_size.x, size.x);
  const std::vector<int> ys = NearestIndices(m_size.y, size.y);
  const std::vector<int> zs = NearestIndices(m_size.z, size.z);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      GatherRow(bpv, GetScanLinePtr(ys[y], zs[z], aligned), result.GetScanLinePtr(y, z, aligned), xs.data(), size.x);
    }
  }
  return result;
}

// Scales r to size voxels by nearest neighbour and writes it into this raster at pos. Voxels
// outside that box keep their values. On a type mismatch, a box that is out of bounds or an r
// without voxels, nothing is written.
void Raster::PlaceResized(Raster r, glm::ivec3 pos, glm::ivec3 size) {
  const bool sameType = r.m_dataType == m_dataType;
  VXASSERT(sameType, "Different datatypes!");
  if (!sameType) return;
  const bool inside = BoxInside(pos, size);
  VXASSERT(inside, "Can not place, out of bounds!");
  if (!inside || size.x == 0 || size.y == 0 || size.z == 0) return;
  if (r.m_size.x <= 0 || r.m_size.y <= 0 || r.m_size.z <= 0 || !r.CoversLayout()) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not place a raster without voxels");
    return;
  }
  // When r covers this raster exactly there is nothing to scale, and one copy of the buffer
  // replaces the index tables and row loops.
  if (pos == glm::ivec3(0) && r.m_size == size && size == m_size) {
    std::memcpy(m_data.get(), r.m_data.get(), static_cast<size_t>(std::min(r.m_dataSize, m_dataSize)));
    return;
  }
  const size_t bpv = GetBytesPerVoxel();
  const std::vector<int> xs = NearestIndices(r.m_size.x, size.x);
  const std::vector<int> ys = NearestIndices(r.m_size.y, size.y);
  const std::vector<int> zs = NearestIndices(r.m_size.z, size.z);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      // The index tables count from the box's own corner; pos is added only to the destination row
      // and, as pos.x * bpv bytes, to the start within that row.
      GatherRow(bpv, r.GetScanLinePtr(ys[y], zs[z]),
                GetScanLinePtr(pos.y + y, pos.z + z) + static_cast<size_t>(pos.x) * bpv, xs.data(), size.x);
    }
  }
  ReleaseWorkingSet();
}

// --- halving ------------------------------------------------------------------------

namespace {

// The four source rows that feed one output row. The pointers are borrowed from the source raster.
// At an edge y1 equals y0 or z1 equals z0, so the same row appears twice and still counts as two.
struct HalvingRows {
  const unsigned char* rows[4];  // (y0,z0), (y1,z0), (y0,z1), (y1,z1)
};

#if defined(__SSE2__)
// Means of single-channel 16-bit rows where every output has both of its
// columns, eight at a time; returns how many were done. Samples are biased
// to signed so that pairs add in one multiply-add; the bias comes off
// before the rounding shift, and again around the signed pack.
int MeanPairsU16(const HalvingRows& in, unsigned char* out, int width) {
  const __m128i bias = _mm_set1_epi16(short(0x8000)), ones = _mm_set1_epi16(1);
  // Each flipped sample is 32768 too low, so eight are 262144 = 4 * 65536 too low; the extra 4 is
  // the rounding term. Eight samples of 65535 sum to 8 * 32767 = 262136, plus 262148 is 524284,
  // shifted by 3 is 65535. Subtracting half gives 32767, which the signed pack keeps unclipped,
  // and the last flip restores 65535.
  const __m128i unbias = _mm_set1_epi32(4 * 65536 + 4), half = _mm_set1_epi32(32768);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int r = 0; r < 4; ++r) {
      // One output takes two 2-byte columns, hence 4 source bytes per x. Eight outputs use 32
      // bytes, read by the two loads below.
      const unsigned char* row = in.rows[r] + size_t(x) * 4;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_xor_si128(a, bias), ones));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_xor_si128(b, bias), ones));
    }
    lo = _mm_sub_epi32(_mm_srli_epi32(_mm_add_epi32(lo, unbias), 3), half);
    hi = _mm_sub_epi32(_mm_srli_epi32(_mm_add_epi32(hi, unbias), 3), half);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 2),
                     _mm_xor_si128(_mm_packs_epi32(lo, hi), bias));
  }
  return x;
}
#endif

// Mean of the eight samples per channel, for integer components: the sum
// rounded half away from zero ((sum + 4) / 8 for non-negative sums).
template <typename T, typename Acc, int C>
void MeanRowInt(const HalvingRows& in, unsigned char* out, const int* x1, int width) {
  // The vector path reads columns 2x and 2x + 1 without consulting x1, so it may run only if no
  // output repeats a column. Checking the last entry is enough, because repeated columns sit at
  // the end of x1: with width 4 it is 7 for full pairs and 6 at an edge.
  int x = 0;
#if defined(__SSE2__)
  // Rows away from the block's far edge (the last output has both columns).
  if constexpr (std::is_same_v<T, uint16_t> && C == 1)
    if (width > 0 && x1[width - 1] == 2 * width - 1) x = MeanPairsU16(in, out, width);
#endif
  // Continues where the vector path stopped, so it handles the last width % 8 outputs, or all of
  // them if that path was not taken.
  for (; x < width; ++x) {
    const size_t a = static_cast<size_t>(2 * x) * C;
    const size_t b = static_cast<size_t>(x1[x]) * C;
    for (int c = 0; c < C; ++c) {
      // Acc must hold eight maximal samples plus 4. For 16 bits that is 524284 and fits uint32_t;
      // 32-bit samples need uint64_t.
      Acc sum = 0;
      for (int r = 0; r < 4; ++r) {
        sum += Load<T>(in.rows[r] + (a + c) * sizeof(T));
        sum += Load<T>(in.rows[r] + (b + c) * sizeof(T));
      }
      // A sum of 12 (mean 1.5) gives 16 >> 3 = 2, and a sum of 11 gives 15 >> 3 = 1. At an edge
      // the repeated samples keep the count at eight, so the divisor stays the same.
      Store<T>(out + (static_cast<size_t>(x) * C + c) * sizeof(T), static_cast<T>((sum + 4) >> 3));
    }
  }
}

// Float means keep their fraction; samples are added in corner order.
template <int C>
void MeanRowFloat(const HalvingRows& in, unsigned char* out, const int* x1, int width) {
  for (int x = 0; x < width; ++x) {
    const size_t a = static_cast<size_t>(2 * x) * C;
    const size_t b = static_cast<size_t>(x1[x]) * C;
    for (int c = 0; c < C; ++c) {
      // Float addition depends on its order, so regrouping this sum, for example to vectorise it,
      // can change the last bits of the result. A NaN among the samples makes the mean NaN.
      float sum = 0.0f;
      for (int r = 0; r < 4; ++r) {
        sum += Load<float>(in.rows[r] + (a + c) * 4);
        sum += Load<float>(in.rows[r] + (b + c) * 4);
      }
      Store<float>(out + (static_cast<size_t>(x) * C + c) * 4, sum * 0.125f);
    }
  }
}

// Majority of the eight voxel values; among equally frequent values the one
// that reached that count first in corner order wins.
template <size_t B>
void MajorityRow(const HalvingRows& in, unsigned char* out, const int* x1, int width) {
  for (int x = 0; x < width; ++x) {
    // Points at whole voxels, so all channels are compared and copied together. The output is one
    // of the inputs and not a blend.
    const unsigned char* samples[8];
    for (int r = 0; r < 4; ++r) {
      samples[2 * r] = in.rows[r] + static_cast<size_t>(2 * x) * B;
      samples[2 * r + 1] = in.rows[r] + static_cast<size_t>(x1[x]) * B;
    }
    int counts[8] = {};
    int leader = 0;
    int leaderCount = 0;
    for (int i = 0; i < 8; ++i) {
      int first = i;  // the first sample with this value holds its count
      for (int j = 0; j < i; ++j) {
        if (std::memcmp(samples[j], samples[i], B) == 0) {
          first = j;
          break;
        }
      }
      // The strict comparison keeps the earlier leader on a tie. For samples 5, 7, 7, 5 followed
      // by four different values, 7 reaches two at the third sample and 5 only equals that at the
      // fourth, so 7 wins.
      if (++counts[first] > leaderCount) {
        leaderCount = counts[first];
        leader = first;
      }
    }
    std::memcpy(out + static_cast<size_t>(x) * B, samples[leader], B);
  }
}

using RowFunction = void (*)(const HalvingRows&, unsigned char*, const int*, int);

// Picks the mean loop for a component type and channel count. The count is checked before it
// indexes the tables, and nullptr tells DownSample2XInto that there is no mean for this type, as
// with half floats.
RowFunction MeanFunction(ProjectIO::DataType kind, int channels) {
  static constexpr RowFunction k8[4] = {MeanRowInt<uint8_t, uint32_t, 1>, MeanRowInt<uint8_t, uint32_t, 2>,
                                        MeanRowInt<uint8_t, uint32_t, 3>, MeanRowInt<uint8_t, uint32_t, 4>};
  static constexpr RowFunction k16[4] = {MeanRowInt<uint16_t, uint32_t, 1>, MeanRowInt<uint16_t, uint32_t, 2>,
                                         MeanRowInt<uint16_t, uint32_t, 3>, MeanRowInt<uint16_t, uint32_t, 4>};
  static constexpr RowFunction k32[4] = {MeanRowInt<uint32_t, uint64_t, 1>, MeanRowInt<uint32_t, uint64_t, 2>,
                                         MeanRowInt<uint32_t, uint64_t, 3>, MeanRowInt<uint32_t, uint64_t, 4>};
  static constexpr RowFunction kF[4] = {MeanRowFloat<1>, MeanRowFloat<2>, MeanRowFloat<3>, MeanRowFloat<4>};
  if (channels < 1 || channels > 4) return nullptr;
  switch (kind) {
    case ProjectIO::UINT8: return k8[channels - 1];
    case ProjectIO::UINT16: return k16[channels - 1];
    case ProjectIO::UINT32: return k32[channels - 1];
    case ProjectIO::FLOAT: return kF[channels - 1];
    default: return nullptr;
  }
}

// Chooses by voxel size alone, since the majority compares bytes and needs no component type.
// Half-float voxels are thus accepted here although MeanFunction has no entry for them.
RowFunction MajorityFunction(size_t bpv) {
  switch (bpv) {
    case 1: return MajorityRow<1>;
    case 2: return MajorityRow<2>;
    case 3: return MajorityRow<3>;
    case 4: return MajorityRow<4>;
    case 6: return MajorityRow<6>;
    case 8: return MajorityRow<8>;
    case 12: return MajorityRow<12>;
    case 16: return MajorityRow<16>;
    default: return nullptr;
  }
}

}  // namespace

// Halves each dimension, rounding down: a size of 5 gives 2 and the fifth layer is not read, while
// a size of 1 gives 0 and an empty result. mode selects the majority of each 2x2x2 block,
// otherwise its mean is taken.
Raster Raster::DownSample2X(const glm::ivec3& edge, bool mode) const {
  const glm::ivec3 half(std::max(m_size.x, 0) / 2, std::max(m_size.y, 0) / 2, std::max(m_size.z, 0) / 2);
  Raster result = ConstructEmpty(m_dataType, half);
  if (result.m_dataSize == 0) return result;
  const size_t stride = result.GetScanLineSizeAligned();
  DownSample2XInto(result.m_data.get(), stride, stride * size_t(half.y), 0, half.z, edge, mode);
  return result;
}

// Computes the output planes from firstPlane up to firstPlane + planes, with out pointing at where
// firstPlane goes. The source is only read, so a halving can be split into calls over separate
// plane ranges. Each row must have room for half.x voxels; bytes between rows are left alone.
void Raster::DownSample2XInto(unsigned char* out, size_t rowStride, size_t planeStride, int firstPlane, int planes,
                              const glm::ivec3& edge, bool mode) const {
  const glm::ivec3 half(std::max(m_size.x, 0) / 2, std::max(m_size.y, 0) / 2, std::max(m_size.z, 0) / 2);
  // Clips the range to existing planes but does not move out: with firstPlane = -1, plane 0 is
  // still written one planeStride after out.
  const int first = std::max(firstPlane, 0), end = std::min(firstPlane + std::max(planes, 0), half.z);
  if (!out || half.x == 0 || half.y == 0 || first >= end) return;
  const Kind kind = KindOf(m_dataType);
  const RowFunction row = mode ? MajorityFunction(GetBytesPerVoxel()) : MeanFunction(kind.type, kind.channels);
  VXASSERT(row != nullptr, "Data type not supported");
  if (!row) return;
  // The row functions read without bounds checks, so the whole layout must be present before the
  // loops start.
  if (!CoversLayout()) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not down-sample a raster without voxels");
    return;
  }

  const glm::ivec3 limit = half - edge;
  std::vector<int> x1(static_cast<size_t>(half.x));
  // The last edge.x outputs use their first column twice in place of its neighbour. With a width
  // of 6 and edge.x = 1, half is 3 and limit 2, so x1 is 1, 3, 4 and column 5 is not read. The
  // same rule gives z1 and y1 below.
  for (int x = 0; x < half.x; ++x) x1[static_cast<size_t>(x)] = 2 * x + (x < limit.x ? 1 : 0);
  for (int z = first; z < end; ++z) {
    const int z0 = 2 * z;
    const int z1 = z0 + (z < limit.z ? 1 : 0);
    unsigned char* plane = out + size_t(z - firstPlane) * planeStride;
    for (int y = 0; y < half.y; ++y) {
      const int y0 = 2 * y;
      const int y1 = y0 + (y < limit.y ? 1 : 0);
      const HalvingRows in{{GetScanLinePtr(y0, z0), GetScanLinePtr(y1, z0), GetScanLinePtr(y0, z1),
                            GetScanLinePtr(y1, z1)}};
      row(in, plane + size_t(y) * rowStride, x1.data(), half.x);
    }
  }
}
