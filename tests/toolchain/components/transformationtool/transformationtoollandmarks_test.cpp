// Landmark alignment with the transformation tool, its panel and its radial
// buttons: the similarity fit against numpy (Umeyama), the sets it refuses,
// pairs placed with scripted hands on a main and an attached project and
// confirmed from the panel, the panel's requests between the two hands, and
// the radial actions (spin, laser, surfaces only).
#include "toolchain/components/transformationtool/transformationtool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "geometryrenderer/geometryrenderer.h"
#include "molecules/moleculerecord.h"
#include "molecules/pdbmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/transformationtool/transformationtoolmenuhandler.h"
#include "toolchain/components/transformationtool/transformationsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolscene.h"
#include "vrscene/hud.h"

namespace {

using Fit = TransformationTool::FitResult;

constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='TransformationToolScene' inputmode='always'/>
    <component class='LinePointerComponent' inputmode='always'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
    <component class='TransformationTool' inputmode='queue' priority='5'/>
    <component class='TransformationToolMenuHandler' inputmode='always'/>
  </tool>
</tools>
)";

std::string Numbers(const std::vector<glm::vec3>& points) {
  std::ostringstream out;
  out.precision(9);
  for (const glm::vec3& p : points) out << p.x << ' ' << p.y << ' ' << p.z << ' ';
  return out.str();
}

std::string Numbers(const glm::mat4& m) {
  std::ostringstream out;
  out.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << m[c][r] << ' ';
  return out.str();
}

float LargestChange(const glm::mat4& a, const glm::mat4& b) {
  float largest = 0.0f;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) largest = std::fmax(largest, std::fabs(a[c][r] - b[c][r]));
  return largest;
}

glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

// Ten points spread in a unit cube, fixed by the seed.
std::vector<glm::vec3> Cloud(unsigned seed, size_t n = 10) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<glm::vec3> points(n);
  for (glm::vec3& p : points) p = glm::vec3(u(rng), u(rng), u(rng));
  return points;
}

glm::mat4 KnownSimilarity(float scale) {
  return glm::translate(glm::mat4(1.0f), glm::vec3(0.4f, -1.2f, 2.5f)) *
         glm::rotate(glm::mat4(1.0f), 1.1f, glm::normalize(glm::vec3(0.3f, -0.8f, 0.5f))) *
         glm::scale(glm::mat4(1.0f), glm::vec3(scale));
}

// numpy's Umeyama fit (with the reflection sign fix) of the pairs; prints the
// largest difference from the given matrix (column by column), and the
// rotation difference alone.
constexpr char kUmeyama[] = R"(
import sys, numpy as np
x = np.array(sys.argv[1].split(), dtype=np.float64).reshape(-1, 3)
y = np.array(sys.argv[2].split(), dtype=np.float64).reshape(-1, 3)
ours = np.array(sys.argv[3].split(), dtype=np.float64).reshape(4, 4).T
mx, my = x.mean(0), y.mean(0)
xc, yc = x - mx, y - my
sigma = yc.T @ xc / len(x)
u, d, vt = np.linalg.svd(sigma)
s = np.eye(3)
if np.linalg.det(u) * np.linalg.det(vt) < 0: s[2, 2] = -1
r = u @ s @ vt
c = np.trace(np.diag(d) @ s) / (xc ** 2).sum(1).mean()
m = np.eye(4); m[:3, :3] = c * r; m[:3, 3] = my - c * r @ mx
ours_r = ours[:3, :3] / np.cbrt(np.linalg.det(ours[:3, :3]))
print("%.3g %.3g" % (np.abs(m - ours).max(), np.abs(r - ours_r).max()), end="")
)";

std::pair<double, double> UmeyamaDifference(const std::vector<glm::vec3>& x, const std::vector<glm::vec3>& y,
                                            const glm::mat4& ours) {
  const auto result = vxtest::RunPython(kUmeyama, {Numbers(x), Numbers(y), Numbers(ours)});
  EXPECT_ORACLE_OK(result);
  std::istringstream in(result.output);
  double whole = 1.0, rotation = 1.0;
  in >> whole >> rotation;
  return {whole, rotation};
}

