// The region-of-interest tool with two scripted hands on a 64^3 16-bit
// project (tifffile, converted), placed at scale 0.002 and turned by 30
// degrees: drawing the box (numpy as the oracle for the local corners),
// the highlight distances and the two-hand lock, the radial layouts, the
// radial actions, painting into the renderer's mask (numpy's ball through
// maskpaint.py), the shared stroke record and the mask edit modes.
#include "toolchain/components/roitool/roitoollogic.h"

#include "roitoolfixture.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/istateprocessor.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolscene.h"
#include "vrscene/confirmationprompt.h"

namespace {

namespace fs = std::filesystem;

// GL calls that copy data from the GPU back to the CPU, counted while a
// ReadBackCounter lives: each entry point of libepoxy is pointed at a
// counting wrapper around the driver's own function.
int g_readBacks = 0;
#define VX_READBACK_HOOK(name, params, args)      \
  decltype(epoxy_##name) g_real_##name = nullptr; \
  void EPOXY_CALLSPEC Counted_##name params {     \
    ++g_readBacks;                                \
    g_real_##name args;                           \
  }
VX_READBACK_HOOK(glGetBufferSubData, (GLenum t, GLintptr o, GLsizeiptr s, void* d), (t, o, s, d))
VX_READBACK_HOOK(glGetNamedBufferSubData, (GLuint b, GLintptr o, GLsizeiptr s, void* d), (b, o, s, d))
VX_READBACK_HOOK(glGetTexImage, (GLenum t, GLint l, GLenum f, GLenum y, void* d), (t, l, f, y, d))
VX_READBACK_HOOK(glGetTextureImage, (GLuint t, GLint l, GLenum f, GLenum y, GLsizei s, void* d),
                 (t, l, f, y, s, d))
VX_READBACK_HOOK(glReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* d),
                 (x, y, w, h, f, t, d))
#undef VX_READBACK_HOOK

class ReadBackCounter {
 public:
  ReadBackCounter() {
    Install(epoxy_glGetBufferSubData, g_real_glGetBufferSubData, Counted_glGetBufferSubData,
            "glGetBufferSubData");
    Install(epoxy_glGetNamedBufferSubData, g_real_glGetNamedBufferSubData, Counted_glGetNamedBufferSubData,
            "glGetNamedBufferSubData");
    Install(epoxy_glGetTexImage, g_real_glGetTexImage, Counted_glGetTexImage, "glGetTexImage");
    Install(epoxy_glGetTextureImage, g_real_glGetTextureImage, Counted_glGetTextureImage,
            "glGetTextureImage");
    Install(epoxy_glReadPixels, g_real_glReadPixels, Counted_glReadPixels, "glReadPixels");
    g_readBacks = 0;
  }
  ~ReadBackCounter() {
    epoxy_glGetBufferSubData = g_real_glGetBufferSubData;
    epoxy_glGetNamedBufferSubData = g_real_glGetNamedBufferSubData;
    epoxy_glGetTexImage = g_real_glGetTexImage;
    epoxy_glGetTextureImage = g_real_glGetTextureImage;
    epoxy_glReadPixels = g_real_glReadPixels;
  }
  int Count() const { return g_readBacks; }

 private:
  // The driver's function itself, not libepoxy's first-call resolver (that
  // one would call the pointer again, now the wrapper).
  template <class F>
  static void Install(F& pointer, F& real, F counted, const char* name) {
    real = reinterpret_cast<F>(eglGetProcAddress(name));
    ASSERT_NE(real, nullptr) << name;
    pointer = counted;
  }
};

class RoiToolTest : public vxtest::RoiToolFixture {};
using vxtest::kScale;
using vxtest::kTipOffset;
using vxtest::Numbers;

// Press at A, drag, release at B: the box is the local corners' min and max,
// clamped to the volume, as numpy inverts the placement.
TEST_F(RoiToolTest, TriggerDrawsTheBoxBetweenPressAndReleaseInLocalCoordinates) {
  const glm::vec3 a = ToWorld(glm::vec3(-10.0f, 5.0f, 20.0f));
  const glm::vec3 b = ToWorld(glm::vec3(25.0f, -20.0f, 60.0f));  // z beyond the volume: clamped to 32
  TipAt(true, a);
  Step();
  Press(true);
  EXPECT_TRUE(Logic(true).IsDrawingBox());
  for (int i = 1; i <= 4; ++i) {
    TipAt(true, glm::mix(a, b, 0.25f * float(i)));
    Step();
  }
  Release(true);
  EXPECT_FALSE(Logic(true).IsDrawingBox());
  EXPECT_TRUE(Roi().GetIsRoiDrawn());
  const ITransformation::Box box = Placement().GetBoundingBox();
  const auto result = vxtest::RunPython(
      R"(
import sys, numpy as np
m = np.array(sys.argv[1].split(), dtype=np.float64).reshape(4, 4).T
a, b, lo, hi, got_min, got_max = (np.array(s.split(), dtype=np.float64) for s in sys.argv[2:8])
inv = np.linalg.inv(m)
la = (inv @ np.append(a, 1))[:3]
lb = (inv @ np.append(b, 1))[:3]
want_min = np.clip(np.minimum(la, lb), lo, hi)
want_max = np.clip(np.maximum(la, lb), lo, hi)
assert np.abs(want_min - got_min).max() < 1e-3, (want_min, got_min)
assert np.abs(want_max - got_max).max() < 1e-3, (want_max, got_max)
assert want_max[2] == hi[2]
print("ok", end="")
)",
      {Numbers(Placement().GetCorrectedTransform()), Numbers(a), Numbers(b), Numbers(box.min),
       Numbers(box.max), Numbers(Roi().GetMin()), Numbers(Roi().GetMax())});
  EXPECT_ORACLE_OK(result);
  EXPECT_EQ(result.output, "ok");

  // With a box drawn and nothing highlighted a press changes nothing.
  const glm::vec3 min = Roi().GetMin(), max = Roi().GetMax();
  TipAt(true, glm::vec3(1.0f, 1.0f, 1.0f));
  Step();
  Press(true);
  Step();
  Release(true);
  Step();
  EXPECT_EQ(Roi().GetMin(), min);
  EXPECT_EQ(Roi().GetMax(), max);
  EXPECT_FALSE(Logic(true).IsDrawingBox());
}

