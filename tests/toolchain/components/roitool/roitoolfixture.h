// The region-of-interest tool in a session with the real menus: two
// scripted hands, a 64^3 16-bit project (tifffile, converted) placed at
// scale 0.002 and turned by 30 degrees, both hands holding the ROI tool of
// the fixture's tool list.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace vxtest {

namespace fs = std::filesystem;

// Both hands' tools: the ROI tool with its logic and radial menu (the
// default scene), and the transformation tool for the other hand.
constexpr char kRoiToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
  </tool>
  <tool name='RoiTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='RoiToolLogic' inputmode='queue' priority='5'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
  </tool>
</tools>
)";

// Where the tip sits relative to an unturned hand: 0.07 in front of it along -z. TipAt subtracts
// this, which is exact only because it also gives the hand an identity rotation.
inline const glm::vec3 kTipOffset(0.0f, 0.0f, -0.07f);
// World size of one local unit, so the 32-unit edge of DrawMiddleBox's box measures 0.064 in the
// world.
inline constexpr float kScale = 0.002f;

// Nine significant digits are enough to tell any two different floats apart, so equal strings mean
// equal values. Each value is followed by a space, the last one too.
inline std::string Numbers(const float* values, int count) {
  std::ostringstream out;
  out.precision(9);
  for (int i = 0; i < count; ++i) out << values[i] << ' ';
  return out.str();
}
inline std::string Numbers(const glm::vec3& v) {
  return Numbers(glm::value_ptr(v), 3);
}
// glm stores matrices column by column, so the translation is the 13th to 15th number.
inline std::string Numbers(const glm::mat4& m) {
  return Numbers(glm::value_ptr(m), 16);
}

