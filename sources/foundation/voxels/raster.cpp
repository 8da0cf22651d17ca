/*
 * Builds voxel blocks and copies boxes, rows and single channels between them. The factories set
 * type, size and data size first and then obtain a buffer; row addresses and data sizes derive
 * from one stride rule, so that rule, StrideOf, must stay the same for writers and readers of a
 * buffer. Operations test the box or the buffer against the current layout before they touch
 * voxels, report a mismatch through VXASSERT and then leave early without relying on the assertion
 * to stop them. Place also takes rows without padding, and it hands the pages of a file-mapped
 * target back while it writes.
 */
#include "foundation/voxels/raster.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "foundation/memorymanagement/largebuffer.h"
#include "platform/filemapping.h"
#include "projectfileio/datatypes.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"

namespace {

// Indexed directly with the kind that RasterTypeToDataTypeAndChannel yields, after a negative kind
// has been turned away. A new kind needs an entry here, and a width other than 1, 2 or 4 also
// needs a case in ExtractChannel.
constexpr size_t kComponentBytes[5] = {1, 2, 4, 2, 4};  // by ProjectIO::DataType

// Place into a file-mapped raster gives pages back in steps of this many bytes
// (a multiple of every page size) and checks the memory load once per step.
constexpr uintptr_t kReleaseStep = 64 * 1024;

// Zero passes, so an empty box or an empty raster counts as well-formed.
bool NonNegative(glm::ivec3 v) { return v.x >= 0 && v.y >= 0 && v.z >= 0; }

// Heap buffers are released by their last raster.
std::shared_ptr<unsigned char> AllocateBuffer(uint64_t bytes, bool zeroFill) {
  // Failure becomes an exception here, so the heap factories need no null test of their own.
  std::shared_ptr<unsigned char> p = AllocateLargeBuffer(static_cast<size_t>(bytes), zeroFill);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// --- construction -----------------------------------------------------------

Raster::Raster() = default;
Raster::Raster(const Raster& other) = default;
Raster& Raster::operator=(const Raster& other) = default;

// The data size is copied, not reset, so a moved-from raster still describes its old layout while
// its pointer is null. Code that reaches voxels must therefore test the pointer as well as the
// size, as CoversLayout and Place do.
Raster::Raster(Raster&& other) noexcept
    : m_data(std::move(other.m_data)),
      m_dataSize(other.m_dataSize),
      m_reservation(std::move(other.m_reservation)),
      m_fileMapped(other.m_fileMapped),
      m_size(other.m_size),
      m_dataType(other.m_dataType) {}

Raster& Raster::operator=(Raster&& other) noexcept {
  if (this != &other) {
    m_data = std::move(other.m_data);
    m_dataSize = other.m_dataSize;
    m_reservation = std::move(other.m_reservation);
    m_fileMapped = other.m_fileMapped;
    m_size = other.m_size;
    m_dataType = other.m_dataType;
  }
  return *this;
}

Raster::~Raster() = default;

// Component width times channel count: three channels of two bytes give 6. An unknown type gives
// 0, which makes the stride and the layout size 0 as well.
size_t Raster::GetBytesPerVoxel(DataType type) {
  ProjectIO::DataType kind;
  ProjectIO::Channels channels;
  ProjectIO::RasterTypeToDataTypeAndChannel(type, kind, channels);
  if (kind < 0) return 0;
  return kComponentBytes[kind] * static_cast<size_t>(channels);
}

// Adding 3 and clearing the two low bits rounds up to a multiple of 4: 5 voxels of 3 bytes are 15
// bytes, 15 + 3 = 18, and the stride is 16. A row of 16 bytes stays at 16.
size_t Raster::StrideOf(DataType type, int width) {
  if (width <= 0) return 0;
  return (static_cast<size_t>(width) * GetBytesPerVoxel(type) + 3) & ~size_t(3);
}

// Each factor is widened before the multiplication: 2048 x 2048 x 2048 voxels of one byte need
// 2^33 bytes, which a 32-bit product could not hold. A negative dimension gives 0.
uint64_t Raster::LayoutSize(DataType type, glm::ivec3 size) {
  if (!NonNegative(size)) return 0;
  return static_cast<uint64_t>(StrideOf(type, size.x)) * static_cast<uint64_t>(size.y) *
         static_cast<uint64_t>(size.z);
}

// With zeroFill false the row padding is undefined too, so the caller has to write whole strides
// and not just the voxels.
Raster Raster::MakeHeap(DataType type, glm::ivec3 size, bool zeroFill) {
  Raster r;
  r.m_dataType = type;
  r.m_size = size;
  r.m_dataSize = LayoutSize(type, size);
  r.m_data = AllocateBuffer(r.m_dataSize, zeroFill);
  return r;
}

Raster Raster::ConstructEmpty(DataType type, glm::ivec3 size) { return MakeHeap(type, size, true); }

Raster Raster::ConstructUninitialised(DataType type, glm::ivec3 size) { return MakeHeap(type, size, false); }

Raster Raster::ConstructEmpty(const Raster& model) { return ConstructEmptyLike(model, model.m_dataType); }

// The copy shares the model's voxels only until m_data is replaced below; that drops one reference
// and leaves the model's buffer untouched. The size comes from the copy, the data size is computed
// anew because the type may differ.
Raster Raster::ConstructEmptyLike(const Raster& model, DataType type) {
  Raster r(model);  // reservation handle and file-mapped flag
  r.m_dataType = type;
  r.m_dataSize = LayoutSize(type, model.m_size);
  r.m_data = AllocateBuffer(r.m_dataSize, true);
  return r;
}

Raster Raster::ConstructFromData(DataType type, glm::ivec3 size, std::shared_ptr<unsigned char> data) {
  Raster r;
  r.m_dataType = type;
  r.m_size = size;
  r.m_dataSize = LayoutSize(type, size);
  r.m_data = std::move(data);
  return r;
}

Raster Raster::ConstructEmptyFileMapped(DataType type, glm::ivec3 size, const std::string& path) {
  Raster r;
  r.m_size = size;
  r.m_dataType = type;
  r.m_dataSize = LayoutSize(type, size);
  Platform::ScratchMapping mapping = Platform::CreateScratchMapping(path, r.m_dataSize);
  // These two branches only report the cause with its error code. Whether the raster is usable is
  // decided by the null test that follows.
  if (mapping.failure == Platform::ScratchMapping::CreateMapping) {
    VXASSERT(false, "Could not create file mapping object (%d).\n", mapping.errorCode);
  } else if (mapping.failure == Platform::ScratchMapping::MapView) {
    VXASSERT(false, "Could not map view of file (%d).\n", mapping.errorCode);
  }
  if (!mapping.data) {
    // No buffer: data size 0 so that Valid() tells the caller.
    r.m_dataSize = 0;
    return r;
  }
  if (mapping.filePath != path) {
    LOG_WITH_POSITION(LOG_WARNING, "%s exists; the raster uses the scratch file %s instead", path.c_str(),
                      mapping.filePath.c_str());
  }
  r.m_data = std::move(mapping.data);
  r.m_fileMapped = true;
  return r;
}

// The share is measured by the current data size, so call this once the raster has its final type
// and size. A reservation held before is replaced.
void Raster::AssignMemoryReservation(MemoryReservation reservation) {
  m_reservation = reservation.SplitOff(m_dataSize);
}

// --- layout -----------------------------------------------------------------

bool Raster::Valid() const { return m_dataSize != 0 && m_dataSize == LayoutSize(m_dataType, m_size); }

size_t Raster::size() const { return static_cast<size_t>(m_dataSize) + 16; }

size_t Raster::GetScanLineSize() const {
  return m_size.x > 0 ? static_cast<size_t>(m_size.x) * GetBytesPerVoxel() : 0;
}

size_t Raster::GetScanLineSizeAligned() const { return StrideOf(m_dataType, m_size.x); }

// Rows are numbered through all slices: with a height of 4, row (y 1, z 2) is row 2 x 4 + 1 = 9,
// at byte 144 for a stride of 16. Neither coordinate is checked, so the caller must have tested
// the box and the buffer.
unsigned char* Raster::GetScanLinePtr(int y, int z, bool aligned) {
  const size_t line = aligned ? GetScanLineSizeAligned() : GetScanLineSize();
  return m_data.get() + line * (static_cast<size_t>(z) * static_cast<size_t>(m_size.y) + static_cast<size_t>(y));
}

// The pointer is writable although the raster is const: constness covers the handle, not the
// shared voxels.
unsigned char* Raster::GetScanLinePtr(int y, int z, bool aligned) const {
  return const_cast<Raster*>(this)->GetScanLinePtr(y, z, aligned);
}

// The bits of the index are the coordinates: 5 is binary 101 and gives (1, 0, 1).
glm::ivec3 Raster::GetMask(int index) {
  if (index < 0 || index > 7) return glm::ivec3(-1000, -1000, -1000);
  return glm::ivec3(index & 1, (index >> 1) & 1, (index >> 2) & 1);
}

// Looser than Valid(): a larger buffer passes, and an empty layout passes without one. The test
// matters after SetDataType, which leaves the data size alone: a 4x1x1 block of one-byte voxels
// has 4 bytes, and switched to a four-byte type it would need 16 and is turned down.
bool Raster::CoversLayout() const {
  const uint64_t need = LayoutSize(m_dataType, m_size);
  return GetBytesPerVoxel() != 0 && (need == 0 || (m_data && m_dataSize >= need));
}

// The end of the box is exclusive, so position 6 with size 2 fits a width of 8. The sum is taken
// in 64 bits because a large position plus a size could overflow an int and seem to fit.
bool Raster::BoxInside(glm::ivec3 pos, glm::ivec3 size) const {
  if (!NonNegative(pos) || !NonNegative(size)) return false;
  for (int i = 0; i < 3; ++i) {
    if (static_cast<int64_t>(pos[i]) + size[i] > m_size[i]) return false;
  }
  return CoversLayout();
}

void Raster::ReleaseWorkingSet() const {
  if (m_fileMapped && m_data) Platform::ReleaseFromWorkingSet(m_data.get(), static_cast<size_t>(m_dataSize));
}

// --- structural operations -----------------------------------------------------

void Raster::Clear(glm::ivec3 pos, glm::ivec3 size) {
  const bool inside = BoxInside(pos, size);
  VXASSERT(inside, "Can not clear region, out of bounds!");
  if (!inside) return;
  const size_t bpv = GetBytesPerVoxel();
  const size_t bytes = static_cast<size_t>(size.x) * bpv;
  // An empty row length leaves before any address is formed, since an empty raster may have no
  // buffer.
  if (bytes == 0) return;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      std::memset(GetScanLinePtr(pos.y + y, pos.z + z) + static_cast<size_t>(pos.x) * bpv, 0, bytes);
    }
  }
}

