// A tool test on a time series: a series of random 8 x 16 x 16 TIFF stacks
// (tifffile), one file per frame, converted into a project under the
// temporary home and opened as the session's project in a full session
// core, with one tool per hand built from a tool's scene, logic and menu
// handler (after a radial menu) and held by scripted controllers.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <glm/vec3.hpp>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/volumetool.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace vxtest {

template <class Scene, class Logic, class Menu>
class TimeSeriesToolTest : public VolumeToolTest {
 protected:
  static constexpr int kGrip = 2;
  static constexpr int kTouchpad = 3;
  static constexpr int kTrigger = 4;
  static constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller

  struct Hand {
    std::unique_ptr<Tool> tool;
    std::shared_ptr<ScriptedController> controller;
    Scene* scene = nullptr;
    Logic* logic = nullptr;
    Menu* menu = nullptr;
    RadialMenuComponent* radial = nullptr;
  };

  void SetUp() override {
    VolumeToolTest::SetUp();
    if (IsSkipped()) return;
    right = MakeHand(true);
    left = MakeHand(false);
  }
  void TearDown() override {
    right = Hand();
    left = Hand();
    for (const char* name : {"showOnionSeriesNumbers", "showOnionTrails", "radiusMultiplier"})
      ConfigManager::ResetVariable(name);
    VolumeToolTest::TearDown();
  }

  Hand MakeHand(bool isRight) {
    Hand hand;
    hand.tool = std::make_unique<Tool>(m_core.get(), "TimeSeriesTool");
    hand.tool->SetIsRight(isRight);
    hand.controller =
        std::make_shared<ScriptedController>(isRight ? "right" : "left", isRight ? 1 : 2, isRight);
    hand.controller->m_isRight = isRight;
    hand.tool->SetController(hand.controller);
    const pugi::xml_node none;
    auto* devices = hand.tool->template AddComponent<DefaultToolDevices>();
    devices->SetControllers({}, isRight ? nullptr : hand.controller, isRight ? hand.controller : nullptr);
    hand.scene = hand.tool->template AddComponent<Scene>();
    hand.scene->Initialise(none);
    hand.radial = hand.tool->template AddComponent<RadialMenuComponent>();
    hand.logic = hand.tool->template AddComponent<Logic>();
    hand.logic->Initialise(none);
    hand.menu = hand.tool->template AddComponent<Menu>();
    return hand;
  }

  // Writes `frames` stacks, converts them into the project "Series<frames>"
  // (once) and opens it as the session's project, on its first frame unless
  // told otherwise.
  VoxelProject* OpenSeries(int frames, bool loadFirstFrame = true) {
    namespace fs = std::filesystem;
    const fs::path home(Home());
    const std::string name = "Series" + std::to_string(frames);
    const fs::path root = home / "projects";
    if (!fs::exists(root / name)) {
      const fs::path stacks = home / (name + "-tiff");
      fs::create_directories(stacks);
      EXPECT_ORACLE_OK(
          RunPython("import sys, numpy as np, tifffile\n"
                    "rng = np.random.default_rng(7)\n"
                    "for t in range(int(sys.argv[2])):\n"
                    "    v = rng.integers(0, 256, (8, 16, 16)).astype(np.uint8)\n"
                    "    tifffile.imwrite(f'{sys.argv[1]}/t{t}.tif', v)\n",
                    {stacks.string(), std::to_string(frames)}));
      std::vector<std::string> files;
      for (int t = 0; t < frames; ++t)
        files.push_back((stacks / ("t" + std::to_string(t) + ".tif")).string());
      fs::create_directories(root);
      ProjectIO::Project store = ProjectIO::CreateProject(root, name);
      ConversionDriver driver(false);
      driver.SetInput(OpenTIFFs(files, true));
      driver.SetOutput(store);
      driver.Start();
      EXPECT_FALSE(driver.HasFailed()) << driver.GetLastError();
      store.SetVoxelSize(glm::vec3(1.0f));
      store.Close();
    }
    auto* project = new VoxelProject(m_core.get());
    project->Init();
    m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), false));
    // Opening binds the window's framebuffer, which this context lacks.
    m_target.Bind();
    EXPECT_TRUE(project->WaitForTotalGrayValue(20000));
    if (loadFirstFrame) project->LoadFirstFrame();
    return project;
  }

  VoxelProject& Project() { return *m_core->GetCurrentProject(); }
  ITransformation& Placement() { return *Project().GetTransformation(); }

  // Puts the hand's tip at a point of the project's own coordinates.
  void TipAt(Hand& hand, const glm::vec3& local) {
    const glm::vec3 world = Placement().LocalToWorld(local);
    hand.controller->SetPose(m_core->GetVRWorldTransform()->ToLocal(world) + glm::vec3(0.0f, 0.0f, kTip),
                             glm::mat4(1.0f));
  }
  bool Press(Hand& hand, int button) {
    hand.controller->SetButton(button, QX::VR::IController::kTouched | QX::VR::IController::kPressed);
    return hand.logic->OnPress(hand.controller, nullptr, button);
  }
  bool Release(Hand& hand, int button) {
    hand.controller->SetButton(button, 0);
    return hand.logic->OnRelease(hand.controller, nullptr, button);
  }
  // The haptic strengths given since the last call.
  std::vector<float> TakeHaptics(Hand& hand) {
    std::vector<float> strengths;
    for (const auto& h : hand.controller->GetHaptics()) strengths.push_back(h.value);
    hand.controller->ClearHaptics();
    return strengths;
  }

  Hand right;
  Hand left;
};

}  // namespace vxtest
