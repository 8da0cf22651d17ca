// OBJ models with their material library and texture: the parts of the input
// are "model.obj", "model.mtl" and "texture.png" (the names the seeds'
// "mtllib" and "map_Kd" lines use), imported into a project database of the
// fuzz folder as a mesh import does.
#include <leveldb/options.h>

#include <memory>
#include <string>

#include "foundation/meshset/surfacemesh.h"
#include "fuzzing.h"
#include "projectfileio/dbaccessor.h"

namespace {

std::unique_ptr<ProjectIO::DBAccessor> g_db;

void OpenDatabase() {
  g_db = std::make_unique<ProjectIO::DBAccessor>();
  g_db->SetPath(vxfuzz::Folder() + "/objdb");
  leveldb::Options options;
  options.create_if_missing = true;
  std::string error;
  g_db->Open(options, &error);
}

}  // namespace

VX_FUZZ_TARGET_STARTED(objmtl, &OpenDatabase) {
  const std::vector<std::string_view> parts = vxfuzz::SplitParts(data, size, 3);
  const std::string path = vxfuzz::WriteFile("model.obj", parts[0]);
  vxfuzz::WriteFile("model.mtl", parts.size() > 1 ? parts[1] : std::string_view());
  vxfuzz::WriteFile("texture.png", parts.size() > 2 ? parts[2] : std::string_view());
  SurfaceMesh mesh(0, "fuzzed", 0);
  mesh.ImportOBJ(path, *g_db);
  return 0;
}
