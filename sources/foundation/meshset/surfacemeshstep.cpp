// SurfaceMesh::ImportSTEP: STEP shapes meshed by OpenCASCADE in the STEP
// helper process (stepimport.h), stored as a triangle soup.
#include <cstdint>

#include "foundation/meshset/detail/meshimport.h"
#include "foundation/meshset/stepimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "qxframework/qxassert.h"

bool SurfaceMesh::ImportSTEP(const std::string& path, ProjectIO::DBAccessor& db) {
  ImportedGeometry g;
  std::string why;
  if (!StepImport::ReadTriangles(path, g.positions, why, m_importCancel)) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed loading the stp file. (%s: %s)", m_name.c_str(), why.c_str());
    return false;
  }
  g.indices.resize(g.positions.size());
  for (size_t i = 0; i < g.indices.size(); ++i) g.indices[i] = static_cast<uint32_t>(i);
  return StoreImported(db, g);
}