TEST(TransformationToolFit, AKnownSimilarityIsFoundAsNumpysUmeyamaFindsIt) {
  const std::vector<glm::vec3> first = Cloud(7);
  const glm::mat4 known = KnownSimilarity(2.0f);
  std::vector<glm::vec3> second;
  for (const glm::vec3& p : first) second.push_back(Apply(known, p));
  const Fit fit = TransformationTool::FitSimilarity(first, second);
  ASSERT_TRUE(fit.ok) << fit.refusal;
  EXPECT_LT(LargestChange(fit.transform, known), 1e-4f);
  EXPECT_LT(UmeyamaDifference(first, second, fit.transform).first, 1e-4);

  // The second points twice as far apart: twice the scale.
  glm::vec3 centre(0.0f);
  for (const glm::vec3& p : second) centre += p / float(second.size());
  std::vector<glm::vec3> wider;
  for (const glm::vec3& p : second) wider.push_back(centre + 2.0f * (p - centre));
  const Fit doubled = TransformationTool::FitSimilarity(first, wider);
  ASSERT_TRUE(doubled.ok);
  EXPECT_NEAR(glm::length(glm::vec3(doubled.transform[0])), 4.0f, 1e-4f);
}

// A mirror image cannot be reached by turning: the fit turns it as well as a
// rotation can, never into a reflection.
TEST(TransformationToolFit, AMirroredSetGivesAProperRotation) {
  const std::vector<glm::vec3> first = Cloud(11);
  std::vector<glm::vec3> mirrored;
  for (const glm::vec3& p : first) mirrored.push_back(Apply(KnownSimilarity(1.0f), glm::vec3(-p.x, p.y, p.z)));
  const Fit fit = TransformationTool::FitSimilarity(first, mirrored);
  ASSERT_TRUE(fit.ok) << fit.refusal;
  EXPECT_GT(glm::determinant(glm::mat3(fit.transform)), 0.0f);
  EXPECT_LT(UmeyamaDifference(first, mirrored, fit.transform).second, 1e-4);
}

TEST(TransformationToolFit, DegenerateSetsAreRefused) {
  const std::vector<glm::vec3> cloud = Cloud(3, 5);
  const std::vector<glm::vec3> same(5, glm::vec3(0.2f, 0.3f, 0.4f));
  std::vector<glm::vec3> line;
  for (int i = 0; i < 5; ++i) line.push_back(glm::vec3(0.1f, 0.2f, 0.3f) + float(i) * glm::vec3(0.3f, -0.1f, 0.2f));
  std::vector<glm::vec3> withNaN = cloud;
  withNaN[2].y = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<glm::vec3> first, second;
  };
  const Case cases[] = {
      {"coincident first points", same, cloud},
      {"coincident second points", cloud, same},
      {"collinear first points", line, cloud},
      {"collinear second points", cloud, line},
      {"two pairs", {cloud[0], cloud[1]}, {cloud[2], cloud[3]}},
      {"unequal lists", cloud, {cloud[0], cloud[1], cloud[2]}},
      {"a point that is not one", withNaN, cloud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit fit = TransformationTool::FitSimilarity(c.first, c.second);
    EXPECT_FALSE(fit.ok);
    EXPECT_FALSE(fit.refusal.empty());
  }
}

// Keeps the GUI actions sent to the wrist-menu group.
struct WristReceiver : QX::EventReceiver<QX::BasicEvents::GUIAction> {
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override {
    actions.push_back(action.action + ":" + action.argument);
  }
  std::vector<std::string> actions;
};