class RoiToolFixture : public HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before the session is used.
    if (IsSkipped()) return;
    ConfigManager::SetVariable("interpolateVoxels", false);
    main = Open(MakeProject("Main"), false);
    ASSERT_NE(main, nullptr);
    Place(main, glm::vec3(0.0f, 0.0f, -0.3f));
    // ToolList is virtual and called from SetUp rather than a constructor, so a derived fixture's
    // list takes effect.
    Start(ToolList());
    for (bool right : {true, false}) {
      // Two units out to either side, well away from the volume, so that neither hand starts in
      // contact with it.
      Hand(right)->SetPose(glm::vec3(right ? 2.0f : -2.0f, 0.0f, 0.0f), glm::mat4(1.0f));
      auto tool = right ? m_toolchain->GetToolFactory().GetRightTool("RoiTool")
                        : m_toolchain->GetToolFactory().GetLeftTool("RoiTool");
      ASSERT_NE(tool, nullptr);
      if (right) {
        m_toolchain->SetRightTool(tool);
      } else {
        m_toolchain->SetLeftTool(tool);
      }
      // Logic() dereferences this pointer unchecked. A tool list without the component fails here,
      // before a test body runs.
      ASSERT_NE(ToolOf(right)->GetRoiToolLogic(), nullptr);
    }
  }
  // The tool list the session starts on.
  virtual std::string ToolList() const { return kRoiToolList; }

  // Runs after a skipped SetUp as well, hence the check of m_core. A test may already have closed
  // its project by then.
  void TearDown() override {
    if (m_core) {
      m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
      m_core->SetAttachedProject(nullptr);
      m_core->SetProject(nullptr);
      // Waiting ends the background work and Update delivers its completions, both while the core
      // still exists.
      TaskManager::GetInstance()->WaitUntilIdle();
      TaskManager::GetInstance()->Update();
    }
    HandSessionTest::TearDown();
  }

  std::string MakeProject(const std::string& name) {
    return vxtest::MakeSlabProject((fs::path(Home()) / "projects").string(), name, "uint16", "um").path;
  }
  // The core is given the project before the file is opened. A failed open marks the test as
  // failed but still returns the pointer, since a fatal assertion cannot be used in a function
  // that returns a value.
  VoxelProject* Open(const std::string& path, bool attached) {
    auto* project = new VoxelProject(m_core.get(), attached);
    project->Init();
    if (attached) {
      m_core->SetAttachedProject(project);
    } else {
      m_core->SetProject(project);
    }
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), attached));
    return project;
  }
  // Centred at `centre`, scaled by 0.002 and turned by 30 degrees.
  static void Place(BaseProject* project, const glm::vec3& centre) {
    ITransformation& t = *project->GetTransformation();
    const ITransformation::Box box = t.GetBoundingBox();
    // Read from the bottom up: the box's middle moves to the origin, then scaling and turning
    // happen about it, then it moves to the centre. A point 32 units from the middle ends 0.064
    // from the centre. The tilted axis keeps local and world directions from lining up.
    t.SetTransform(
        glm::translate(glm::mat4(1.0f), centre) *
        glm::rotate(glm::mat4(1.0f), glm::radians(30.0f), glm::normalize(glm::vec3(0.2f, 1.0f, 0.3f))) *
        glm::scale(glm::mat4(1.0f), glm::vec3(kScale)) *
        glm::translate(glm::mat4(1.0f), -0.5f * (box.min + box.max)));
  }

  RoiToolLogic& Logic(bool right) { return *ToolOf(right)->GetRoiToolLogic(); }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  // This and the helpers below that go through main need an open project; a test that closes it
  // must stop using them.
  ROIManager& Roi() { return *main->GetROIManager(); }
  std::shared_ptr<DenseVoxelRenderer> Renderer() { return main->GetDVR().lock(); }
  ITransformation& Placement() { return *main->GetTransformation(); }
  glm::vec3 ToWorld(const glm::vec3& local) { return Placement().LocalToWorld(local); }

  // The hand, unturned, with its tip at a world point.
  void TipAt(bool right, const glm::vec3& tip) { Hand(right)->SetPose(tip - kTipOffset, glm::mat4(1.0f)); }
  void PressButton(bool right, int button) {
    // The button state changes before the event is sent, so a handler that polls the hand sees the
    // same state as the event. ReleaseButton keeps this order.
    Hand(right)->SetButton(button, kPressed);
    m_toolchain->OnPress(Hand(right), Hand(!right), button);
  }
  void ReleaseButton(bool right, int button) {
    Hand(right)->SetButton(button, 0);
    m_toolchain->OnRelease(Hand(right), Hand(!right), button);
  }
  // One frame: the ROI manager draws its box (its handles), then the tools.
  void Step(float dt = 1.0f / 60.0f) {
    Roi().Update(m_core->GetGeometryRenderer(), main);
    Frame(dt);
  }
  std::vector<std::string> Labels(bool right = true) {
    std::vector<std::string> labels;
    for (int i = 0; i < 4; ++i) labels.push_back(Radial(right).GetButtonLabel(i));
    return labels;
  }

  // A drawn, unlocked box over the middle of the volume.
  void DrawMiddleBox() {
    Roi().SetRoiBB(glm::vec3(-16.0f), glm::vec3(16.0f), true);
    Roi().SetIsRoiDrawn(true);
    Step();
    // Checked after Step, because the manager's update draws the handles. A failure here only
    // leaves this helper, not the calling test.
    ASSERT_EQ(Roi().GetRoiCorners().size(), 8u);
  }

  // The whole volume locked, with a fresh 64^3 mask covering it.
  void LockWholeVolume() {
    const ITransformation::Box box = Placement().GetBoundingBox();
    Roi().SetRoiBB(box.min, box.max, true);
    Roi().SetIsRoiDrawn(true);
    Roi().SetLocked(true);
    Step();
    const std::shared_ptr<DenseVoxelRenderer> r = Renderer();
    ASSERT_NE(r, nullptr);
    r->SetVolumeExtent(box.max - box.min);
    r->SetMaskDimensions(glm::ivec3(64));
    r->SetRoi(glm::vec3(0.0f), glm::vec3(1.0f), false);
    r->RefreshMaskTexture(false);
    r->SetHasMaskData(true);
    // Makes the renderer use the same mask id as the manager.
    r->SetMaskID(Roi().GetMaskID());
  }
  // Reads the texture as it stands, so pending strokes need the renderer's UpdateMask first.
  // Values run x fastest, then y, then z.
  std::vector<uint16_t> ReadMask() {
    const VoxelBlockTexture texture = Renderer()->GetMaskTexture();
    const glm::ivec3 size = texture.GetSize();
    std::vector<uint16_t> voxels(static_cast<size_t>(size.x) * size.y * size.z);
    // The buffer size is in bytes: 64^3 voxels of two bytes give 524288. Rows of 128 bytes fit the
    // default pack alignment of 4 without padding.
    glGetTextureImage(texture.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT,
                      static_cast<GLsizei>(voxels.size() * 2), voxels.data());
    return voxels;
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Home() + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string WriteMask(const std::string& name, const std::vector<uint16_t>& mask) {
    return WriteFile(name, std::string(reinterpret_cast<const char*>(mask.data()), mask.size() * 2));
  }

  // The queued records of one type (a record: u32 type, then its payload).
  static std::vector<std::string> Records(MultiplayerClient& client, uint32_t type) {
    std::vector<std::string> found;
    for (const std::string& record : client.GetQueuedRecords()) {
      uint32_t kind = 0;
      // A record under four bytes keeps kind 0. Matches are returned whole, so their payload
      // starts at byte 4.
      if (record.size() >= 4) std::memcpy(&kind, record.data(), 4);
      if (kind == type) found.push_back(record);
    }
    return found;
  }

  // Set by SetUp and not deleted here. Tests that close the project reset it to null.
  VoxelProject* main = nullptr;
};

}  // namespace vxtest
