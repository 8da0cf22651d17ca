// The stored forms of a surface mesh in the project database: the geometry
// record ("meshes::<name>") and the material image record
// ("meshMaterials::<name>"), with their LZ4 blocks.
//
// Records come from files and from other users' projects, so everything a
// reader takes from them is checked before it sizes an allocation or an
// access: CheckMeshRecord for the geometry, DecodeMaterialPayload for the
// images. LZ4 blocks decode with the bounds-checked decoder and must fill
// exactly the size stored beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace QX {
class Serialiser;
}

struct MeshRecord {
  std::vector<uint8_t> m_vertexData;  // LZ4 block of the interleaved vertices
  int32_t m_vertexDataSize = 0;       // vertex count x m_floatsPerVertex x 4
  int32_t m_floatsPerVertex = 0;      // 4 to 7
  std::vector<uint8_t> m_indexData;   // LZ4 block of the indices
  int32_t m_indexDataSize = 0;        // index count x m_indexSize
  int32_t m_indexSize = -1;           // 2 or 4; negative: no mesh
  glm::vec3 m_boundsMin{0.0f};
  glm::vec3 m_boundsMax{0.0f};
};

struct MeshMaterialRecord {
  int32_t m_rasterType = 0;           // Raster::DataType
  int32_t m_imageSize[3] = {0, 0, 0};  // width, height, image count
  // int32 stored size (-1: raw), int32 raw size, then the stored bytes.
  std::vector<uint8_t> m_payload;
  std::vector<glm::vec3> m_colors;  // carried along, never used
};

void WriteRecord(QX::Serialiser& serialiser, const MeshRecord& record);
void ReadRecord(QX::Serialiser& serialiser, MeshRecord& record);
void WriteRecord(QX::Serialiser& serialiser, const MeshMaterialRecord& record);
void ReadRecord(QX::Serialiser& serialiser, MeshMaterialRecord& record);

namespace MeshRecords {

// LZ4 cannot expand a block by more than this factor (plus a few bytes); a
// stated raw size beyond it is a damaged record, refused before allocating.
inline constexpr uint64_t kMaxLZ4Ratio = 255;

// One LZ4 block of the bytes, high-compression level 9.
std::vector<uint8_t> CompressHC(const void* data, size_t size);
// A geometry record's stored bytes, exactly as WriteRecord serialises them,
// with both arrays compressed (as CompressHC) straight into one buffer: mesh
// arrays are megabytes, and each intermediate copy of the blocks costs a
// noticeable share of the compression itself.
struct EncodedMeshRecord {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};
EncodedMeshRecord EncodeMeshRecord(const void* vertices, int32_t vertexDataSize, int32_t floatsPerVertex,
                                   const void* indices, int32_t indexDataSize, int32_t indexSize,
                                   const glm::vec3& boundsMin, const glm::vec3& boundsMax);
// Decodes one block into exactly rawSize bytes at out; false when the block
// is damaged or decodes to any other size.
bool DecodeBlock(const uint8_t* block, size_t blockSize, int32_t rawSize, void* out);
// True when a block of blockSize bytes can decode to rawSize bytes at all.
bool PlausibleRawSize(size_t blockSize, int64_t rawSize);

// The layout checks a geometry record must pass before it is decoded: words
// per vertex 4 to 7, sizes whole multiples of a vertex and of a triangle,
// index size 2 or 4, raw sizes that the blocks can hold. False with the
// reason otherwise.
bool CheckMeshRecord(const MeshRecord& record, std::string& why);

// Byte size of a Raster of that type and size (rows padded to 4 bytes); 0
// for a type without a voxel size or a non-positive size.
uint64_t RasterLayoutSize(int32_t rasterType, const int32_t size[3]);

// The image stack of a material record: checks the header, the stored and
// raw sizes against the payload and the raster layout, decodes an LZ4 block
// into exactly the raw size. False with the reason otherwise.
bool DecodeMaterialPayload(const MeshMaterialRecord& record, std::vector<uint8_t>& images, std::string& why);

}  // namespace MeshRecords