// A corner grabbed and the trigger's release lost: the first box-editing
// frame with the trigger up ends the drag.
TEST_F(RoiToolTest, LostReleaseEndsTheDragInTheNextFrame) {
  DrawMiddleBox();
  const std::vector<glm::vec3> corners = Roi().GetRoiCorners();
  TipAt(true, ToWorld(corners[7]) + glm::vec3(0.005f, 0.0f, 0.0f));
  Step();
  ASSERT_EQ(Roi().GetHighlightedCornerIndex(), 7);
  Press(true);
  ASSERT_TRUE(Logic(true).IsDraggingCorner());
  EXPECT_FALSE(Hand(true)->GetHaptics().empty());
  TipAt(true, ToWorld(glm::vec3(20.0f, 20.0f, 20.0f)));
  Step();
  EXPECT_NEAR(Roi().GetMax().x, 20.0f, 0.5f);
  Hand(true)->SetButton(Button::Trigger, 0);  // no release event
  Step();
  EXPECT_FALSE(Logic(true).IsDraggingCorner());
  EXPECT_FALSE(Logic(true).IsTriggerHeld());
  const glm::vec3 max = Roi().GetMax();
  TipAt(true, ToWorld(glm::vec3(25.0f)));
  Step();
  EXPECT_EQ(Roi().GetMax(), max);
}

// Asked for, the data size of the box is a billboard beside the hand.
TEST_F(RoiToolTest, DataSizeLabelBesideTheHand) {
  // The system's DejaVu fonts under the shipped styles.
  TextEngine::GetInstance().SetShader(
      QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  fs::create_directory_symlink("/usr/share/fonts/truetype/dejavu", Home() + "/fonts");
  QX::FileSystem::AddResourcesSearchPath(QX::FileSystem::Path(Home()));
  m_core->LoadFontStyles();
  DrawMiddleBox();
  const glm::vec3 hand(0.2f, 0.1f, -0.1f);
  Hand(true)->SetPose(hand, glm::mat4(1.0f));
  GeometryRenderer& geometry = *m_core->GetGeometryRenderer();
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    Roi().SetShowDataSize(shown);
    geometry.Clear(false);
    Logic(true).Update(1.0f / 60.0f);
    ASSERT_EQ(geometry.GetBillboards().size(), shown ? 1u : 0u);
    if (!shown) continue;
    const GeometryRenderer::Vertex& v = geometry.GetVertices()[geometry.GetBillboards()[0].vertexIndex];
    EXPECT_NEAR(glm::distance(v.position, hand + glm::vec3(0.09f, 0.0f, -0.07f)), 0.0f, 1e-6f);
    EXPECT_EQ(v.size, 0.0008f);
  }
}

// Distances from a corner, outwards along its diagonal (so no edge midpoint
// is nearer): colour and grab index.
TEST_F(RoiToolTest, HighlightFollowsTheDistanceTable) {
  DrawMiddleBox();
  const std::vector<glm::vec3> corners = Roi().GetRoiCorners();
  const glm::vec3 corner = ToWorld(corners[7]);
  const glm::vec3 outward = glm::normalize(corner - ToWorld(glm::vec3(0.0f)));
  struct Case {
    float distance;
    bool highlighting;
    int index;
    glm::ivec4 colour;
  };
  const Case cases[] = {
      {0.0299f, true, 7, {25, 235, 15, 255}},
      {0.03f, true, -1, {255, 15, 15, 235}},
      {0.1f, true, -1, {156, 15, 113, 235}},
      {0.1999f, true, -1, {15, 15, 254, 235}},
      {0.2f, false, -1, {}},
  };
  GeometryRenderer& geometry = *m_core->GetGeometryRenderer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    const glm::vec3 tip = corner + outward * c.distance;
    TipAt(true, tip);
    TipAt(false, glm::vec3(-3.0f));
    geometry.Clear(false);
    Step();
    EXPECT_EQ(Logic(true).IsHighlighting(), c.highlighting);
    EXPECT_EQ(Roi().GetHighlightedCornerIndex(), c.index);
    EXPECT_EQ(Roi().GetHighlightedEdgeIndex(), -1);
    // The highlight sphere on the corner and the tip marker, as drawn.
    int spheres = 0, markers = 0;
    for (const GeometryRenderer::Vertex& v : geometry.GetVertices()) {
      const glm::ivec4 colour(v.color[0], v.color[1], v.color[2], v.color[3]);
      if (v.size == RoiToolLogic::kHighlightSize && glm::distance(v.position, corner) < 1e-5f) {
        ++spheres;
        EXPECT_EQ(colour, c.colour);
      }
      if (v.size == RoiToolLogic::kTipMarkerSize && glm::distance(v.position, tip) < 1e-5f) {
        ++markers;
        EXPECT_EQ(colour, glm::ivec4(255, 0, 0, 127));
      }
    }
    EXPECT_EQ(spheres, c.highlighting ? 1 : 0);
    EXPECT_EQ(markers, 1);
  }
  // A corner exactly as far as an edge midpoint wins. Placed at 1/512 (exact
  // in binary) and unturned; the hand points along x so the tip's y and z
  // are the pose's own: the tip (18, 18, 8) is as far from the corner
  // (16, 16, 16) as from the edge midpoint (16, 16, 0).
  Placement().SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(1.0f / 512.0f)));
  Step();
  glm::mat4 alongX(0.0f);
  alongX[0] = glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
  alongX[1] = glm::vec4(0.0f, 1.0f, 0.0f, 0.0f);
  alongX[2] = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
  alongX[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  Hand(true)->SetPose(glm::vec3(18.0f / 512.0f + 0.07f, 18.0f / 512.0f, 8.0f / 512.0f), alongX);
  Step();
  EXPECT_EQ(Roi().GetHighlightedCornerIndex(), 7);
  EXPECT_EQ(Roi().GetHighlightedEdgeIndex(), -1);

  // Nearest points: the first one wins a tie; none for an empty list.
  EXPECT_EQ(RoiToolLogic::FindNearestPoint(glm::vec3(0.0f), {glm::vec3(1, 0, 0), glm::vec3(-1, 0, 0)}), 0);
  EXPECT_EQ(RoiToolLogic::FindNearestPoint(glm::vec3(0.0f), {}), -1);
}