class TransformationLandmarks : public vxtest::TransformationSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    StartSession(kToolList);
    for (bool right : {true, false}) ASSERT_NE(Menu(right).GetMenuRoot(), nullptr);
  }
  void TearDown() override {
    for (Widget* root : m_ownRoots) delete root;
    TransformationSessionTest::TearDown();
  }

  // One trigger click with the tip at a world point.
  void Mark(bool right, const glm::vec3& tip) {
    TipAt(right, tip);
    Press(right);
    Release(right);
  }
  TransformationToolMenuHandler& Menu(bool right) {
    return *ToolOf(right)->GetMenuHandler<TransformationToolMenuHandler>();
  }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  // A panel action as the hand's panel sends it (group 8 right, 16 left).
  void Action(bool right, const std::string& name, const std::string& argument = "", int value = 0) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    m_core->GetEventManager()->SendEvent(action, right ? 8 : 16);
  }
  bool Checked(bool right, const std::string& box) {
    auto* widget = dynamic_cast<CheckBox*>(Menu(right).GetMenuRoot()->GetChildByName(box));
    return widget && widget->IsChecked();
  }
  size_t Pulses(bool right, float value) {
    size_t n = 0;
    for (const auto& h : Hand(right)->GetHaptics()) n += h.value == value ? 1 : 0;
    return n;
  }
  std::vector<std::vector<glm::vec3>>& List() { return TransformationTool::Landmarks(); }
  // Places the pairs (first at a, second at b, world points) with the right hand.
  void MarkPairs(const std::vector<glm::vec3>& a, const std::vector<glm::vec3>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      Mark(true, a[i]);
      Mark(true, b[i]);
    }
  }

  VoxelProject* attached = nullptr;
  std::vector<Widget*> m_ownRoots;
};

// Points about the main volume, a few centimetres apart.
std::vector<glm::vec3> WorldPoints(size_t n) {
  std::vector<glm::vec3> points = Cloud(5, n);
  for (glm::vec3& p : points) p = glm::vec3(0.0f, 0.0f, -0.3f) + 0.04f * p;
  return points;
}

// The attached volume is carried onto the main one by the similarity of
// its pairs: the first press of a pair marks the attached project, the
// second the main one, and the tip's marker tells which comes next.
TEST_F(TransformationLandmarks, AVolumePointSetMovesTheAttachedProjectByTheFit) {
  attached = OpenProject("Other", true);
  Place(attached, glm::vec3(0.2f, 0.05f, -0.4f), 0.01f, 0.4f);
  WristReceiver wrist;
  m_core->GetEventManager()->Subscribe(&wrist, 0x20);
  Action(true, "enable_point_set", "2");
  ASSERT_EQ(Logic(true).GetPointSetMode(), TransformationTool::VolumePointSet);
  EXPECT_TRUE(ToolOf(true)->IsPlacing());

  // The tool's scene marks the tip red, then blue once the first point is down.
  const auto markerColour = [&] {
    Geometry().Clear(false);
    QX::RenderQueue queue;
    ToolOf(true)->GetScene()->Render(queue, *m_core->GetCamera());
    const auto& spheres = Geometry().GetSWCSpheres();
    EXPECT_EQ(spheres.size(), 1u);
    const auto& v = Geometry().GetVertices()[spheres.empty() ? 0 : spheres[0]];
    return glm::ivec3(v.color[0], v.color[1], v.color[2]);
  };
  EXPECT_EQ(markerColour(), glm::ivec3(255, 0, 0));
  const std::vector<glm::vec3> target = WorldPoints(5);
  const glm::mat4 known = glm::translate(glm::mat4(1.0f), glm::vec3(0.01f, -0.02f, 0.015f)) *
                          glm::rotate(glm::mat4(1.0f), 0.3f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))) *
                          glm::scale(glm::mat4(1.0f), glm::vec3(1.5f));
  std::vector<glm::vec3> source;
  for (const glm::vec3& p : target) source.push_back(Apply(glm::inverse(known), p));
  Mark(true, source[0]);
  EXPECT_EQ(markerColour(), glm::ivec3(0, 0, 255));
  EXPECT_LT(glm::distance(List()[0][0], attached->GetTransformation()->WorldToLocal(source[0])), 1e-4f);
  Mark(true, target[0]);
  EXPECT_LT(glm::distance(List()[0][1], main->GetTransformation()->WorldToLocal(target[0])), 1e-4f);
  ASSERT_EQ(List().size(), 2u);

  // Three pairs are too few: a pulse, nothing moves, the mode stays.
  MarkPairs({source[1], source[2]}, {target[1], target[2]});
  // Drawn: the first points as red spheres with the attached project, the
  // second as blue ones with the main project.
  for (VoxelProject* p : {main, attached}) p->GetGrFront()->Clear(false);
  TipAt(true, glm::vec3(1.0f, 1.0f, 1.0f));  // away: no landmark is under the tip's snap
  Frame();
  const auto spheres = [](VoxelProject* p, const glm::ivec3& colour) {
    size_t n = 0;
    for (uint32_t i : p->GetGrFront()->GetSWCSpheres()) {
      const auto& v = p->GetGrFront()->GetVertices()[i];
      n += glm::ivec3(v.color[0], v.color[1], v.color[2]) == colour ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(spheres(attached, glm::ivec3(255, 0, 0)), 3u);
  EXPECT_EQ(spheres(main, glm::ivec3(0, 0, 255)), 3u);
  const glm::mat4 before = Model(attached);
  Action(true, "confirm_point_set");
  EXPECT_EQ(Pulses(true, 2.0f), 1u);
  EXPECT_EQ(Model(attached), before);
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::VolumePointSet);

  // Two more pairs and a half-placed one, which the fit drops.
  MarkPairs({source[3], source[4]}, {target[3], target[4]});
  Mark(true, glm::vec3(0.5f, 0.5f, 0.5f));
  attached->SetIsTransformationDirty(false);
  Action(true, "confirm_point_set");
  EXPECT_LT(LargestChange(Model(attached), known * before), 1e-5f);
  EXPECT_TRUE(attached->GetIsTransformationDirty());
  EXPECT_EQ(std::count(wrist.actions.begin(), wrist.actions.end(), "ToggleSelection:2"), 1);
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
  EXPECT_FALSE(ToolOf(true)->IsPlacing());
  EXPECT_EQ(List().size(), 5u);
  EXPECT_EQ(Menu(true).GetCurrentCheckBox(), "point_checkbox_0");
  EXPECT_TRUE(Checked(true, "point_checkbox_0"));
  m_core->GetEventManager()->Unsubscribe(&wrist);
}

