// Surface mesh records from a project database: the first byte picks the
// geometry record (read, checked and decoded into a mesh with its collision
// mesh) or the material record (read and its image stack decoded).
#include <exception>
#include <string>
#include <vector>

#include "foundation/meshset/meshrecord.h"
#include "foundation/meshset/surfacemesh.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

VX_FUZZ_TARGET(meshrecord) {
  if (size == 0) return 0;
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    if (data[0] % 2 == 0) {
      MeshRecord record;
      QX::Deserialise(file, record);
      const bool stop = false;
      SurfaceMesh mesh(record, "fuzzed", stop);
      mesh.RayDistance(glm::vec3(0.0f), glm::vec3(1.0f, 1.0f, 1.0f));
    } else {
      MeshMaterialRecord record;
      QX::Deserialise(file, record);
      std::vector<uint8_t> images;
      std::string why;
      MeshRecords::DecodeMaterialPayload(record, images, why);
    }
  } catch (const std::exception&) {
    // Damaged records are refused by exception.
  }
  return 0;
}
