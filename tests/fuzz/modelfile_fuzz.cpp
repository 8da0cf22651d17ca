// Model files read into stored meshes: the first byte picks the format (OBJ,
// GLB, FBX, ngmesh, STEP), the rest is the file, imported into a project
// database of the fuzz folder.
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
  g_db->SetPath(vxfuzz::Folder() + "/modeldb");
  leveldb::Options options;
  options.create_if_missing = true;
  std::string error;
  g_db->Open(options, &error);
}

}  // namespace

VX_FUZZ_TARGET_STARTED(modelfile, &OpenDatabase) {
  if (size == 0) return 0;
  static const char* const kExtensions[] = {".obj", ".glb", ".fbx", ".ng", ".step"};
  const char* extension = kExtensions[data[0] % 5];
  const std::string path = vxfuzz::WriteFile(std::string("model") + extension, data + 1, size - 1);
  SurfaceMesh mesh(0, "fuzzed", 0);
  switch (data[0] % 5) {
    case 0:
      mesh.ImportOBJ(path, *g_db);
      break;
    case 1:
      mesh.ImportGLB(path, *g_db);
      break;
    case 2:
      mesh.ImportFBX(path, *g_db);
      break;
    case 3:
      mesh.ImportNGMesh(path, *g_db);
      break;
    default:
      mesh.ImportSTEP(path, *g_db);
      break;
  }
  return 0;
}