// Surface points (first) and volume points (second) of the current project
// set the mesh-set transform; the surfaces were under a transform already.
TEST_F(TransformationLandmarks, ASurfacePointSetSetsTheMeshSetTransform) {
  MeshSet& set = *main->GetMeshSetPtr();
  const glm::mat4 start = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f));
  set.SetTransform(start);
  const glm::mat4 known = glm::translate(glm::mat4(1.0f), glm::vec3(-0.3f, 0.2f, 0.1f)) *
                          glm::rotate(glm::mat4(1.0f), -0.5f, glm::normalize(glm::vec3(0.2f, 1.0f, -0.3f))) *
                          glm::scale(glm::mat4(1.0f), glm::vec3(0.8f));
  Action(true, "enable_point_set", "1");
  const ITransformation& t = *main->GetTransformation();
  std::vector<glm::vec3> onSurface, onVolume;
  for (const glm::vec3& p : Cloud(9, 6)) {
    const glm::vec3 inSet = glm::vec3(4.0f) + 3.0f * p;  // voxel units, inside the 8^3 volume
    onSurface.push_back(t.LocalToWorld(Apply(start, inSet)));
    onVolume.push_back(t.LocalToWorld(Apply(known, inSet)));
  }
  MarkPairs(onSurface, onVolume);
  Action(true, "confirm_point_set");
  EXPECT_LT(LargestChange(set.GetTransform(), known), 1e-4f);
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
}

// Landmarks on one line leave the turn about it unknown: refused with a
// pulse and a HUD message before anything is written; the pairs stay.
TEST_F(TransformationLandmarks, CollinearLandmarksAreRefusedAndNothingIsWritten) {
  attached = OpenProject("Other", true);
  Place(attached, glm::vec3(0.2f, 0.0f, -0.3f), 0.0125f);
  Action(true, "enable_point_set", "2");
  std::vector<glm::vec3> a, b;
  for (int i = 0; i < 5; ++i) {
    a.push_back(glm::vec3(0.2f, 0.0f, -0.3f) + 0.01f * float(i) * glm::vec3(1.0f, 0.5f, 0.0f));
    b.push_back(glm::vec3(0.0f, 0.0f, -0.3f) + 0.01f * float(i) * glm::vec3(0.0f, 1.0f, 0.5f));
  }
  MarkPairs(a, b);
  const glm::mat4 before = Model(attached);
  const std::vector<std::vector<glm::vec3>> pairs = List();
  attached->SetIsTransformationDirty(false);
  Action(true, "confirm_point_set");
  EXPECT_EQ(Model(attached), before);
  EXPECT_FALSE(attached->GetIsTransformationDirty());
  EXPECT_EQ(Pulses(true, 2.0f), 1u);
  EXPECT_EQ(m_core->GetHUD()->GetMessageText(), "The landmarks lie on one line");
  EXPECT_EQ(List(), pairs);
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::VolumePointSet);
}

