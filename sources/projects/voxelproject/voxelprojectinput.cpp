// The volume project's own desktop keys.
#include "core/core.h"
#include "core/inputmanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "vrscene/vrselector.h"

namespace {
constexpr int kKeyM = 28;
constexpr int kKeyF5 = 48;
}  // namespace

void VoxelProject::RegisterInputBindings() {
  Core* core = GetCore();
  InputManager* input = core ? core->GetInputManager() : nullptr;
  if (!input) return;
  using Bound = InputManager::BoundInputCallback;
  input->RegisterCallback(kKeyM, InputManager::Release,
                          Bound::Make(InputManager::Release, this, &VoxelProject::OnFoveatedToggle));
  input->RegisterCallback(kKeyF5, InputManager::Release,
                          Bound::Make(InputManager::Release, this, &VoxelProject::ToggleIsCurrent));
}

void VoxelProject::ToggleIsCurrent() {
  Core* core = GetCore();
  if (!core) return;
  // With a virtual display in use the key does nothing: neither the flag nor the fade changes, and
  // no event is sent.
  if (const VRSelector* selector = core->GetVRSelector(); selector && selector->ShouldUseVirtualDisplay()) return;
  if (!core->HasAttachedProject()) {
    // With no attached project to switch to, a press can only make this project current, never
    // clear the flag, and it returns before the event below is sent.
    m_isCurrent = true;
    FadeBoundingBox();
    return;
  }
  m_isCurrent = !m_isCurrent;
  if (m_isCurrent) {
    FadeBoundingBox();
  } else {
    StopFadingBoundingBox();
  }
  if (QX::EventManager* events = core->GetEventManager()) {
    QX::BasicEvents::GUIAction action;
    action.action = "wrist_selection_action";
    // The argument carries the project's role, attached or not, rather than the new value of
    // m_isCurrent, so two presses in a row send the same argument while the role stays the same.
    action.argument = GetIsAttached() ? "1" : "0";
    events->SendEvent(action, 32);
  }
}