// While one hand drags a corner the other neither highlights nor grabs,
// and its press is consumed.
TEST_F(RoiToolTest, OneHandDraggingLocksTheOtherOut) {
  DrawMiddleBox();
  const std::vector<glm::vec3> corners = Roi().GetRoiCorners();
  TipAt(false, ToWorld(corners[0]));
  TipAt(true, glm::vec3(3.0f));
  Step();
  Press(false);
  ASSERT_TRUE(Logic(false).IsDraggingCorner());
  TipAt(true, ToWorld(corners[7]));
  Step();
  EXPECT_FALSE(Logic(true).IsHighlighting());
  EXPECT_FALSE(Logic(true).IsEditingBox());
  const glm::vec3 max = Roi().GetMax();
  Press(true);
  Step();
  EXPECT_FALSE(Logic(true).IsDraggingCorner());
  EXPECT_FALSE(Logic(true).IsDrawingBox());
  EXPECT_EQ(Roi().GetMax(), max);
  Release(true);
  Release(false);
  TipAt(false, glm::vec3(-3.0f));
  Step();
  Step();
  // Free again: the right hand now highlights its corner.
  EXPECT_TRUE(Logic(true).IsHighlighting());
}

// The four radial buttons for each state of the region.
TEST_F(RoiToolTest, RadialLayoutsFollowTheRegionState) {
  const std::vector<std::string> choices = {"Force Rendering at Maximum Depth",
                                            "Force Rendering and Masking at Highest Resolution",
                                            "2D Segmentation", "Mask Block Rendering Only Mode"};
  const std::vector<std::string> none = {"", "", "", ""};
  struct Case {
    const char* name;
    bool drawn, locked, block, twoD, session;
    int mode, visibility;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"no box", false, false, false, false, false, 0, 1, choices},
      {"no box in a session", false, false, false, false, true, 0, 1, none},
      {"box",
       true,
       false,
       false,
       false,
       false,
       0,
       1,
       {"", "Save ROI for Overlapping Masks", "Discard ROI", "Save ROI"}},
      {"box, block mode", true, false, true, false, false, 0, 1, {"", "", "Discard ROI", "Save ROI"}},
      {"paint", true, true, false, false, false, 0, 1, {"Hide Unmasked", "", "Previous Mask", "Next Mask"}},
      {"paint, block",
       true,
       true,
       true,
       false,
       false,
       0,
       0,
       {"Show Masks", "", "Previous Mask", "Next Mask"}},
      {"select", true, true, false, false, false, 1, 2, {"Hide Masks", "", "Previous Mask", "Next Mask"}},
      {"select, block",
       true,
       true,
       true,
       false,
       false,
       1,
       1,
       {"Hide Unmasked", "", "Previous Mask", "Next Mask"}},
      {"merge", true, true, false, false, false, 2, 1, {"Hide Unmasked", "", "Reset Mask ID", "Undo"}},
      {"merge, block", true, true, true, false, false, 2, 1, {"Hide Unmasked", "", "Reset Mask ID", ""}},
      {"delete", true, true, false, false, false, 3, 1, {"Hide Unmasked", "", "", "Undo"}},
      {"delete, block", true, true, true, false, false, 3, 1, {"Hide Unmasked", "", "", ""}},
      {"dilate",
       true,
       true,
       false,
       false,
       false,
       4,
       1,
       {"Hide Unmasked", "", "Limit to Current Volume Size", "Reset Limit"}},
      {"dilate, block",
       true,
       true,
       true,
       false,
       false,
       4,
       1,
       {"Hide Unmasked", "", "Limit to Current Volume Size", "Reset Limit"}},
      {"2-D segmentation",
       true,
       true,
       true,
       true,
       false,
       0,
       1,
       {"Next Slice", "Previous Slice", "Previous Mask", "Next Mask"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roi().SetIsRoiDrawn(c.drawn);
    Roi().SetIs2DSegmentationMode(c.twoD);
    Roi().SetLocked(c.locked);
    Roi().SetMaskEditMode(c.mode);
    Renderer()->SetMaskType(c.block);
    Renderer()->SetFillCarved(c.visibility);
    m_core->GetMultiplayerClient()->SetState(c.session ? MultiplayerClient::Connected
                                                       : MultiplayerClient::Disconnected);
    Logic(true).RefreshRadialMenu();
    EXPECT_EQ(Labels(), c.labels);
  }
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);

  // With an attached project the rendering choices stay empty too.
  Roi().SetIsRoiDrawn(false);
  Roi().SetLocked(false);
  Open(MakeProject("Attached"), true);
  m_core->ResetProjectSelection();
  Logic(true).RefreshRadialMenu();
  EXPECT_EQ(Labels(), none);
}