// A box that does not fit yields a zeroed raster of the requested size, so the caller still
// receives the shape it asked for.
Raster Raster::Crop(glm::ivec3 offset, glm::ivec3 size) const {
  const bool inside = BoxInside(offset, size);
  VXASSERT(inside, "Can not crop, out of bounds!");
  if (!inside) return ConstructEmpty(m_dataType, size);

  // Every byte of the result is written below, so skip the zero fill.
  Raster result = MakeHeap(m_dataType, size, false);
  if (result.m_dataSize == 0) return result;
  // Source and result have the same stride here, so one copy covers all rows and their padding.
  if (offset == glm::ivec3(0) && size == m_size) {
    std::memcpy(result.m_data.get(), m_data.get(), static_cast<size_t>(result.m_dataSize));
  } else {
    const size_t bpv = GetBytesPerVoxel();
    const size_t bytes = static_cast<size_t>(size.x) * bpv;
    const size_t stride = result.GetScanLineSizeAligned();
    unsigned char* dst = result.m_data.get();
    for (int z = 0; z < size.z; ++z) {
      for (int y = 0; y < size.y; ++y) {
        std::memcpy(dst, GetScanLinePtr(offset.y + y, offset.z + z) + static_cast<size_t>(offset.x) * bpv, bytes);
        // The buffer was not cleared, so the padding is zeroed by hand: 5 voxels of 3 bytes copy
        // 15 bytes and clear 1.
        std::memset(dst + bytes, 0, stride - bytes);
        dst += stride;
      }
    }
  }
  // Reading a file-mapped source brings its pages into memory; they are handed back once the copy
  // is complete.
  ReleaseWorkingSet();
  return result;
}

