// Saving a surface alignment from the transformation tool's panel: the
// stored vertices of every moved surface take B^-1 T Q B (base, set and mesh
// transforms), checked against meshrecord.py's records; the reloaded project
// shows them in the same place with every transform at the identity; a
// surface that cannot be saved keeps its place; and with nothing moved the
// database is left exactly as it was (plyvel dumps).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "support/python.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/components/transformationtool/transformationtoolmenuhandler.h"
#include "toolchain/tool.h"

namespace {

// meshrecord.py's "transformed" arguments: the mesh's name, the vertices
// before, then the matrix column by column.
std::vector<std::string> TransformedArgs(const std::string& database, const std::string& name,
                                         const std::string& before, const glm::mat4& m) {
  std::vector<std::string> args{"transformed", database, name, before};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      std::ostringstream out;
      out.precision(9);
      out << m[c][r];
      args.push_back(out.str());
    }
  return args;
}

class SurfaceAlignment : public vxtest::MeshProjectTest {
 protected:
  void TearDown() override {
    tool.reset();
    MeshProjectTest::TearDown();
  }
  void StoreSphere(const std::string& name, const glm::vec3& centre, float radius) {
    ASSERT_ORACLE_OK(vxtest::RunOracle(
        "meshrecord.py", {"sphere", m_archive, name, std::to_string(centre.x), std::to_string(centre.y),
                          std::to_string(centre.z), std::to_string(radius)}));
  }
  // The stored vertices of a mesh, written to a file of the test's home.
  std::string Decode(const std::string& name) {
    const std::string out = (std::filesystem::path(Home()) / name).string();
    EXPECT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"decode", Unpacked(), name, out}));
    return out + ".vertices";
  }
  // The closed project's database, unpacked into a fresh folder.
  std::string Unpacked() {
    const std::filesystem::path folder = std::filesystem::path(Home()) / ("db" + std::to_string(++m_dumps));
    const auto unzip = vxtest::RunProcess({"unzip", "-q", "-o", m_archive, "-d", folder.string()});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    return folder.string();
  }
  VoxelProject* OpenWithTool() {
    VoxelProject* project = Open();
    EXPECT_TRUE(LoadAll(project));
    tool = std::make_unique<Tool>(m_core.get(), "transformTool");
    tool->SetIsRight(true);
    tool->AddComponent<TransformationTool>();
    menu = tool->AddComponent<TransformationToolMenuHandler>();
    return project;
  }
  void CloseWithTool() {
    tool.reset();
    Close();
  }
  std::map<std::string, std::string> Dump() { return vxtest::DumpLevelDBWithPlyvel(Unpacked()); }

  std::unique_ptr<Tool> tool;
  TransformationToolMenuHandler* menu = nullptr;
  int m_dumps = 0;
};

TEST_F(SurfaceAlignment, SavingBakesTheAlignmentIntoTheStoredVertices) {
  StoreSphere("ball", glm::vec3(1.0f, 2.0f, 3.0f), 1.5f);
  StoreSphere("other", glm::vec3(-2.0f, 0.0f, 1.0f), 1.0f);
  const std::string ballBefore = Decode("ball");
  const std::string otherBefore = Decode("other");

  VoxelProject* project = OpenWithTool();
  MeshSet& set = *project->GetMeshSetPtr();
  ASSERT_EQ(set.GetMeshes().size(), 2u);
  const glm::mat4 base = set.GetBaseTransform();
  const glm::mat4 aligned = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, -0.25f, 1.0f)) *
                            glm::rotate(glm::mat4(1.0f), 0.6f, glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f))) *
                            glm::scale(glm::mat4(1.0f), glm::vec3(1.25f));
  const glm::mat4 own = glm::rotate(glm::mat4(1.0f), -0.4f, glm::vec3(0.0f, 0.0f, 1.0f));
  set.SetTransform(aligned);
  set.GetMesh("other")->SetTransform(own);
  set.SaveMeshTransform(own, "other");
  // A surface without vertices to save keeps its place through its transform.
  auto bare = std::make_shared<SurfaceMesh>("bare");
  set.AddMesh(bare);

  menu->EventReceiver_OnEvent(QX::BasicEvents::GUIAction{"save_surface_alignment", "", 0});
  EXPECT_EQ(set.GetTransform(), glm::mat4(1.0f));
  for (const char* name : {"ball", "other"}) EXPECT_EQ(set.GetMesh(name)->GetTransform(), glm::mat4(1.0f)) << name;
  EXPECT_EQ(bare->GetTransform(), aligned);
  set.RemoveMesh("bare");
  CloseWithTool();

  const glm::mat4 inverseBase = glm::inverse(base);
  const std::string after = Unpacked();
  EXPECT_ORACLE_OK(
      vxtest::RunOracle("meshrecord.py", TransformedArgs(after, "ball", ballBefore, inverseBase * aligned * base)));
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "meshrecord.py", TransformedArgs(after, "other", otherBefore, inverseBase * aligned * own * base)));
  EXPECT_EQ(vxtest::RunOracle("meshrecord.py", {"keys", after, "bare"}).output.find("meshes"), std::string::npos)
      << "nothing stored for the surface without vertices";

  // Reloaded, nothing is applied a second time.
  project = OpenWithTool();
  MeshSet& reloaded = *project->GetMeshSetPtr();
  EXPECT_EQ(reloaded.GetTransform(), glm::mat4(1.0f));
  for (const char* name : {"ball", "other"}) {
    ASSERT_NE(reloaded.GetMesh(name), nullptr) << name;
    EXPECT_EQ(reloaded.GetMesh(name)->GetTransform(), glm::mat4(1.0f)) << name;
  }
}

TEST_F(SurfaceAlignment, WithEverySurfaceInPlaceTheDatabaseIsUntouched) {
  StoreSphere("ball", glm::vec3(1.0f, 2.0f, 3.0f), 1.5f);
  OpenWithTool();
  CloseWithTool();
  const std::map<std::string, std::string> before = Dump();
  OpenWithTool();
  menu->SaveSurfaceAlignment();
  CloseWithTool();
  EXPECT_EQ(Dump(), before);
}

}  // namespace
