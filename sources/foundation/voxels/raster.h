// Raster: a block of voxels (a brick, a plane, a screenshot) passed by value.
//
// A Raster is a small handle over a shared byte buffer plus the voxel type and
// the block size; copying a Raster shares the buffer, it never copies voxels.
// Voxels are stored x fastest, then y, then z, channels interleaved, native
// (little-endian) byte order. Every row starts on a multiple of 4 bytes: the
// row stride is width x bytes per voxel rounded up to 4, and the data size of a
// well-formed raster is stride x height x depth. Padding bytes are zero in new
// rasters and carry no meaning.
//
// Storage is a zero-filled heap array, a buffer adopted from the caller
// (ConstructFromData), or a view of a private scratch file
// (ConstructEmptyFileMapped); the last copy of a raster runs the release step.
//
// Threads: no lock. Reference counts are atomic, so copies may be made and
// destroyed on any thread; writers and readers of one buffer must be ordered by
// their owners. Operations that return a raster read the source only; Clear,
// Place, PlaceResized and Import write the raster they are called on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <glm/vec3.hpp>

#include "foundation/memorymanagement/memoryreserver.h"

namespace QX {
class FileHandle;
}

class Raster {
 public:
  // Values are stored in files and exchanged with hosts: never renumber.
  enum DataType : int32_t {
    R8 = 0,
    R16 = 1,
    R32 = 2,
    RG8 = 3,
    RG16 = 4,
    RG32 = 5,
    RGB8 = 6,
    RGB16 = 7,
    RGB32 = 8,
    RGBA8 = 9,
    RGBA16 = 10,
    RGBA32 = 11,
    RF = 12,
    RGF = 13,
    RGBF = 14,
    RGBAF = 15,
    RHF = 16,
    RGHF = 17,
    RGBHF = 18,
    RGBAHF = 19,
  };

  Raster();
  Raster(const Raster& other);
  Raster& operator=(const Raster& other);
  // Takes the buffer and the reservation; the source keeps size, type and
  // data size but no buffer.
  Raster(Raster&& other) noexcept;
  Raster& operator=(Raster&& other) noexcept;
  ~Raster();

  // A zero-filled heap raster, data size stride x height x depth.
  static Raster ConstructEmpty(DataType type, glm::ivec3 size);
  // A heap raster whose bytes are not cleared: for callers that write every
  // byte, row padding included.
  static Raster ConstructUninitialised(DataType type, glm::ivec3 size);
  // A zero-filled heap raster of the model's type and size that shares the
  // model's reservation and carries its file-mapped flag.
  static Raster ConstructEmpty(const Raster& model);
  // Adopts the caller's buffer (with its own deleter); the caller guarantees
  // at least stride x height x depth bytes.
  static Raster ConstructFromData(DataType type, glm::ivec3 size, std::shared_ptr<unsigned char> data);
  // Keeps the voxels in a new private scratch file created at `path` (or next
  // to it when `path` exists already); only that file is deleted when the last
  // copy goes. On failure the raster has data size 0 and is not Valid().
  static Raster ConstructEmptyFileMapped(DataType type, glm::ivec3 size, const std::string& path);

  // The raster keeps SplitOff(GetDataSize()) of the given reservation.
  void AssignMemoryReservation(MemoryReservation reservation);

  // Data size non-zero and equal to stride x height x depth.
  bool Valid() const;
  // Byte count of the serialised form: data size + 16.
  size_t size() const;

  glm::ivec3 GetSize() const { return m_size; }
  DataType GetDataType() const { return m_dataType; }
  // Changes the type only, never the buffer or the data size.
  void SetDataType(DataType type) { m_dataType = type; }
  size_t GetDataSize() const { return static_cast<size_t>(m_dataSize); }
  size_t GetBytesPerVoxel() const { return GetBytesPerVoxel(m_dataType); }
  // 0 for values outside R8..RGBAHF.
  static size_t GetBytesPerVoxel(DataType type);

  // width x bytes per voxel
  size_t GetScanLineSize() const;
  // the row stride: GetScanLineSize() rounded up to a multiple of 4
  size_t GetScanLineSizeAligned() const;
  // Row (y, z); `aligned` false addresses rows written packed (no padding).
  unsigned char* GetScanLinePtr(int y, int z, bool aligned = true);
  unsigned char* GetScanLinePtr(int y, int z, bool aligned = true) const;