// Mask ids wrap in their cycle; 0 steps back like 1.
TEST_F(RoiToolTest, NextAndPreviousMaskWrap) {
  struct Case {
    int id;
    bool overlap, forward;
    int want;
  };
  const Case cases[] = {{255, false, true, 1}, {16, true, true, 1},    {1, false, false, 255},
                        {1, true, false, 16},  {0, false, false, 255}, {0, true, false, 16},
                        {7, false, true, 8},   {7, true, false, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + (c.overlap ? " overlap" : "") + (c.forward ? " next" : " previous"));
    Roi().SetMaskID(static_cast<uint16_t>(c.id));
    Roi().SetAreMenusDirty({false, false});
    if (c.forward) {
      Logic(true).NextMask(c.overlap);
    } else {
      Logic(true).PreviousMask(c.overlap);
    }
    EXPECT_EQ(Roi().GetMaskID(), c.want);
    EXPECT_EQ(Roi().GetAreMenusDirty(), ROIManager::BoolPair(true, true));
  }
}

// Visibility 2 wraps to 0 with the "Show Masks" label, and the session hears it
// (record 259).
TEST_F(RoiToolTest, VisibilityCycleWrapsAndIsShared) {
  Roi().SetIsRoiDrawn(true);
  Roi().SetLocked(true);
  Renderer()->SetFillCarved(2);
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  Logic(true).CycleMaskVisibility();
  EXPECT_EQ(Renderer()->GetFillCarved(), 0);
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Show Masks");
  const std::vector<std::string> records = Records(client, 259);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].size(), 8u);
  int32_t value = -1;
  std::memcpy(&value, records[0].data() + 4, 4);
  EXPECT_EQ(value, 0);
}

// The rendering choices, saving and discarding, on the main project and a
// bound attached one.
TEST_F(RoiToolTest, RadialActionsSaveDiscardAndChooseTheBox) {
  // A store of three levels over 8^3 blocks: 64^3 voxels, one block written.
  const fs::path root = fs::path(Home()) / "projects";
  {
    ProjectIO::Project p = ProjectIO::CreateProject(root, "Pyramid");
    p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 3);
    EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }
  m_core->SetProject(nullptr);
  main = Open((root / "Pyramid").string(), false);
  const ITransformation::Box bounds = Placement().GetBoundingBox();
  const int height = main->GetProject().GetPyramidHeight();
  ASSERT_EQ(height, 3);
  Logic(true).ForceHighestResolutionMasking(main->GetSerial());
  EXPECT_TRUE(Roi().GetIsRoiDrawn());
  EXPECT_TRUE(Renderer()->GetMaskType());
  EXPECT_TRUE(main->GetOctree()->GetIsLevelFixed());
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(Roi().GetMin()[axis], bounds.min[axis], 1e-4f);
    EXPECT_NEAR(Roi().GetMax()[axis] - Roi().GetMin()[axis], (bounds.max[axis] - bounds.min[axis]) / 8.0f,
                1e-3f);
  }
  Renderer()->SetMaskType(false);

  VoxelProject* attached = Open(MakeProject("Attached"), true);
  m_core->ResetProjectSelection();
  ASSERT_TRUE(m_core->HasBoundProject());
  ASSERT_EQ(m_core->GetCurrentProject(), main);
  attached->GetROIManager()->SetIsRoiDrawn(true);

  // Discard clears the unlocked box here and there.
  Logic(true).DiscardRoi();
  EXPECT_FALSE(Roi().GetIsRoiDrawn());
  EXPECT_FALSE(attached->GetROIManager()->GetIsRoiDrawn());
  EXPECT_EQ(Roi().GetMax(), glm::vec3(0.0f));

  // Save locks both.
  Roi().SetRoiBB(glm::vec3(-8.0f), glm::vec3(8.0f), true);
  Roi().SetIsRoiDrawn(true);
  Logic(true).SaveRoi(main->GetSerial());
  EXPECT_TRUE(Roi().GetLocked());
  EXPECT_TRUE(attached->GetROIManager()->GetLocked());
  EXPECT_FALSE(Renderer()->GetOverlapMasks());

  // A locked box is not discarded.
  Logic(true).DiscardRoi();
  EXPECT_TRUE(Roi().GetIsRoiDrawn());
  EXPECT_EQ(Roi().GetMax(), glm::vec3(8.0f));
}

// The Save ROI button of a menu built for a project closed since: nothing
// happens to the project open now.
TEST_F(RoiToolTest, ActionOfAClosedProjectTouchesNothing) {
  Roi().SetRoiBB(glm::vec3(-8.0f), glm::vec3(8.0f), true);
  Roi().SetIsRoiDrawn(true);
  const uint64_t closed = main->GetSerial();
  m_core->SetProject(nullptr);
  main = Open(MakeProject("Second"), false);
  Roi().SetRoiBB(glm::vec3(-4.0f), glm::vec3(4.0f), true);
  Roi().SetIsRoiDrawn(true);
  Logic(true).SaveRoi(closed);
  Logic(true).ForceMaximumDepth(closed);
  EXPECT_FALSE(Roi().GetLocked());
  EXPECT_EQ(Roi().GetMax(), glm::vec3(4.0f));
  Logic(true).SaveRoi(main->GetSerial());
  EXPECT_TRUE(Roi().GetLocked());
}

