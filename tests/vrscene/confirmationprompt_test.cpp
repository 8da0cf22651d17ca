// The confirmation prompt in a full session: its spheres in the instanced
// queue, its icons and labels, and answering through the buttons' release
// functions as the tool chain calls them.
#include "vrscene/confirmationprompt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/temphome.h"
#include "vrscene/vrsession.h"

namespace {

class ConfirmationPromptTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip in the base SetUp only returns from the base, so this override has to ask before it
    // touches the session's objects.
    if (IsSkipped()) return;
    Spheres().ClearInstances();
    Core().GetGeometryRenderer()->Clear(false);
  }
  ConfirmationPrompt& Prompt() { return *Core().GetConfirmationPrompt(); }
  PrimativeMeshRenderer& Spheres() { return *Core().GetInstancedMeshRenderer(); }

  // The sphere transforms and colours queued by one update.
  struct Sphere {
    glm::mat4 transform;
    glm::vec4 color;
  };
  // Both queues are emptied first, so the result holds just what this one prompt update queued, in
  // the order reject, accept, third. Without a sphere model it is empty, so a test has to skip or
  // assert the size before it indexes.
  std::vector<Sphere> Update() {
    Spheres().ClearInstances();
    Core().GetGeometryRenderer()->Clear(false);
    Prompt().Update(0.016f);
    std::vector<Sphere> out;
    if (!Spheres().IsLoaded()) return out;
    const auto& matrices = Spheres().GetModel()->m_localMatrices;
    const auto& colours = Spheres().GetSphereNode()->m_proxies[0].GetColors();
    // Matrices and colours are parallel arrays: entry i of both belongs to the same sphere.
    for (size_t i = 0; i < matrices.size(); ++i) out.push_back({matrices[i], colours[i]});
    return out;
  }
  // Releases a button as the tool chain does.
  static void Release(FixedInteractivePoint& button) {
    // The check for a function matters because calling an empty std::function throws.
    if (button.enabled && button.onRelease) button.onRelease();
  }
};

// Turns a colour constant into the linear value that the renderer is given, so the two can be
// compared: 0.5 becomes about 0.218. Alpha is coverage, not light, and passes through unchanged.
glm::vec4 Linear(const glm::vec4& srgb) {
  return {std::pow(srgb.r, 2.2f), std::pow(srgb.g, 2.2f), std::pow(srgb.b, 2.2f), srgb.a};
}