// The attached project goes while its points are placed: the next press and
// a confirm leave the volume point set with a pulse, and the panel follows.
TEST_F(TransformationLandmarks, WithoutTheAttachedProjectTheVolumePointSetIsLeft) {
  attached = OpenProject("Other", true);
  Action(true, "enable_point_set", "2");
  Mark(true, glm::vec3(0.0f, 0.0f, -0.3f));
  m_core->SetAttachedProject(nullptr);
  attached = nullptr;
  Mark(true, glm::vec3(0.0f, 0.01f, -0.3f));
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
  EXPECT_EQ(Pulses(true, 2.0f), 1u);
  Frame();
  EXPECT_EQ(Menu(true).GetCurrentCheckBox(), "point_checkbox_0");
  // Enabling it again without the project is refused too.
  Action(true, "enable_point_set", "2");
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
  EXPECT_EQ(Pulses(true, 2.0f), 2u);
  Action(true, "confirm_point_set");
  EXPECT_EQ(Pulses(true, 2.0f), 3u);
}

// The list holds at most 99 pairs; a held trigger near a landmark drags it;
// a tip that is no point places nothing.
TEST_F(TransformationLandmarks, PlacingIsCappedAHeldTriggerDragsAndABrokenTipIsRefused) {
  Action(true, "enable_point_set", "1");
  List().assign(98, {glm::vec3(1.0f), glm::vec3(2.0f)});
  List().push_back({glm::vec3(0.0f), glm::vec3(0.0f)});
  Mark(true, glm::vec3(0.0f, 0.0f, -0.3f));
  Mark(true, glm::vec3(0.0f, 0.02f, -0.3f));
  ASSERT_EQ(List().size(), 100u);
  const auto full = List();
  Mark(true, glm::vec3(0.0f, 0.03f, -0.3f));
  EXPECT_EQ(List(), full);

  TransformationTool::ResetLandmarks();
  const glm::vec3 landmark(0.01f, 0.02f, -0.29f);  // not the local origin, which means "not placed"
  Mark(true, landmark);
  const ITransformation& t = *main->GetTransformation();
  TipAt(true, landmark + glm::vec3(0.01f, 0.0f, 0.0f));  // within the snap distance
  Hand(true)->SetButton(Button::Trigger, kTouchedPressed);
  Frame();
  EXPECT_LT(glm::distance(List()[0][0], t.WorldToLocal(landmark + glm::vec3(0.01f, 0.0f, 0.0f))), 1e-3f);
  Hand(true)->SetButton(Button::Trigger, 0);

  const size_t pulses = Pulses(true, 2.0f);
  Hand(true)->SetPose(glm::vec3(std::numeric_limits<float>::quiet_NaN()), glm::mat4(1.0f));
  const auto before = List();
  Press(true);
  Release(true);
  EXPECT_EQ(List(), before);
  EXPECT_EQ(Pulses(true, 2.0f), pulses + 1);
}