// A sphere painted in one frame is numpy's ball of radius 0.02 / scale at the
// local tip; the grip erases it again; the release stores the mask.
TEST_F(RoiToolTest, PaintedSphereMatchesNumpyAndGripErases) {
  LockWholeVolume();
  ConfigManager::SetVariable("ROIBrushType", 0);
  const glm::vec3 tip = ToWorld(glm::vec3(3.0f, -5.0f, 7.0f));
  TipAt(true, tip);
  Press(true);
  Step();
  Renderer()->UpdateMask(false);
  const std::vector<uint16_t> painted = ReadMask();

  // The numpy ball at the tip that numpy maps into the volume.
  const ITransformation::Box box = Placement().GetBoundingBox();
  const auto local = vxtest::RunPython(R"(
import sys, numpy as np
m = np.array(sys.argv[1].split(), dtype=np.float64).reshape(4, 4).T
t = np.array(sys.argv[2].split(), dtype=np.float64)
print(*(np.linalg.inv(m) @ np.append(t, 1))[:3], end="")
)",
                                       {Numbers(Placement().GetCorrectedTransform()), Numbers(tip)});
  ASSERT_ORACLE_OK(local);
  std::istringstream in(local.output);
  glm::vec3 at;
  in >> at.x >> at.y >> at.z;
  const glm::vec3 extent = box.max - box.min;
  const auto ops = [&](bool erased) {
    std::ostringstream json;
    json.precision(9);
    json << "{\"name\": \"" << (erased ? "erased" : "ball") << "\", \"dims\": [64, 64, 64], \"extent\": ["
         << extent.x << ", " << extent.y << ", " << extent.z
         << "], \"ops\": [{\"op\": \"paint\", \"position\": [" << at.x << ", " << at.y << ", " << at.z
         << "], \"radius\": " << 0.02 / kScale << ", \"shape\": 0, \"id\": " << Roi().GetMaskID() << "}";
    if (erased)
      json << ", {\"op\": \"paint\", \"position\": [" << at.x << ", " << at.y << ", " << at.z
           << "], \"radius\": " << 0.02 / kScale << ", \"shape\": 0, \"id\": " << Roi().GetMaskID()
           << ", \"erase\": true}";
    json << "]}";
    return json.str();
  };

  // The grip, with the trigger still held, erases. It is held for a second:
  // a quick grip press switches tools instead.
  PressButton(true, Button::Grip);
  EXPECT_TRUE(Logic(true).IsErasing());
  Step(1.0f);
  Renderer()->UpdateMask(false);
  const std::vector<uint16_t> erased = ReadMask();
  const auto result = vxtest::RunOracle(
      "maskpaint.py", {"strokes", WriteFile("ball.json", ops(false)), WriteMask("ball.raw", painted),
                       WriteFile("erased.json", ops(true)), WriteMask("erased.raw", erased)});
  EXPECT_ORACLE_OK(result);

  // Letting go of the grip ends the stroke and stores the mask.
  ReleaseButton(true, Button::Grip);
  EXPECT_FALSE(Logic(true).IsErasing());
  EXPECT_FALSE(Logic(true).IsTriggerHeld());
}

// The cube brush turns with the controller, but a flat stroke gets the
// identity whatever the pose.
TEST_F(RoiToolTest, CubeBrushRotationFollowsTheHandUnlessFlat) {
  LockWholeVolume();
  ConfigManager::SetVariable("ROIBrushType", 1);
  const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  Hand(true)->SetPose(ToWorld(glm::vec3(0.0f)), turned);
  Press(true);
  Step();
  const glm::mat4 expected = glm::inverse(turned) * Placement().GetPlacementTransform();
  glm::mat4 rotation = Renderer()->GetBrushRotation();
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(rotation[c][r], expected[c][r], 1e-5f);
  EXPECT_EQ(rotation[3][3], 1.0f);  // the brush kind

  Renderer()->SetFlatStroke(true);
  Step();
  rotation = Renderer()->GetBrushRotation();
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_EQ(rotation[c][r], c == r ? 1.0f : 0.0f);
  Release(true);
}