TEST_F(ConfirmationPromptTest, SpheresStandInARowInFrontOfTheHead) {
  if (!Spheres().IsLoaded()) GTEST_SKIP() << "no sphere model";
  QX::VRWorldTransform& world = *Core().GetVRWorldTransform();
  world.SetPosition(glm::vec3(0.0f));
  world.SetTrackedPoint(glm::vec3(1.0f, 2.0f, 1.6f));
  world.SetPoseMatrix(glm::mat4(1.0f));  // right x, up y, back z
  const auto icon = QX::TextureManager::GetInstance().GetTexture("noise.pvr", true);
  // With the head at x = 1, two spheres stand at 0.9 and 1.1; three stand at 0.88 and 1.12 with
  // the third one between them at 1.0.
  const struct {
    bool third;
    size_t count;
    float spacing;
  } cases[] = {{false, 2, 0.1f}, {true, 3, 0.12f}};
  for (const auto& c : cases) {
    if (c.third) Prompt().SetThirdIcon(icon);
    Prompt().Open(false);
    const std::vector<Sphere> spheres = Update();
    ASSERT_EQ(spheres.size(), c.count);
    // With an identity pose, forward is negative z. The row is 0.125 below the tracked point and
    // 0.4 in front of it, here at (1.0, 1.875, 1.2).
    const glm::vec3 centre(1.0f, 2.0f - 0.125f, 1.6f - 0.4f);
    EXPECT_NEAR(glm::distance(glm::vec3(spheres[0].transform[3]), centre - glm::vec3(c.spacing, 0, 0)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(glm::vec3(spheres[1].transform[3]), centre + glm::vec3(c.spacing, 0, 0)), 0.0f, 1e-5f);
    if (c.third) { EXPECT_NEAR(glm::distance(glm::vec3(spheres[2].transform[3]), centre), 0.0f, 1e-5f); }
    EXPECT_EQ(Prompt().GetThirdButton()->enabled, c.third);
    // Hit tests follow the drawn spheres.
    EXPECT_EQ(Prompt().GetAcceptButton()->position, glm::vec3(spheres[1].transform[3]));
    Prompt().SetActive(false);
  }
}

TEST_F(ConfirmationPromptTest, TouchedSpheresGrowAndTakeTheirColour) {
  if (!Spheres().IsLoaded()) GTEST_SKIP() << "no sphere model";
  Prompt().SetThirdIcon(QX::TextureManager::GetInstance().GetTexture("noise.pvr", true));
  Prompt().Open(false);
  // The flags are set by hand in place of a hit test, mixing first and second hand because a touch
  // by either one counts.
  Prompt().GetRejectButton()->hoveredFirst = true;
  Prompt().GetAcceptButton()->hoveredSecond = true;
  Prompt().GetThirdButton()->hoveredFirst = true;
  const std::vector<Sphere> spheres = Update();
  ASSERT_EQ(spheres.size(), 3u);
  const glm::vec4 colours[] = {ConfirmationPrompt::kRejectHovered, ConfirmationPrompt::kAcceptHovered,
                               ConfirmationPrompt::kThirdHovered};
  for (size_t i = 0; i < 3; ++i) {
    // The length of the first column is the sphere's scale: 1.2 while touched, 1.0 when idle.
    EXPECT_NEAR(glm::length(glm::vec3(spheres[i].transform[0])), 1.2f, 1e-6f) << i;
    const glm::vec4 expected = Linear(colours[i]);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(spheres[i].color[k], expected[k], 1e-4f) << i;
  }
  Prompt().GetRejectButton()->hoveredFirst = false;
  const std::vector<Sphere> idle = Update();
  EXPECT_NEAR(glm::length(glm::vec3(idle[0].transform[0])), 1.0f, 1e-6f);
  // Alpha is not gamma converted, so it can be held against the constant directly.
  EXPECT_NEAR(idle[0].color.a, ConfirmationPrompt::kIdle.a, 1e-6f);
}

TEST_F(ConfirmationPromptTest, IconsAndLabels) {
  // The shipped font files come with the packed data; the system's are the same.
  vxtest::TempDir fonts;
  std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/dejavu", fonts.File("fonts"));
  QX::FileSystem::AddResourcesSearchPath(fonts.Path());
  // The search path has to be in place before this call, since the styles are loaded from the
  // fonts folder below it.
  Core().LoadFontStyles();

  const auto custom = QX::TextureManager::GetInstance().GetTexture("noise.pvr", true);
  Prompt().SetAcceptIcon(custom);
  Prompt().SetRejectIcon(custom);
  // Opening with true keeps the icons set before, opening with false goes back to the default
  // ones.
  Prompt().Open(true);
  EXPECT_EQ(Prompt().GetAcceptIcon(), custom);
  Prompt().Open(false);
  EXPECT_EQ(Prompt().GetAcceptIcon(), Prompt().GetDefaultAcceptIcon());
  EXPECT_EQ(Prompt().GetRejectIcon(), Prompt().GetDefaultRejectIcon());
  // Two null icons would also have compared equal above, so the default has to exist for those
  // checks to mean anything.
  ASSERT_NE(Prompt().GetDefaultAcceptIcon(), nullptr);

  // An empty text gives no label: icons only (two planes of three corners).
  Prompt().SetAcceptText("Save");
  Prompt().SetRejectText("");
  Update();
  const GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  EXPECT_EQ(renderer.GetAlphaPlanes().size(), 6u);
  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  EXPECT_NE(renderer.GetBillboards()[0].texture, nullptr);
}

TEST_F(ConfirmationPromptTest, AnAnswerRunsItsFunctionAndCloses) {
  int accepted = 0, rejected = 0, third = 0;
  Prompt().SetAcceptCallback([&] { ++accepted; });
  Prompt().SetRejectCallback([&] { ++rejected; });
  Prompt().SetThirdCallback([&] { ++third; });
  const auto icon = QX::TextureManager::GetInstance().GetTexture("noise.pvr", true);

  // A closed prompt cannot fire.
  Update();
  Release(*Prompt().GetAcceptButton());
  EXPECT_EQ(accepted, 0);

  FixedInteractivePoint* buttons[] = {Prompt().GetAcceptButton().get(), Prompt().GetRejectButton().get(),
                                      Prompt().GetThirdButton().get()};
  for (FixedInteractivePoint* button : buttons) {
    // An answer drops the third icon, so it is set anew in each round. Without it the third button
    // would be disabled and Release would do nothing.
    Prompt().SetThirdIcon(icon);
    Prompt().Open(false);
    Update();
    Release(*button);
    EXPECT_FALSE(Prompt().IsActive());
    EXPECT_EQ(Prompt().GetThirdIcon(), nullptr);  // the next prompt has two buttons
  }
  // Each button was released once, so a count of exactly 1 for all three also shows that no button
  // runs another one's function.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(third, 1);
  Prompt().Open(false);
  Update();
  EXPECT_FALSE(Prompt().HasThirdButton());
  EXPECT_FALSE(Prompt().GetThirdButton()->enabled);
}

TEST_F(ConfirmationPromptTest, EmptyFunctionsDoNothingAndReopeningInsideAnAnswerCloses) {
  Prompt().SetAcceptCallback(std::function<void()>());
  Prompt().Open(false);
  Update();
  EXPECT_NO_THROW(Release(*Prompt().GetAcceptButton()));
  // Without a function there is no answer, so the prompt stays open, unlike after a release that
  // ran one.
  EXPECT_TRUE(Prompt().IsActive());

  // A follow-up question opened by the answer is closed when the answer returns.
  Prompt().SetAcceptCallback([this] { Prompt().Open(false); });
  Release(*Prompt().GetAcceptButton());
  EXPECT_FALSE(Prompt().IsActive());
}

}  // namespace
