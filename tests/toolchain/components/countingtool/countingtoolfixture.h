// The counting tool on a real volume: a 16^3 TIFF stack (tifffile) converted
// into a project under the temporary home and opened as the session's
// project, a full session core, and one tool per hand built from the
// counting tool's components, held by scripted controllers.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/countingtool/countingtoollogic.h"
#include "toolchain/components/countingtool/countingtoolmenuhandler.h"
#include "toolchain/components/countingtool/countingtoolscene.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace vxtest {

class CountingToolTest : public ShippedSessionTest {
 protected:
  static constexpr int kGrip = 2;
  static constexpr int kTouchpad = 3;
  static constexpr int kTrigger = 4;
  static constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller

  // One hand's tool with the counting components.
  struct Hand {
    std::unique_ptr<Tool> tool;
    std::shared_ptr<ScriptedController> controller;
    CountingToolScene* scene = nullptr;
    CountingToolLogic* logic = nullptr;
    CountingToolMenuHandler* menu = nullptr;
    RadialMenuComponent* radial = nullptr;
  };

  void SetUp() override {
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    UseShippedRenderSchemes();
    ConfigManager::SetVariable("demoMode", false);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    // No window framebuffer here: an offscreen one stands in for it.
    m_target.Init(72, 72, true, false, true, false);
    m_target.Bind();
    right = MakeHand(true);
    left = MakeHand(false);
  }
  void TearDown() override {
    right = Hand();
    left = Hand();
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    m_core.reset();
    if (!IsSkipped()) QX::FBO::BindDefault();
    TextEngine::GetInstance().Free();
    for (const char* name : {"demoMode", "autoCountKernel", "autoCountChn", "autoCountVROff", "autoCountUseLowRes",
                             "showLastCountResult", "showProofRegionOvelap", "showAllProofPoints"})
      ConfigManager::ResetVariable(name);
    SettingsHomeTest::TearDown();
  }

  Hand MakeHand(bool isRight) {
    Hand hand;
    hand.tool = std::make_unique<Tool>(m_core.get(), "CountingTool");
    hand.tool->SetIsRight(isRight);
    hand.controller = std::make_shared<ScriptedController>(isRight ? "right" : "left", isRight ? 1 : 2, isRight);
    hand.controller->m_isRight = isRight;
    hand.tool->SetController(hand.controller);
    const pugi::xml_node none;
    auto* devices = hand.tool->AddComponent<DefaultToolDevices>();
    devices->SetControllers({}, isRight ? nullptr : hand.controller, isRight ? hand.controller : nullptr);
    hand.scene = hand.tool->AddComponent<CountingToolScene>();
    hand.scene->Initialise(none);
    hand.logic = hand.tool->AddComponent<CountingToolLogic>();
    hand.logic->Initialise(none);
    hand.menu = hand.tool->AddComponent<CountingToolMenuHandler>();
    hand.radial = hand.tool->AddComponent<RadialMenuComponent>();
    return hand;
  }

  // Converts a random 16^3 uint8 stack and opens it as the session's
  // project, with that voxel size.
  VoxelProject* OpenVolume(const glm::vec3& voxelSize = glm::vec3(1.0f)) {
    namespace fs = std::filesystem;
    const fs::path home(Home());
    const std::string tiff = (home / "stack.tif").string();
    const fs::path root = home / "projects";
    if (!fs::exists(root / "Stack")) {
      EXPECT_ORACLE_OK(RunPython("import sys, numpy as np, tifffile\n"
                                 "v = np.random.default_rng(3).integers(0, 256, (16, 16, 16)).astype(np.uint8)\n"
                                 "tifffile.imwrite(sys.argv[1], v)\n",
                                 {tiff}));
      ConvertTiffToProject(tiff, root.string(), "Stack");
    }
    const std::string path = (root / "Stack").string();
    {
      ProjectIO::Project store = ProjectIO::OpenProject(path);
      EXPECT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
      store.SetVoxelSize(voxelSize);
    }
    auto* project = new VoxelProject(m_core.get());
    project->Init();
    m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), false));
    // Opening binds the window's framebuffer, which this context lacks.
    m_target.Bind();
    // The project stores its grey-level estimate once, in the background:
    // settled before the test looks at the store.
    EXPECT_TRUE(project->WaitForTotalGrayValue(20000));
    return project;
  }

  // The closed project's metadata archive unpacked into a folder of the
  // home (Python's zipfile); the folder.
  std::string ClosedDatabase(const std::string& name) {
    const std::string folder = Home() + "/" + name;
    const ProcessResult unpacked = RunPython(
        "import sys, glob, zipfile\n"
        "found = glob.glob(sys.argv[1] + '/projects/**/*.vxm', recursive=True)\n"
        "assert len(found) == 1, found\n"
        "zipfile.ZipFile(found[0]).extractall(sys.argv[2])\n",
        {Home(), folder});
    EXPECT_ORACLE_OK(unpacked);
    return folder;
  }

  VoxelProject& Project() { return *m_core->GetCurrentProject(); }
  CountingPointManager& Points() { return *Project().GetCountingPointManager(); }
  ITransformation& Placement() { return *Project().GetTransformation(); }

  // Puts the hand's tip at a point of the project's own coordinates.
  void TipAt(Hand& hand, const glm::vec3& local) {
    const glm::vec3 world = Placement().LocalToWorld(local);
    hand.controller->SetPose(m_core->GetVRWorldTransform()->ToLocal(world) + glm::vec3(0.0f, 0.0f, kTip),
                             glm::mat4(1.0f));
  }
  bool Press(Hand& hand, int button) { return hand.logic->OnPress(hand.controller, nullptr, button); }
  bool Release(Hand& hand, int button) { return hand.logic->OnRelease(hand.controller, nullptr, button); }

  Hand right;
  Hand left;
  std::unique_ptr<Core> m_core;
  QX::FBO m_target;
};

}  // namespace vxtest