// Only one hand at a time is in a point set; the panel's other requests.
TEST_F(TransformationLandmarks, ThePanelKeepsBothHandsInStep) {
  attached = OpenProject("Other", true);
  Action(false, "enable_point_set", "1");
  ASSERT_EQ(Logic(false).GetPointSetMode(), TransformationTool::SurfacePointSet);
  Action(true, "enable_point_set", "2");
  EXPECT_EQ(Logic(false).GetPointSetMode(), TransformationTool::SurfacePointSet);  // until its update
  Frame();
  EXPECT_EQ(Logic(false).GetPointSetMode(), TransformationTool::PointSetOff);
  EXPECT_EQ(Menu(false).GetCurrentCheckBox(), "point_checkbox_0");
  EXPECT_TRUE(Checked(false, "point_checkbox_0"));
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::VolumePointSet);

  // Enabling the mode that is on keeps the pairs; clear empties them.
  Mark(true, glm::vec3(0.0f, 0.01f, -0.3f));
  Action(true, "enable_point_set", "2");
  EXPECT_EQ(List().size(), 1u);
  EXPECT_TRUE(TransformationTool::IsSecondPointNext());
  Action(true, "clear_point_set");
  EXPECT_FALSE(TransformationTool::IsSecondPointNext());

  // Reset in mode 0 moves nothing and only resets the boxes.
  Action(true, "enable_point_set", "0");
  const glm::mat4 mainBefore = Model(main), attachedBefore = Model(attached);
  Action(true, "reset_transformation");
  EXPECT_EQ(Model(main), mainBefore);
  EXPECT_EQ(Model(attached), attachedBefore);
  EXPECT_TRUE(Checked(true, "point_checkbox_0"));

  // The lock from the right panel shows on the left one at its update.
  Action(true, "projectLock", "", 1);
  EXPECT_TRUE(TransformationTool::GetLockBoth());
  EXPECT_FALSE(Checked(false, "project_checkbox"));
  Frame();
  EXPECT_TRUE(Checked(false, "project_checkbox"));
  Action(true, "projectLock", "", 0);

  // A newly opened project starts without landmarks or point set.
  Action(true, "enable_point_set", "1");
  Mark(true, glm::vec3(0.0f, 0.01f, -0.3f));
  Menu(true).OnProjectOpened();
  EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
  EXPECT_FALSE(ToolOf(true)->IsPlacing());
  EXPECT_EQ(List().size(), 1u);
  EXPECT_FALSE(TransformationTool::IsSecondPointNext());
  EXPECT_EQ(Menu(true).GetCurrentCheckBox(), "point_checkbox_0");

  // Arguments that are not whole numbers change nothing.
  for (const char* bad : {"", "x1", "1.5", "99999999999", " 2"}) {
    SCOPED_TRACE(bad);
    Action(true, "enable_point_set", bad);
    EXPECT_EQ(Logic(true).GetPointSetMode(), TransformationTool::PointSetOff);
    Action(true, "wrist_selection_action", bad);
  }
}

