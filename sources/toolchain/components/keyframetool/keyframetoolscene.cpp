/*
 * Turns dial steps into timeline changes on the world-state track and writes the result to the
 * controller's small screen. Update runs once a frame: it takes a step from the dial, hands the
 * new time to the key-frame manager, refreshes the menu if there was a step and then redraws. The
 * manager is looked up afresh through the tool and its core on each use, so no pointer to it is
 * held here and a missing one is tolerated.
 */
#include "toolchain/components/keyframetool/keyframetoolscene.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>

#include "core/core.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "toolchain/components/keyframetool/keyframetoollogic.h"
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"
#include "toolchain/tool.h"

KeyFrameToolScene::~KeyFrameToolScene() = default;

KeyFrameManager* KeyFrameToolScene::Manager() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetKeyFrameManager() : nullptr;
}

bool KeyFrameToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  DisplayDialToolScene::OnTouch(controller, other, button);
  return true;
}

bool KeyFrameToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                  int button) {
  DisplayDialToolScene::OnUntouch(controller, other, button);
  return true;
}

void KeyFrameToolScene::Update(float dt) {
  KeyFrameManager* manager = Manager();
  if (!manager) return;
  // A frame time that is no time turns nothing.
  const int step = std::isfinite(dt) && dt >= 0.0f ? TurnDial(dt) * kStepMilliseconds : 0;
  // The sum is made in 64 bits because a time near the 32-bit limit plus a step would overflow. A
  // target outside the range is dropped, not clamped, so the time stays where it was.
  const int64_t target = int64_t{manager->GetTime()} + step;
  const KeyFrameToolLogic* logic = GetTool() ? GetTool()->GetComponent<KeyFrameToolLogic>() : nullptr;
  if (target >= INT32_MIN && target <= INT32_MAX) {
    // Move mode calls the manager on each frame, also with a step of 0; plain scrubbing calls it
    // just when the dial has turned.
    if (logic && logic->GetMoveMode()) {
      manager->SetTimeAndMoveKeyFrame(KeyFrameManager::kWorldStateTrack, static_cast<int32_t>(target));
    } else if (step != 0) {
      manager->SetTime(static_cast<int32_t>(target), true);
    }
  }
  if (step != 0) {
    if (KeyFrameToolMenuHandler* menu = GetMenuHandler<KeyFrameToolMenuHandler>()) menu->RefreshMenu();
  }
  DrawDisplay();
}

std::string KeyFrameToolScene::GetFrameLabel() const {
  const KeyFrameManager* manager = Manager();
  const std::shared_ptr<ITrack> track =
      manager ? manager->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack) : nullptr;
  if (!track) return "None";
  // A first value of -1 is taken as no key frame under the cursor.
  const int start = manager->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack).first;
  if (start == -1) return "None";
  const std::map<int, int> keys = track->GetKeyFrames();
  const auto at = keys.find(start);
  if (at == keys.end()) return "None";
  // The map is sorted by time, so the position is the number: with keys at 0, 500 and 1200 and a
  // start of 500, the distance is 1 and the label " #2 ".
  return " #" + std::to_string(std::distance(keys.begin(), at) + 1) + " ";
}

void KeyFrameToolScene::DrawDisplay() {
  const KeyFrameManager* manager = Manager();
  const double seconds = manager ? double(manager->GetTime()) / 1000.0 : 0.0;
  char text[200];
  std::snprintf(text, sizeof text,
                "<b><c#60c060ff>Time (s):  </c></b>%.1f\n<b><c#6060c0ff>Frame:  </c></b>%s", seconds,
                GetFrameLabel().c_str());
  m_readout.SetLines({{text, {10.0f, 30.0f}}});
}