namespace {

// Row length of a buffer: packed when its bytes per row are not a multiple of 4
// (a raster written without padding), else the padded stride. 0 when the
// buffer cannot hold rows of `rowBytes` for the whole size.
size_t RowLength(uint64_t dataSize, glm::ivec3 size, size_t rowBytes, size_t stride) {
  if (size.y <= 0 || size.z <= 0) return 0;
  // Example: two rows of 5 one-byte voxels. Packed they take 10 bytes, 5 per row, not a multiple
  // of 4, so the row length is 5; padded they take 16 bytes, 8 per row, so the stride of 8 is
  // used. When rowBytes is itself a multiple of 4 both lengths are equal.
  const uint64_t perRow = dataSize / static_cast<uint64_t>(size.y) / static_cast<uint64_t>(size.z);
  const size_t line = (perRow % 4 != 0) ? rowBytes : stride;
  if (line < rowBytes) return 0;
  if (static_cast<uint64_t>(line) * static_cast<uint64_t>(size.y) * static_cast<uint64_t>(size.z) > dataSize) return 0;
  return line;
}

uint64_t SystemMemoryLoad() { return GetSystemMemoryStatus().memoryLoad; }

}  // namespace

void Raster::Place(Raster r, glm::ivec3 pos) {
  if (r.m_dataSize == 0 || !r.m_data) return;  // nothing to place
  const bool sameType = r.m_dataType == m_dataType;
  VXASSERT(sameType, "Different datatypes!");
  if (!sameType) return;  // rows of another voxel size would overrun this buffer

  // The box is tested here and not through BoxInside, because that also demands padded rows, while
  // either side may be packed here. RowLength then settles the row length of source and target
  // separately.
  bool inside = NonNegative(pos) && NonNegative(r.m_size) && m_data;
  for (int i = 0; inside && i < 3; ++i) inside = static_cast<int64_t>(pos[i]) + r.m_size[i] <= m_size[i];
  const size_t bpv = GetBytesPerVoxel();
  const size_t srcBytes = static_cast<size_t>(std::max(r.m_size.x, 0)) * bpv;
  const size_t srcLine = inside ? RowLength(r.m_dataSize, r.m_size, srcBytes, r.GetScanLineSizeAligned()) : 0;
  const size_t dstLine =
      inside ? RowLength(m_dataSize, m_size, GetScanLineSize(), GetScanLineSizeAligned()) : 0;
  inside = inside && bpv != 0 && (srcBytes == 0 || (srcLine != 0 && dstLine != 0));
  VXASSERT(inside, "Can not place, out of bounds!");
  if (!inside || srcBytes == 0) return;

  if (pos == glm::ivec3(0) && r.m_size == m_size) {
    std::memcpy(m_data.get(), r.m_data.get(), static_cast<size_t>(std::min(r.m_dataSize, m_dataSize)));
    return;
  }

  const unsigned char* srcBase = r.m_data.get();
  unsigned char* dstBase = m_data.get();
  // Address up to which pages have been handed back; 0 means that no row has been written yet.
  uintptr_t releasedUpTo = 0;
  for (int z = 0; z < r.m_size.z; ++z) {
    for (int y = 0; y < r.m_size.y; ++y) {
      const unsigned char* src =
          srcBase + srcLine * (static_cast<size_t>(z) * static_cast<size_t>(r.m_size.y) + static_cast<size_t>(y));
      unsigned char* dst = dstBase +
                           dstLine * (static_cast<size_t>(pos.z + z) * static_cast<size_t>(m_size.y) +
                                      static_cast<size_t>(pos.y + y)) +
                           static_cast<size_t>(pos.x) * bpv;
      std::memcpy(dst, src, srcBytes);
      if (m_fileMapped) {
        // Give written pages back and slow down while memory is nearly full,
        // rather than drive the machine into paging.
        const uintptr_t end = (reinterpret_cast<uintptr_t>(dst) + srcBytes) & ~(kReleaseStep - 1);
        // Both ends are rounded down to whole steps, so the step still being filled stays mapped
        // in. A first row at 0x12345 of 0x10000 bytes starts the range at 0x10000 and ends it at
        // 0x20000. Target rows are visited in ascending address order, so the mark only moves
        // forward.
        if (releasedUpTo == 0) releasedUpTo = reinterpret_cast<uintptr_t>(dst) & ~(kReleaseStep - 1);
        if (end > releasedUpTo) {
          Platform::ReleaseFromWorkingSet(reinterpret_cast<void*>(releasedUpTo), end - releasedUpTo);
          releasedUpTo = end;
          if (SystemMemoryLoad() > 95) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  }
  // The loop stops at whole steps; this hands back the remainder, up to the end of the buffer.
  if (m_fileMapped && releasedUpTo != 0) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(dstBase) + static_cast<uintptr_t>(m_dataSize);
    if (end > releasedUpTo) Platform::ReleaseFromWorkingSet(reinterpret_cast<void*>(releasedUpTo), end - releasedUpTo);
  }
}

// Rows are reversed within each slice, slices keep their order: with a height of 4, row 0 comes
// from row 3. Whole strides are copied, which also fills the padding of the uncleared result. A
// buffer too small for the layout gives a zeroed raster.
Raster Raster::MirrorY() const {
  if (!CoversLayout()) return ConstructEmpty(m_dataType, m_size);
  Raster result = MakeHeap(m_dataType, m_size, false);
  const size_t stride = GetScanLineSizeAligned();
  for (int z = 0; z < m_size.z; ++z) {
    for (int y = 0; y < m_size.y; ++y) {
      std::memcpy(result.GetScanLinePtr(y, z), GetScanLinePtr(m_size.y - 1 - y, z), stride);
    }
  }
  return result;
}

namespace {

// C is a compile-time constant so that each copy has a fixed width, and memcpy puts no alignment
// demand on src. The source advances by a whole voxel, the target by one component.
template <size_t C>
void CopyComponent(const unsigned char* src, unsigned char* dst, int count, size_t srcStep, size_t offset) {
  src += offset;
  for (int i = 0; i < count; ++i) {
    std::memcpy(dst, src, C);
    dst += C;
    src += srcStep;
  }
}

}  // namespace

// An unknown type returns a default raster; a wrong channel or a short buffer returns a zeroed
// single-channel raster of the full size.
Raster Raster::ExtractChannel(int channel) const {
  ProjectIO::DataType kind;
  ProjectIO::Channels channels;
  ProjectIO::RasterTypeToDataTypeAndChannel(m_dataType, kind, channels);
  if (kind < 0) return Raster();
  Raster result = ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(kind, ProjectIO::SingleChannel), m_size);
  const bool ok = channel >= 0 && channel < channels;
  VXASSERT(ok, "Wrong channel to extract");
  if (!ok || !CoversLayout()) return result;
  const size_t component = kComponentBytes[kind];
  const size_t bpv = GetBytesPerVoxel();
  // For channel 1 of three two-byte components the offset is 2 and the step 6, so bytes 2-3, 8-9
  // and 14-15 are taken.
  const size_t offset = component * static_cast<size_t>(channel);
  for (int z = 0; z < m_size.z; ++z) {
    for (int y = 0; y < m_size.y; ++y) {
      const unsigned char* src = GetScanLinePtr(y, z);
      unsigned char* dst = result.GetScanLinePtr(y, z);
      switch (component) {
        case 1: CopyComponent<1>(src, dst, m_size.x, bpv, offset); break;
        case 2: CopyComponent<2>(src, dst, m_size.x, bpv, offset); break;
        default: CopyComponent<4>(src, dst, m_size.x, bpv, offset); break;
      }
    }
  }
  return result;
}

// The first input sets the kind and size that the others must match, so count must be at least 1;
// the local arrays limit it to 4. Any mismatch returns a default raster.
Raster Raster::CombineAll(const Raster* inputs, int count) {
  ProjectIO::DataType kind0;
  ProjectIO::Channels channels0;
  ProjectIO::RasterTypeToDataTypeAndChannel(inputs[0].m_dataType, kind0, channels0);
  bool sameKind = kind0 >= 0;
  bool sameSize = true;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    ProjectIO::DataType kind;
    ProjectIO::Channels channels;
    ProjectIO::RasterTypeToDataTypeAndChannel(inputs[i].m_dataType, kind, channels);
    sameKind = sameKind && kind == kind0;
    sameSize = sameSize && inputs[i].m_size == inputs[0].m_size;
    // The limit of four applies to channels, not inputs: two inputs of two channels fit, one of
    // three with one of two does not.
    total += std::max(static_cast<int>(channels), 0);
  }
  VXASSERT(sameKind, "Different datatypes!");
  VXASSERT(sameSize, "Different size!");
  VXASSERT(total <= 4, "Too many channels. 4 is maximum!");
  if (!sameKind || !sameSize || total > 4) return Raster();
  for (int i = 0; i < count; ++i) {
    if (!inputs[i].CoversLayout()) return Raster();
  }

  const glm::ivec3 size = inputs[0].m_size;
  Raster result = ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(kind0, total), size);
  size_t bytes[4] = {};
  for (int i = 0; i < count; ++i) bytes[i] = inputs[i].GetBytesPerVoxel();
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* src[4] = {};
      for (int i = 0; i < count; ++i) src[i] = inputs[i].GetScanLinePtr(y, z);
      unsigned char* dst = result.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        // Inputs may differ in channel count, so each contributes its own voxel width: two
        // one-byte channels and then one make 3 bytes per result voxel. The pointers run on along
        // the row and are set afresh for the next one, which skips the padding.
        for (int i = 0; i < count; ++i) {
          for (size_t b = 0; b < bytes[i]; ++b) *dst++ = *src[i]++;
        }
      }
    }
  }
  return result;
}

Raster Raster::Combine(Raster a, Raster b) {
  // The array order is the channel order of the result. Moving the handles in passes the buffers
  // on without copying voxels.
  const Raster inputs[] = {std::move(a), std::move(b)};
  return CombineAll(inputs, 2);
}

Raster Raster::Combine(Raster a, Raster b, Raster c) {
  const Raster inputs[] = {std::move(a), std::move(b), std::move(c)};
  return CombineAll(inputs, 3);
}

// With four inputs each can bring one channel only, as the total may not exceed four.
Raster Raster::Combine(Raster a, Raster b, Raster c, Raster d) {
  const Raster inputs[] = {std::move(a), std::move(b), std::move(c), std::move(d)};
  return CombineAll(inputs, 4);
}