  // Offset of corner `index` (bit 0 x, bit 1 y, bit 2 z) of a 2x2x2 cell;
  // (-1000, -1000, -1000) for an index outside 0..7.
  static glm::ivec3 GetMask(int index);

  // Zeroes the voxels of the box [pos, pos + size).
  void Clear(glm::ivec3 pos, glm::ivec3 size);
  // A new heap raster holding the box [offset, offset + size).
  Raster Crop(glm::ivec3 offset, glm::ivec3 size) const;
  // Copies all of `r` into this raster with its origin at `pos`.
  void Place(Raster r, glm::ivec3 pos);
  // A new raster with the rows of every slice in reverse order.
  Raster MirrorY() const;
  // A new single-channel raster of component `channel` of every voxel.
  Raster ExtractChannel(int channel) const;
  // One raster with the channels of a, then b (then c, then d); inputs of one
  // component kind and size, at most four channels in all.
  static Raster Combine(Raster a, Raster b);
  static Raster Combine(Raster a, Raster b, Raster c);
  static Raster Combine(Raster a, Raster b, Raster c, Raster d);

  // Value conversions (same size and channel count, new component kind).
  // Float sources saturate to the integer range.
  Raster ConvertTo8Bit() const;
  Raster ConvertTo16Bit() const;
  Raster ConvertToFloat() const;
  // An R16 raster of one channel of the source.
  Raster ConvertToR16Bit(int channel) const;
  // Every component inverted (max - v, or 1 - v for floats).
  Raster Inverse() const;
  // Every component mapped to v x scale + offset, saturating for integers.
  Raster LinearTransform(float scale, float offset) const;

  // Nearest-neighbour resampling to `size`; `aligned` false reads and writes
  // packed rows (the result buffer keeps the padded size).
  Raster Resize(const glm::ivec3& size, bool aligned = true) const;
  // Resamples `r` to `size` and writes it into the box [pos, pos + size).
  void PlaceResized(Raster r, glm::ivec3 pos, glm::ivec3 size);
  // Halves every dimension. `mode` false: mean per channel; true: the most
  // frequent voxel value of the eight. `edge` counts, per axis, the trailing
  // result voxels that must not sample the odd neighbour.
  Raster DownSample2X(const glm::ivec3& edge = glm::ivec3(0, 0, 0), bool mode = false) const;
  // Planes [firstPlane, firstPlane + planes) of that result written at `out`,
  // rows rowStride and planes planeStride bytes apart: a piece's half goes
  // straight to its place in a larger block. Bytes between rows are left
  // alone; planes beyond the result are not written.
  void DownSample2XInto(unsigned char* out, size_t rowStride, size_t planeStride, int firstPlane, int planes,
                        const glm::ivec3& edge = glm::ivec3(0, 0, 0), bool mode = false) const;

  // Raster file: five int32 header fields (type, width, height, depth, data
  // size) and one compressed block of the voxel bytes.
  void Export(std::string path) const;
  // Replaces type, size and buffer by a raster file's content; a missing,
  // short or inconsistent file leaves the raster unchanged.
  void Import(std::string path);
  // The type and size a raster file declares, without reading its voxels;
  // false when it does not open or its header is short or inconsistent.
  static bool ReadFileHeader(const std::string& path, DataType& type, glm::ivec3& size);

 private:
  static Raster MakeHeap(DataType type, glm::ivec3 size, bool zeroFill);
  static bool ReadFileHeader(const QX::FileHandle& file, const std::string& path, DataType& type, glm::ivec3& size,
                             uint32_t& dataSize);
  // As ConstructEmpty(model), with another type.
  static Raster ConstructEmptyLike(const Raster& model, DataType type);
  static Raster CombineAll(const Raster* inputs, int count);
  static size_t StrideOf(DataType type, int width);
  static uint64_t LayoutSize(DataType type, glm::ivec3 size);
  // True when the buffer holds every padded row of the current layout.
  bool CoversLayout() const;
  bool BoxInside(glm::ivec3 pos, glm::ivec3 size) const;
  void ReleaseWorkingSet() const;

  std::shared_ptr<unsigned char> m_data;
  uint64_t m_dataSize = 0;
  MemoryReservation m_reservation;
  bool m_fileMapped = false;
  glm::ivec3 m_size{0, 0, 0};
  DataType m_dataType = R8;
};
