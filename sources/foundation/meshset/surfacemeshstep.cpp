// SurfaceMesh::ImportSTEP: STEP shapes through OpenCASCADE, meshed with a
// linear deflection of 1 model unit (absolute) and 0.5 rad, stored as a
// triangle soup. Face locations are applied and reversed faces keep their
// outward winding.
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <TopExp_Explorer.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Builder.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Face.hxx>
#include <limits>

#include "foundation/meshset/detail/meshimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "qxframework/qxassert.h"

namespace {

constexpr double kLinearDeflection = 1.0;
constexpr double kAngularDeflection = 0.5;

}  // namespace

bool SurfaceMesh::ImportSTEP(const std::string& path, ProjectIO::DBAccessor& db) {
  ImportedGeometry g;
  try {
    STEPControl_Reader reader;
    if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
      LOG_WITH_POSITION(LOG_WARNING, "Failed loading the stp file. (%s)", m_name.c_str());
      return false;
    }
    TopoDS_Compound compound;
    TopoDS_Builder builder;
    builder.MakeCompound(compound);
    const int roots = reader.NbRootsForTransfer();
    for (int i = 1; i <= roots; ++i) reader.TransferRoot(i);
    // Every shape once (the reader keeps the shapes of all roots).
    for (int j = 1; j <= reader.NbShapes(); ++j) {
      const TopoDS_Shape shape = reader.Shape(j);
      BRepMesh_IncrementalMesh mesher(shape, kLinearDeflection, false, kAngularDeflection, false);
      builder.Add(compound, shape);
    }
    size_t triangles = 0;
    for (TopExp_Explorer face(compound, TopAbs_FACE); face.More(); face.Next()) {
      TopLoc_Location location;
      const Handle(Poly_Triangulation) mesh =
          BRep_Tool::Triangulation(TopoDS::Face(face.Current()), location);
      if (!mesh.IsNull()) triangles += static_cast<size_t>(mesh->NbTriangles());
    }
    if (triangles == 0) {
      LOG_WITH_POSITION(LOG_WARNING, "No triangulation on the shape (%s)", m_name.c_str());
      return false;
    }
    if (triangles * 3 > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 28)) {
      LOG_WITH_POSITION(LOG_WARNING, "Failed loading the stp file. (%s: too many triangles)", m_name.c_str());
      return false;
    }
    g.positions.reserve(triangles * 3);
    for (TopExp_Explorer face(compound, TopAbs_FACE); face.More(); face.Next()) {
      const TopoDS_Face& current = TopoDS::Face(face.Current());
      TopLoc_Location location;
      const Handle(Poly_Triangulation) mesh = BRep_Tool::Triangulation(current, location);
      if (mesh.IsNull()) continue;
      const gp_Trsf transform = location.Transformation();
      const bool reversed = current.Orientation() == TopAbs_REVERSED;
      for (int t = 1; t <= mesh->NbTriangles(); ++t) {
        int n[3];
        mesh->Triangle(t).Get(n[0], n[1], n[2]);
        if (reversed) std::swap(n[1], n[2]);
        for (int k : n) {
          const gp_Pnt p = mesh->Node(k).Transformed(transform);
          g.positions.emplace_back(static_cast<float>(p.X()), static_cast<float>(p.Y()),
                                   static_cast<float>(p.Z()));
        }
      }
    }
  } catch (const Standard_Failure& failure) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed loading the stp file. (%s: %s)", m_name.c_str(),
                      failure.GetMessageString());
    return false;
  }
  g.indices.resize(g.positions.size());
  for (size_t i = 0; i < g.indices.size(); ++i) g.indices[i] = static_cast<uint32_t>(i);
  return StoreImported(db, g);
}