// In a session each painting frame queues one 84-byte record; applied by a
// peer's ROI manager to a fresh mask, it paints the same voxels.
TEST_F(RoiToolTest, SharedStrokeRecordPaintsTheSameVoxels) {
  LockWholeVolume();
  ConfigManager::SetVariable("ROIBrushType", 0);
  ConfigManager::SetVariable("maskBlank", true);
  Roi().SetMaskID(300);  // only its low eight bits travel
  Renderer()->SetMaskID(300);
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  TipAt(true, ToWorld(glm::vec3(-6.0f, 2.0f, 1.0f)));
  Press(true);
  Step();
  Renderer()->UpdateMask(false);
  const std::vector<uint16_t> painted = ReadMask();
  Release(true);
  ConfigManager::SetVariable("maskBlank", false);

  const std::vector<std::string> strokes = Records(client, 516);
  ASSERT_EQ(strokes.size(), 1u);
  ASSERT_EQ(strokes[0].size(), 88u);
  const std::string bytes = strokes[0].substr(strokes[0].size() - 84);
  const auto layout = vxtest::RunPython(R"(
import sys, struct
b = bytes.fromhex(sys.argv[1])
assert len(b) == 84
f = struct.unpack('<3ffi15ff', b)
flags, kind = f[4], f[20]
assert flags == 4096 + (300 & 255), flags
assert kind == 0.0, kind
assert abs(f[3] - 0.02 / 0.002) < 1e-4, f[3]
print("ok", end="")
)",
                                        {vxtest::Hex(bytes)});
  EXPECT_ORACLE_OK(layout);

  // Erasing with "eraseCurrentMask" on and the cube brush: flags 512 + 256
  // plus the id, kind 1 in the last four bytes.
  ConfigManager::SetVariable("eraseCurrentMask", true);
  ConfigManager::SetVariable("ROIBrushType", 1);
  Roi().SetMaskID(7);
  EXPECT_TRUE(Logic(true).OnPress(Hand(true), Hand(false), Button::Grip));
  Press(true);
  Step();
  Release(true);
  EXPECT_TRUE(Logic(true).OnRelease(Hand(true), Hand(false), Button::Grip));
  ConfigManager::SetVariable("eraseCurrentMask", false);
  ConfigManager::SetVariable("ROIBrushType", 0);
  const std::vector<std::string> second = Records(client, 516);
  ASSERT_EQ(second.size(), 2u);
  const auto erasing = vxtest::RunPython(R"(
import sys, struct
f = struct.unpack('<3ffi15ff', bytes.fromhex(sys.argv[1]))
assert f[4] == 512 + 256 + 7, f[4]
assert f[20] == 1.0, f[20]
print("ok", end="")
)",
                                         {vxtest::Hex(second[1].substr(4))});
  EXPECT_ORACLE_OK(erasing);

  // The peer's side: the first record through the session's processor of
  // type 516 into the world state, which the ROI manager follows (the same
  // box, locked) and hands to the renderer's queue.
  Roi().SetMaskID(300);
  Renderer()->RefreshMaskTexture(false);
  Renderer()->ClearStrokeQueue();
  StateSync::WorldState& world = *m_core->GetWorldState();
  for (int i = 0; i < 3; ++i) {
    world.Write<float>(StateSync::WorldState::ROI + 4 * size_t(i), Roi().GetMin()[i]);
    world.Write<float>(StateSync::WorldState::ROI + 12 + 4 * size_t(i), Roi().GetMax()[i]);
  }
  world.Write<uint8_t>(StateSync::WorldState::ROI_LOCKED, 1);
  world.Write<int32_t>(StateSync::WorldState::IS_SHOWING_MASKS, Renderer()->GetFillCarved());
  {
    auto* memory = new MemoryFileAppenable();
    QX::FileHandle payload(memory, std::string());
    payload.Write(bytes.data(), bytes.size());
    payload.Seek(0);
    IStateProcessor* processor = StateProcessorRegister::GetProcessor(516);
    ASSERT_NE(processor, nullptr);
    processor->UpdateState(&world, payload);
  }
  world.SetDirty(true);
  Roi().Update(m_core->GetGeometryRenderer(), main);
  ASSERT_TRUE(Renderer()->HasQueuedStrokes());
  Renderer()->ProcessQueuedStrokes();
  const std::vector<uint16_t> replayed = ReadMask();
  // The same voxels, painted with the id's low eight bits.
  size_t set = 0, differ = 0;
  for (size_t i = 0; i < painted.size(); ++i) {
    set += painted[i] != 0;
    differ += (painted[i] != 0) != (replayed[i] != 0) || (replayed[i] != 0 && replayed[i] != (300 & 255));
  }
  EXPECT_GT(set, 1000u);
  EXPECT_EQ(differ, 0u);
}

// Merge held for ten frames pushes one undo pair; Undo applies it. Select
// switches to the probed id on release and does not save.
TEST_F(RoiToolTest, MergeHeldRecordsOneUndoPairAndSelectSwitches) {
  LockWholeVolume();
  // Two masks side by side: id 1 around local -8, id 2 around +8.
  ConfigManager::SetVariable("ROIBrushType", 0);
  for (int id : {1, 2}) {
    Roi().SetMaskID(static_cast<uint16_t>(id));
    Renderer()->SetMaskID(static_cast<uint32_t>(id));
    TipAt(true, ToWorld(glm::vec3(id == 1 ? -8.0f : 8.0f, 0.0f, 0.0f)));
    Press(true);
    Step();
    Renderer()->UpdateMask(false);
    Release(true);
  }
  TaskManager::GetInstance()->WaitUntilIdle();

  Roi().SetMaskEditMode(2);
  Roi().SetMaskID(1);
  TipAt(true, ToWorld(glm::vec3(-8.0f, 0.0f, 0.0f)));
  Press(true);  // probes the source
  Renderer()->UpdateMask(false);
  EXPECT_EQ(Renderer()->GetProbedMaskID(), 1);
  Release(true);
  TipAt(true, ToWorld(glm::vec3(8.0f, 0.0f, 0.0f)));
  Press(true);
  for (int i = 0; i < 10; ++i) {
    Step();
    Renderer()->UpdateMask(false);
  }
  Release(true);
  Renderer()->UpdateMask(false);  // the pass that joins the pair
  const auto count = [this](uint16_t value) {
    size_t n = 0;
    for (uint16_t v : ReadMask()) n += v == value;
    return n;
  };
  const size_t ones = count(1);
  EXPECT_EQ(count(2), 0u);
  EXPECT_GT(ones, 4000u);
  // One pair (second probed id 2, first 1) recorded over the ten frames;
  // Undo hands it to the renderer: the voxels of 1 take the id 2.
  Logic(true).UndoIdPair();
  Renderer()->UpdateMask(false);
  EXPECT_EQ(count(1), 0u);
  EXPECT_EQ(count(2), ones);
  EXPECT_EQ(Roi().PopUndoIdPair(), ROIManager::IdPair(0, 0));

  // Select: the probed non-zero id (2 since the undo) becomes current on
  // release; a zero one leaves the current id.
  Roi().SetMaskEditMode(1);
  Roi().SetMaskID(5);
  TipAt(true, ToWorld(glm::vec3(-8.0f, 0.0f, 0.0f)));
  Press(true);
  EXPECT_FALSE(Logic(true).IsTriggerHeld());
  Renderer()->UpdateMask(false);
  Release(true);
  EXPECT_EQ(Roi().GetMaskID(), 2);
  Renderer()->ClearProbedMaskID();
  TipAt(true, ToWorld(glm::vec3(0.0f, 25.0f, 0.0f)));
  Press(true);
  Renderer()->UpdateMask(false);
  Release(true);
  EXPECT_EQ(Roi().GetMaskID(), 2);
}

