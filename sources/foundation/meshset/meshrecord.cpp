/*
 * Moves mesh and material records between structs, serialised bytes and LZ4 blocks. WriteRecord
 * and ReadRecord pass the fields in one fixed order, and EncodeMeshRecord lays out the same bytes
 * for geometry without building a MeshRecord first. On the way back ReadRecord bounds only the
 * byte counts; a caller then runs CheckMeshRecord before it sizes buffers and calls DecodeBlock.
 * DecodeMaterialPayload does its checks and its decoding in one call. The functions share no
 * state.
 */
#include "foundation/meshset/meshrecord.h"

#include <lz4.h>
#include <lz4hc.h>

#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/voxels/raster.h"
#include "platform/thread.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

// Byte vectors go through in one transfer: a mesh block is megabytes.
void WriteBytes(QX::Serialiser& serialiser, const std::vector<uint8_t>& bytes) {
  serialiser.Write(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) serialiser.TransferBytes(const_cast<uint8_t*>(bytes.data()), bytes.size());
}

// The count comes from stored data, so it is compared with the bytes left before the resize; a
// damaged count could otherwise ask for gigabytes.
void ReadBytes(QX::Serialiser& serialiser, std::vector<uint8_t>& bytes) {
  int32_t count = 0;
  serialiser.Read(count);
  if (count < 0 || static_cast<size_t>(count) > serialiser.Remaining())
    throw std::runtime_error("IO Error. Failed on Read in QXSerialisation.h line " + std::to_string(__LINE__));
  bytes.resize(static_cast<size_t>(count));
  if (count > 0) serialiser.TransferBytes(bytes.data(), bytes.size());
}

}  // namespace

// This order is the stored format. A change here must be made in ReadRecord and in
// EncodeMeshRecord too, which writes the same sequence by hand.
void WriteRecord(QX::Serialiser& serialiser, const MeshRecord& record) {
  WriteBytes(serialiser, record.m_vertexData);
  serialiser.Write(record.m_vertexDataSize);
  serialiser.Write(record.m_floatsPerVertex);
  WriteBytes(serialiser, record.m_indexData);
  serialiser.Write(record.m_indexDataSize);
  serialiser.Write(record.m_indexSize);
  serialiser.Write(record.m_boundsMin);
  serialiser.Write(record.m_boundsMax);
}

void ReadRecord(QX::Serialiser& serialiser, MeshRecord& record) {
  ReadBytes(serialiser, record.m_vertexData);
  serialiser.Read(record.m_vertexDataSize);
  serialiser.Read(record.m_floatsPerVertex);
  ReadBytes(serialiser, record.m_indexData);
  serialiser.Read(record.m_indexDataSize);
  serialiser.Read(record.m_indexSize);
  serialiser.Read(record.m_boundsMin);
  serialiser.Read(record.m_boundsMax);
}

void WriteRecord(QX::Serialiser& serialiser, const MeshMaterialRecord& record) {
  serialiser.Write(record.m_rasterType);
  for (int32_t value : record.m_imageSize) serialiser.Write(value);
  WriteBytes(serialiser, record.m_payload);
  serialiser.Write(record.m_colors);
}

void ReadRecord(QX::Serialiser& serialiser, MeshMaterialRecord& record) {
  serialiser.Read(record.m_rasterType);
  for (int32_t& value : record.m_imageSize) serialiser.Read(value);
  ReadBytes(serialiser, record.m_payload);
  serialiser.Read(record.m_colors);
}