TEST_F(TransformationLandmarks, ChoicesThatNeedAMissingProjectAreNotOffered) {
  struct Case {
    const char* name;
    bool withMain, withAttached;
    bool surfaceOffered, volumeOffered;
  };
  for (const Case& c : {Case{"both", true, true, true, true}, Case{"main only", true, false, true, false},
                        Case{"none", false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.withAttached && !attached) attached = OpenProject("Other", true);
    if (!c.withAttached) m_core->SetAttachedProject(nullptr), attached = nullptr;
    if (!c.withMain) m_core->SetProject(nullptr), main = nullptr;
    Widget* root = Menu(true).LoadMenu();
    ASSERT_NE(root, nullptr);
    m_ownRoots.push_back(root);
    EXPECT_EQ(root->GetChildByName("point_checkbox_1") != nullptr, c.surfaceOffered);
    EXPECT_EQ(root->GetChildByName("mesh_point_set_label") != nullptr, c.surfaceOffered);
    EXPECT_EQ(root->GetChildByName("point_checkbox_2") != nullptr, c.volumeOffered);
    EXPECT_EQ(root->GetChildByName("volume_point_set_label") != nullptr, c.volumeOffered);
    EXPECT_NE(root->GetChildByName("point_checkbox_0"), nullptr);
  }
}

// Rotate data alone flips the spin here; in a session it asks the session
// for the opposite of the shared flag and changes nothing here.
TEST_F(TransformationLandmarks, RotateDataIsLocalAloneAndARequestInASession) {
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Rotate Data");
  main->SetRotateZ(false);
  Logic(true).RotateData();
  EXPECT_TRUE(main->GetRotateZ());

  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  StateSync::WorldState& world = *m_core->GetWorldState();
  for (const uint8_t shared : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(int(shared));
    world.Write(StateSync::WorldState::SPIN_DATA, shared);
    client.SetState(MultiplayerClient::Connected);
    client.ClearQueuedRecords();
    Logic(true).RotateData();
    std::vector<std::string> spins;
    for (const std::string& r : client.GetQueuedRecords())
      if (r.size() >= 5 && uint8_t(r[0]) == (263 & 0xFF) && uint8_t(r[1]) == (263 >> 8) && r[2] == 0 && r[3] == 0)
        spins.push_back(r);
    client.SetState(MultiplayerClient::Disconnected);
    ASSERT_EQ(spins.size(), 1u);
    EXPECT_EQ(uint8_t(spins[0][4]), shared ? 0 : 1);
    EXPECT_TRUE(main->GetRotateZ());
  }
}

TEST_F(TransformationLandmarks, TheLaserAndSurfacesOnlyButtonsToggleTheirLabels) {
  EXPECT_EQ(Radial(true).GetButtonLabel(1), "Turn On Pointer");
  Logic(true).ToggleLaserPointer();
  EXPECT_TRUE(Logic(true).GetLaserPointerOn());
  EXPECT_EQ(Radial(true).GetButtonLabel(1), "Turn Off Pointer");
  EXPECT_EQ(Radial(true).GetButtonLabel(2), "Reset Surfaces");
  EXPECT_EQ(Radial(true).GetButtonLabel(4), "Cancel");

  // No surfaces and no molecules: a message, nothing switched.
  Logic(true).ToggleSurfacesOnly();
  EXPECT_FALSE(main->GetMoveMeshOnly());
  EXPECT_EQ(m_core->GetHUD()->GetMessageText(), "Project doesn't contain Meshes");
  EXPECT_EQ(m_core->GetHUD()->GetMessageDuration(), 1000);

  // Molecules the project holds count as something to move.
  ProjectIO::Project& store = main->GetProject();
  Molecule molecule;
  molecule.chains.resize(1);
  ASSERT_TRUE(WriteCachedMolecule("1abc", molecule));
  ASSERT_TRUE(store.SetPDB(store.GetCurrentExperiment(), "1abc", glm::mat4(1.0f)));
  main->GetPDBManager()->InjectDB(store.GetDBAccessor());
  Logic(true).ToggleSurfacesOnly();
  EXPECT_TRUE(main->GetMoveMeshOnly());
  Logic(true).ToggleSurfacesOnly();
  EXPECT_FALSE(main->GetMoveMeshOnly());
  ASSERT_TRUE(store.DeletePDB(store.GetCurrentExperiment(), "1abc"));

  main->GetMeshSetPtr()->AddMesh(vxtest::Cube("cube", glm::vec3(4.0f), 0.5f));
  Logic(true).ToggleSurfacesOnly();
  EXPECT_TRUE(main->GetMoveMeshOnly());
  EXPECT_EQ(Radial(true).GetButtonLabel(3), "Transform All Objects");
  EXPECT_EQ(Radial(false).GetButtonLabel(3), "Transform All Objects");
  Logic(true).ToggleSurfacesOnly();
  EXPECT_FALSE(main->GetMoveMeshOnly());
  EXPECT_EQ(Radial(true).GetButtonLabel(3), "Transform Surfaces Only");
  // The wrist menu's selection below 2 shows the button's first state again.
  Logic(true).ToggleSurfacesOnly();
  Action(true, "wrist_selection_action", "1");
  EXPECT_EQ(Radial(true).GetButtonLabel(3), "Transform Surfaces Only");
  main->SetMoveMeshOnly(false);

  // Reset surfaces puts the set and every mesh back.
  auto cube = main->GetMeshSetPtr()->GetMesh("cube");
  main->GetMeshSetPtr()->SetTransform(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f)));
  cube->SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
  Logic(true).ResetSurfaces();
  EXPECT_EQ(main->GetMeshSetPtr()->GetTransform(), glm::mat4(1.0f));
  EXPECT_EQ(cube->GetTransform(), glm::mat4(1.0f));
}

}  // namespace
