// Shared helpers of the standard back end tests: blocks with known voxels,
// their raw bytes on disk for the Python block-file reader, and the reader's
// voxel-for-voxel comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"
#include "support/python.h"

namespace vxtest {

// A 16-bit block: smooth (compresses) for even seeds, noise (stored raw) for odd ones.
inline Raster MakeStoreBlock(uint32_t seed, glm::ivec3 size) {
  Raster r = Raster::ConstructEmpty(Raster::R16, size);
  auto* v = reinterpret_cast<uint16_t*>(r.GetScanLinePtr(0, 0));
  const size_t n = r.GetDataSize() / 2;
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v[i] = (seed % 2) ? static_cast<uint16_t>(state) : static_cast<uint16_t>(seed * 100 + (i / 64) % 7);
  }
  return r;
}

// A finished project of one 8^3 16-bit block in <root>/<name>; the path of
// its project file.
inline std::string MakeSmallProject(const std::filesystem::path& root, const std::string& name) {
  std::filesystem::create_directories(root);
  ProjectIO::Project store = ProjectIO::CreateProject(root, name);
  store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
  EXPECT_TRUE(store.AddBlock(MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
  store.FinilizeConversion();
  return (root / name / (name + ".vxg")).string();
}

inline bool SameVoxels(const Raster& a, const Raster& b) {
  return a.Valid() && b.Valid() && a.GetDataSize() == b.GetDataSize() &&
         std::memcmp(const_cast<Raster&>(a).GetScanLinePtr(0, 0), const_cast<Raster&>(b).GetScanLinePtr(0, 0),
                     a.GetDataSize()) == 0;
}

// The raw bytes of block (frame, id) as "<folder>/f<frame>_b<id>.raw".
inline void WriteExpectedBlock(const std::filesystem::path& folder, int frame, int id, Raster block) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / ("f" + std::to_string(frame) + "_b" + std::to_string(id) + ".raw"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(block.GetScanLinePtr(0, 0)), std::streamsize(block.GetDataSize()));
}

// Breaks the start marker of the record of block (frame, id) in a finished
// block file, so that block cannot be read; false when no such record exists.
inline bool DamageBlockRecord(const std::string& path, int frame, int id) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A record: start marker, payload size, frame, block id, kind.
  for (size_t at = bytes.find("fvgu"); at != std::string::npos; at = bytes.find("fvgu", at + 1)) {
    if (at + 16 > bytes.size()) break;
    int32_t recordFrame = -1, recordId = -1;
    std::memcpy(&recordFrame, &bytes[at + 8], 4);
    std::memcpy(&recordId, &bytes[at + 12], 4);
    if (recordFrame != frame || recordId != id) continue;
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.put('x');
    return file.good();
  }
  return false;
}

// The Python reader checks every rule of the file, then every indexed block
// must equal its expected raw file (numpy) and exactly `count` are indexed.
inline ProcessResult PythonReadsExpectedBlocks(const std::filesystem::path& file,
                                               const std::filesystem::path& expected, int count) {
  static const char* code = R"(
import struct, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import blockfile
info = blockfile.read(sys.argv[2])
blob = open(sys.argv[2], 'rb').read()
need = blockfile.block_bytes(info['mainHeader'])
at = info['trailer']['indexOffset']
slots, per_frame, n = struct.unpack_from('<iii', blob, at)
found = 0
for slot, off in enumerate(struct.unpack_from('<%dQ' % n, blob, at + 12)):
    if off == 0:
        continue
    size, frame, path, kind = struct.unpack_from('<4i', blob, off + 4)
    data, _ = blockfile.decode_payload(blob[off + 20:off + 20 + size], need)
    want = np.fromfile('%s/f%d_b%d.raw' % (sys.argv[3], frame, path), dtype='<u2')
    assert np.array_equal(np.frombuffer(data, dtype='<u2'), want), (frame, path)
    found += 1
assert found == int(sys.argv[4]), (found, sys.argv[4])
print('blocks', found)
)";
  return RunPython(code, {VOXENTA_ORACLES_DIR, file.string(), expected.string(), std::to_string(count)});
}

}  // namespace vxtest