namespace MeshRecords {

namespace {
constexpr int32_t kParallelBlockSize = 1 << 20;
}  // namespace

// The limit is tested first because LZ4 takes the size as an int, and a larger size_t would be cut
// by the cast.
std::vector<uint8_t> CompressHC(const void* data, size_t size) {
  if (size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) throw std::length_error("mesh array too large for one LZ4 block");
  // Uninitialised worst-case room: zeroing (and faulting in) all of it costs
  // more than the copy of the block out of it.
  const int bound = LZ4_compressBound(static_cast<int>(size));
  std::unique_ptr<char[]> room(new char[static_cast<size_t>(bound)]);
  const int written = LZ4_compress_HC(static_cast<const char*>(data), room.get(), static_cast<int>(size), bound, 9);
  if (written <= 0) throw std::runtime_error("LZ4 compression failed");
  return std::vector<uint8_t>(room.get(), room.get() + written);
}

EncodedMeshRecord EncodeMeshRecord(const void* vertices, int32_t vertexDataSize, int32_t floatsPerVertex,
                                   const void* indices, int32_t indexDataSize, int32_t indexSize,
                                   const glm::vec3& boundsMin, const glm::vec3& boundsMax) {
  if (vertexDataSize < 0 || indexDataSize < 0 || vertexDataSize > LZ4_MAX_INPUT_SIZE ||
      indexDataSize > LZ4_MAX_INPUT_SIZE)
    throw std::length_error("mesh array too large for one LZ4 block");
  const size_t vertexBound = static_cast<size_t>(LZ4_compressBound(vertexDataSize));
  const size_t indexBound = static_cast<size_t>(LZ4_compressBound(indexDataSize));
  // Worst-case room in stored order: 4 bytes of block length, the vertex block, 12 for vertex
  // size, floats per vertex and index block length, the index block, 8 for the two index sizes, 24
  // for the bounds. Blocks of 1000 and 300 bytes end at 4 + 1000 + 12 + 300 + 8 + 24 = 1348, which
  // becomes record.size.
  EncodedMeshRecord record;
  // Uninitialised: only what the blocks fill is ever touched.
  record.bytes.reset(new char[4 + vertexBound + 12 + indexBound + 8 + 24]);
  char* at = record.bytes.get();
  static_assert(sizeof(glm::vec3) == 12);
  auto put = [&at](const void* value, size_t size) {
    std::memcpy(at, value, size);
    at += size;
  };
  auto compress = [](const void* data, int32_t size, char* to, size_t bound) {
    const int32_t written = LZ4_compress_HC(static_cast<const char*>(data), to, size, static_cast<int>(bound), 9);
    if (written <= 0) throw std::runtime_error("LZ4 compression failed");
    return written;
  };
  // Large meshes compress their index block on a second thread meanwhile:
  // the two blocks are independent and level 9 is slow.
  std::unique_ptr<char[]> indexRoom;
  std::future<int32_t> indexWritten;
  std::thread indexCompressor;
  // Joins on each way out, also when compressing the vertex block throws; destroying a joinable
  // std::thread would terminate the program. It is declared after indexRoom and so destroyed
  // before it, which keeps the room alive while the thread writes.
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{indexCompressor};
  // Both blocks must reach 1 MiB, since the second thread can save no more than the time of the
  // smaller one.
  if (indexDataSize >= kParallelBlockSize && vertexDataSize >= kParallelBlockSize) {
    indexRoom.reset(new char[indexBound]);
    // The task carries the block length, or an exception, from the thread to indexWritten.get()
    // below.
    std::packaged_task<int32_t()> task(
        [&compress, indices, indexDataSize, room = indexRoom.get(), indexBound] {
          return compress(indices, indexDataSize, room, indexBound);
        });
    indexWritten = task.get_future();
    indexCompressor = Platform::StartThread("vx-meshpack", std::move(task));
    // No thread to be had (logged): the index block is compressed below.
    if (!indexCompressor.joinable()) indexWritten = {};
  }
  // The block goes 4 bytes ahead, because its length is known only afterwards and is stored before
  // it. For a block of 1000 bytes, put moves at by 4 and the next line by 1000.
  const int32_t vertexWritten = compress(vertices, vertexDataSize, at + 4, vertexBound);
  put(&vertexWritten, 4);
  at += vertexWritten;
  put(&vertexDataSize, 4);
  put(&floatsPerVertex, 4);
  // The thread's block has its own room because its final place depends on the vertex block's
  // length; get() waits for it. Without the thread the block is compressed in place.
  if (indexWritten.valid()) {
    const int32_t written = indexWritten.get();
    put(&written, 4);
    put(indexRoom.get(), static_cast<size_t>(written));
  } else {
    const int32_t written = compress(indices, indexDataSize, at + 4, indexBound);
    put(&written, 4);
    at += written;
  }
  put(&indexDataSize, 4);
  put(&indexSize, 4);
  put(&boundsMin, 12);
  put(&boundsMax, 12);
  record.size = static_cast<size_t>(at - record.bytes.get());
  return record;
}

// A block of 10 bytes may state up to 10 x 255 + 16 = 2566 bytes.
bool PlausibleRawSize(size_t blockSize, int64_t rawSize) {
  return rawSize >= 0 && static_cast<uint64_t>(rawSize) <= blockSize * kMaxLZ4Ratio + 16;
}

// The caller provides rawSize bytes at out. For a damaged block the decoder returns a negative
// number, which cannot equal rawSize here. An empty block is accepted only for size 0, without
// calling the decoder.
bool DecodeBlock(const uint8_t* block, size_t blockSize, int32_t rawSize, void* out) {
  if (rawSize < 0 || blockSize > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  if (blockSize == 0) return rawSize == 0;
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block), static_cast<char*>(out),
                                          static_cast<int>(blockSize), rawSize);
  return decoded == rawSize;
}