// A stored region: the paint release stores its mask ("roiMask::<id>", as
// plyvel reads the closed project); a select release stores nothing.
TEST_F(RoiToolTest, PaintReleaseStoresTheMaskSelectDoesNot) {
  const ITransformation::Box box = Placement().GetBoundingBox();
  Roi().SetRoiBB(box.min, box.max, true);
  Roi().SetIsRoiDrawn(true);
  Logic(true).SaveRoi(main->GetSerial());
  ASSERT_TRUE(Roi().GetLocked());
  const int id = Roi().GetSelectedRoiID();
  ASSERT_GT(id, 0);
  LockWholeVolume();
  ConfigManager::SetVariable("ROIBrushType", 0);

  Roi().SetMaskEditMode(1);
  TipAt(true, ToWorld(glm::vec3(0.0f)));
  Press(true);
  Renderer()->UpdateMask(false);  // the probe's pass
  Release(true);
  EXPECT_FALSE(Roi().GetHasRunningTasks());

  Roi().SetMaskEditMode(0);
  Press(true);
  Step();
  Renderer()->UpdateMask(false);
  size_t painted = 0;
  for (uint16_t v : ReadMask()) painted += v != 0;
  ASSERT_GT(painted, 1000u);
  Release(true);
  Roi().GetTaskPool().WaitUntilIdle();
  Step();
  m_core->SetProject(nullptr);
  main = nullptr;

  std::string archive;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(Home()) / "projects"))
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  ASSERT_FALSE(archive.empty());
  const std::string unpacked = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n", {archive, unpacked}));
  const std::string suffix = vxtest::Hex("::roiMask::" + std::to_string(id));
  std::string record;
  for (const auto& [key, value] : vxtest::DumpLevelDBWithPlyvel(unpacked))
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
      record = value;
  ASSERT_EQ(record.size(), 2u * (16u + 2u * 64u * 64u * 64u));
  size_t stored = 0;
  for (size_t i = 32; i < record.size(); i += 4) stored += record.compare(i, 4, "0000") != 0;
  EXPECT_EQ(stored, painted);
}

// Painting frames (the tool's step and the renderer's pass) read nothing
// back from the GPU; a probe does, which shows the count works.
TEST_F(RoiToolTest, PaintingFramesReadNothingBack) {
  LockWholeVolume();
  ConfigManager::SetVariable("ROIBrushType", 0);
  TipAt(true, ToWorld(glm::vec3(0.0f)));
  {
    ReadBackCounter counter;
    Press(true);
    for (int i = 0; i < 5; ++i) {
      TipAt(true, ToWorld(glm::vec3(2.0f * float(i), 0.0f, 0.0f)));
      Step();
      Renderer()->UpdateMask(false);
    }
    EXPECT_EQ(counter.Count(), 0);
    Hand(true)->SetButton(Button::Trigger, 0);  // no release: that one stores the mask
  }
  Frame();
  Roi().SetMaskEditMode(1);
  ReadBackCounter counter;
  Press(true);
  Renderer()->UpdateMask(false);
  EXPECT_GT(counter.Count(), 0);
  Release(true);
}

// With the region locked the tip shows the mode's marker, or in paint mode
// the brush: a sphere, a thin disc (flat), a turned cube, or a flat
// triangle, in the mask's palette colour.
TEST_F(RoiToolTest, PreviewFollowsModeBrushAndFlatStroke) {
  LockWholeVolume();
  Roi().SetMaskID(17);  // the same palette colour as 1
  const glm::vec3 tip = ToWorld(glm::vec3(0.0f));
  TipAt(true, tip);
  TipAt(false, glm::vec3(-3.0f));
  const glm::ivec4 brush = RoiToolLogic::BrushColour(1);
  EXPECT_EQ(RoiToolLogic::BrushColour(17), brush);
  EXPECT_EQ(RoiToolLogic::BrushColour(0), glm::ivec4(GetPaletteColorInt(0), 255));
  struct Case {
    const char* name;
    int mode, kind;
    bool flat;
    size_t vertices, boxes;
    float size;
    glm::ivec4 colour;
  };
  const Case cases[] = {
      {"select", 1, 0, false, 1, 0, 0.004f, {200, 200, 200, 255}},
      {"merge, nothing probed", 2, 0, false, 1, 0, 0.004f, {51, 51, 0, 255}},
      {"delete", 3, 0, false, 1, 0, 0.004f, {255, 0, 0, 255}},
      {"dilate", 4, 0, false, 1, 0, 0.004f, {0, 0, 255, 255}},
      {"sphere", 0, 0, false, 1, 0, 0.02f, brush},
      {"disc", 0, 0, true, 2, 0, 0.02f, brush},
      {"cube", 0, 1, false, 0, 1, 0.0f, brush},
      {"flat cube", 0, 1, true, 3, 0, 0.02f, brush},
  };
  GeometryRenderer& geometry = *m_core->GetGeometryRenderer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roi().SetMaskEditMode(c.mode);
    ConfigManager::SetVariable("ROIBrushType", c.kind);
    Renderer()->SetFlatStroke(c.flat);
    geometry.Clear(false);
    Logic(true).Update(1.0f / 60.0f);  // this hand's step alone
    EXPECT_EQ(geometry.GetVertices().size(), c.vertices);
    EXPECT_EQ(geometry.GetBoxes().size(), c.boxes);
    for (const GeometryRenderer::Vertex& v : geometry.GetVertices()) {
      EXPECT_EQ(glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]), c.colour);
      if (c.vertices == 1) {
        EXPECT_NEAR(glm::distance(v.position, tip), 0.0f, 1e-5f);
        EXPECT_EQ(v.size, c.size);
      }
    }
  }
  ConfigManager::SetVariable("ROIBrushType", 0);
  Renderer()->SetFlatStroke(false);
}