// The words and the index size are confirmed first because the remainders below divide by them.
// With 4 floats a vertex has 16 bytes, so 48 passes and 50 fails; with 2-byte indices a triangle
// has 6. The reason is written only on failure, and FormatObj relies on that, as it ignores the
// result.
bool CheckMeshRecord(const MeshRecord& record, std::string& why) {
  const int32_t words = record.m_floatsPerVertex;
  if (words < 4 || words > 7) {
    why = "floats per vertex " + std::to_string(words) + " outside 4 to 7";
    return false;
  }
  if (record.m_indexSize != 2 && record.m_indexSize != 4) {
    why = "index size " + std::to_string(record.m_indexSize);
    return false;
  }
  if (record.m_vertexDataSize < 0 || record.m_vertexDataSize % (words * 4) != 0) {
    why = "vertex data size " + std::to_string(record.m_vertexDataSize) + " is no whole number of vertices";
    return false;
  }
  if (record.m_indexDataSize < 0 || record.m_indexDataSize % (record.m_indexSize * 3) != 0) {
    why = "index data size " + std::to_string(record.m_indexDataSize) + " is no whole number of triangles";
    return false;
  }
  if (!PlausibleRawSize(record.m_vertexData.size(), record.m_vertexDataSize) ||
      !PlausibleRawSize(record.m_indexData.size(), record.m_indexDataSize)) {
    why = "a stated size is larger than its block can hold";
    return false;
  }
  return true;
}

uint64_t RasterLayoutSize(int32_t rasterType, const int32_t size[3]) {
  if (rasterType < 0) return 0;
  const uint64_t voxel = Raster::GetBytesPerVoxel(static_cast<Raster::DataType>(rasterType));
  if (voxel == 0 || size[0] <= 0 || size[1] <= 0 || size[2] <= 0) return 0;
  // Adding 3 and clearing the two low bits rounds a row up to a multiple of 4. Five voxels of 3
  // bytes are 15, stored as 16, so a 5 x 4 x 2 raster takes 16 x 4 x 2 = 128 bytes.
  const uint64_t row = (static_cast<uint64_t>(size[0]) * voxel + 3) & ~uint64_t{3};
  return row * static_cast<uint64_t>(size[1]) * static_cast<uint64_t>(size[2]);
}

// A failed check leaves images as it was; a block that does not decode leaves it empty.
bool DecodeMaterialPayload(const MeshMaterialRecord& record, std::vector<uint8_t>& images, std::string& why) {
  const std::vector<uint8_t>& payload = record.m_payload;
  if (payload.size() < 8) {
    why = "material payload shorter than its header";
    return false;
  }
  int32_t stored = 0;
  int32_t raw = 0;
  std::memcpy(&stored, payload.data(), 4);
  std::memcpy(&raw, payload.data() + 4, 4);
  const size_t body = payload.size() - 8;
  const uint64_t expected = RasterLayoutSize(record.m_rasterType, record.m_imageSize);
  // Ties the stated raw size to the image dimensions before it sizes an allocation. An expected
  // size of 0 marks an unusable type or dimension and is refused, even if raw is 0 too.
  if (raw < 0 || expected == 0 || static_cast<uint64_t>(raw) != expected) {
    why = "material raw size " + std::to_string(raw) + " unlike the image stack's " + std::to_string(expected);
    return false;
  }
  if (stored == -1) {
    if (body != static_cast<size_t>(raw)) {
      why = "raw material of " + std::to_string(body) + " bytes, stated " + std::to_string(raw);
      return false;
    }
    images.assign(payload.begin() + 8, payload.end());
    return true;
  }
  if (stored < 0 || static_cast<size_t>(stored) != body || !PlausibleRawSize(body, raw)) {
    why = "material block of " + std::to_string(body) + " bytes, stated " + std::to_string(stored);
    return false;
  }
  images.resize(static_cast<size_t>(raw));
  if (!DecodeBlock(payload.data() + 8, body, raw, images.data())) {
    why = "material block does not decode to " + std::to_string(raw) + " bytes";
    images.clear();
    return false;
  }
  return true;
}

}  // namespace MeshRecords