// Bad input: an unknown brush kind paints nothing; no project: every handler
// declines and the frame only resets.
TEST_F(RoiToolTest, BadBrushKindAndNoProjectDoNothing) {
  LockWholeVolume();
  for (int kind : {7, -1}) {
    SCOPED_TRACE(kind);
    ConfigManager::SetVariable("ROIBrushType", kind);
    TipAt(true, ToWorld(glm::vec3(0.0f)));
    Press(true);
    Step();
    Renderer()->UpdateMask(false);
    Release(true);
    size_t set = 0;
    for (uint16_t v : ReadMask()) set += v != 0;
    EXPECT_EQ(set, 0u);
  }
  ConfigManager::SetVariable("ROIBrushType", 0);
  m_core->SetProject(nullptr);
  main = nullptr;
  Hand(true)->SetButton(Button::Trigger, kPressed);
  EXPECT_FALSE(Logic(true).OnPress(Hand(true), Hand(false), Button::Trigger));
  EXPECT_FALSE(Logic(true).OnRelease(Hand(true), Hand(false), Button::Trigger));
  Frame();
  EXPECT_FALSE(Logic(true).IsTriggerHeld());
  Logic(true).RefreshRadialMenu();
  Logic(true).DiscardRoi();
  Logic(true).UndoIdPair();
}

// A project with neither renderer nor placement (never initialised): every
// event, frame and action of the tool passes over the missing parts.
TEST_F(RoiToolTest, ProjectWithoutRendererIsLeftAlone) {
  m_core->SetProject(nullptr);
  main = new VoxelProject(m_core.get());
  m_core->SetProject(main);
  ASSERT_EQ(Renderer(), nullptr);
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    Roi().SetLocked(locked);
    for (int mode = 0; mode <= 4; ++mode) {
      Roi().SetMaskEditMode(mode);
      for (int button : {Button::Touchpad, Button::Grip, Button::Trigger}) {
        Hand(true)->SetButton(button, kPressed);
        Logic(true).OnPress(Hand(true), Hand(false), button);
        Logic(true).Update(1.0f / 60.0f);
        Hand(true)->SetButton(button, 0);
        Logic(true).OnRelease(Hand(true), Hand(false), button);
      }
      Logic(true).RefreshRadialMenu();
    }
    RoiToolLogic& logic = Logic(true);
    const uint64_t serial = main->GetSerial();
    logic.NextMask(false);
    logic.PreviousMask(true);
    logic.CycleMaskVisibility();
    logic.LimitToCurrentVolumeSize();
    logic.ResetLimit();
    logic.ProbeMaskUnderTip();
    logic.MergePickTarget();
    logic.DeleteMaskUnderTip();
    logic.ResetProbedMaskId();
    logic.UndoIdPair();
    logic.ForceMaximumDepth(serial);
    logic.StartMaskBlockRenderingOnly(serial);
    logic.SaveRoi(serial);
    logic.DiscardRoi();
    logic.ResetState();
  }
  EXPECT_TRUE(Roi().GetLocked());  // saved without a renderer
}

// The surfaces prompt waits for the mesh tasks; the prompt's buttons keep
// or drop the meshes and end the pending state.
TEST_F(RoiToolTest, SurfacesPromptWaitsForMeshTasks) {
  Roi().SetIsRoiDrawn(true);
  Roi().SetLocked(true);
  MeshManager& meshes = *main->GetMeshManager();
  RoiToolLogic::BeginSurfaceCreation();
  meshes.AddPendingTasks(1);
  Step();
  EXPECT_FALSE(Logic(true).IsSurfacePromptShown());
  EXPECT_TRUE(ToolOf(true)->GetScene()->IsBusy());
  meshes.AddPendingTasks(-1);
  Step();
  EXPECT_TRUE(Logic(true).IsSurfacePromptShown());
  EXPECT_FALSE(ToolOf(true)->GetScene()->IsBusy());
  EXPECT_TRUE(m_core->GetConfirmationPrompt()->IsActive());
  // While pending, Save ROI does nothing.
  Roi().SetLocked(false);
  Logic(true).SaveRoi(main->GetSerial());
  EXPECT_FALSE(Roi().GetLocked());
  // Discard drops the new (temporary) meshes.
  const std::shared_ptr<MeshSet> set = main->GetMeshSetPtr();
  auto dropped = vxtest::Cube("dropped.obj", glm::vec3(0.0f), 4.0f);
  dropped->SetTemporary(true);
  set->AddMesh(dropped);
  set->OnMeshLoaded("dropped.obj", true);
  Logic(true).DiscardSurfaces();
  EXPECT_FALSE(RoiToolLogic::GetSurfacesPending());
  EXPECT_FALSE(Logic(true).IsSurfacePromptShown());
  EXPECT_EQ(set->GetMesh("dropped.obj"), nullptr);

  // Save keeps and stores them.
  RoiToolLogic::BeginSurfaceCreation();
  Step();
  ASSERT_TRUE(Logic(true).IsSurfacePromptShown());
  auto kept = vxtest::Cube("kept.obj", glm::vec3(0.0f), 4.0f);
  kept->SetTemporary(true);
  set->AddMesh(kept);
  set->OnMeshLoaded("kept.obj", true);
  Logic(true).SaveSurfaces();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (meshes.HasPendingTasks() && std::chrono::steady_clock::now() < end) {
    main->Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(RoiToolLogic::GetSurfacesPending());
  ASSERT_NE(set->GetMesh("kept.obj"), nullptr);
  EXPECT_FALSE(set->GetMesh("kept.obj")->IsTemporary());
  EXPECT_TRUE(meshes.HasMeshRecord("kept.obj"));
}

}  // namespace
