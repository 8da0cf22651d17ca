/*
 * Ties one open volume to the life of a menu state. Build makes a VoxelProject, hands it to Core
 * and keeps its serial; the destructor clears Core's main project when that serial still matches.
 * Keys registered in Build either step a frame or set and clear bits, and Update turns the bits
 * into rotations of the project's transformation each frame. Exit pops the voice rule set that
 * Build pushed, so both depend on m_built.
 */
#include "menustates/densevoxelviewerstate.h"

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr int kViewerRuleSet = 2;

}  // namespace

DenseVoxelViewerState::~DenseVoxelViewerState() {
  Core* core = GetCore();
  if (!m_built || !core) return;
  const BaseProject* main = core->GetProject();
  if (!main || main->GetSerial() != m_projectSerial) return;
  core->SetProject(nullptr);
  m_stateMachine->ResetProjectTools();
}

void DenseVoxelViewerState::Build() {
  Core* core = GetCore();
  // Pushed at another depth, the state leaves m_built false, so Exit and the destructor have
  // nothing to undo and no project is made.
  if (!core || !m_stateMachine->IsState7AtDepth3() || m_stateMachine->GetTopState() != this) return;
  m_built = true;
  auto* project = new VoxelProject(core, false);
  project->Init();
  core->SetProject(project);
  m_projectSerial = project->GetSerial();
  project->ResetFrameHz();

  const ScreenSaver* saver = core->GetScreenSaver();
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  const int narrationState = narration ? narration->GetState() : 0;
  // Resetting the camera would overwrite the view while the screen saver is on or a narration is
  // recording, playing or restoring its state.
  const bool keepView = (saver && saver->GetIsScreenSaverOn()) || narrationState == NarrationPlayer::Recording ||
                        narrationState == NarrationPlayer::Playing ||
                        (narration && narration->GetIsRestoringState());
  if (!keepView && core->GetKeyFrameManager()) core->GetKeyFrameManager()->ResetCameraTransformation();

  // The project is looked up at each key event, not captured, because Core's project can be
  // replaced while this state lives.
  RegisterKey(kComma, 2, [this] {
    if (VoxelProject* current = GetCore()->GetCurrentProject()) current->LoadPreviousFrame();
  });
  RegisterKey(kPeriod, 2, [this] {
    if (VoxelProject* current = GetCore()->GetCurrentProject()) current->LoadNextFrame();
  });
  if (VoiceCmd::VoiceCommandManager* voice = core->GetVoiceCommandManager()) voice->PushState(kViewerRuleSet);

  const struct {
    int negative;
    int positive;
    int* bits;
  } axes[] = {{kPad4, kPad6, &m_rotateX}, {kPad2, kPad8, &m_rotateY}, {kPad1, kPad7, &m_rotateZ}};
  for (const auto& axis : axes) {
    // The handlers keep a pointer to a member of this state, so they must not run after it is
    // gone. Event 1 sets a bit and event 2 clears it.
    int* bits = axis.bits;
    RegisterKey(axis.negative, 1, [bits] { *bits |= 1; });
    RegisterKey(axis.negative, 2, [bits] { *bits &= ~1; });
    RegisterKey(axis.positive, 1, [bits] { *bits |= 2; });
    RegisterKey(axis.positive, 2, [bits] { *bits &= ~2; });
  }
}

void DenseVoxelViewerState::Exit() {
  if (!m_built) return;
  Core* core = GetCore();
  if (VoiceCmd::VoiceCommandManager* voice = core ? core->GetVoiceCommandManager() : nullptr) voice->PopState();
  m_stateMachine->BuildWristMenu(0, false);
}

void DenseVoxelViewerState::Update(float dt, QX::Camera* /*camera*/) {
  Core* core = GetCore();
  BaseProject* project = core ? core->GetProject() : nullptr;
  ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  if (!transformation || (m_rotateX | m_rotateY | m_rotateZ) == 0) return;
  glm::mat4 matrix = transformation->GetTransform();
  const struct {
    int bits;
    glm::vec3 axis;
  } turns[] = {{m_rotateX, {1, 0, 0}}, {m_rotateY, {0, 1, 0}}, {m_rotateZ, {0, 0, 1}}};
  // glm::rotate multiplies on the right, so each turn is about the volume's own axis, X before Y
  // before Z. The angle is dt in radians: 0.02 s gives 0.02 rad. With both keys of an axis held
  // (bits 3) the two turns cancel.
  for (const auto& turn : turns) {
    if (turn.bits & 1) matrix = glm::rotate(matrix, -dt, turn.axis);
    if (turn.bits & 2) matrix = glm::rotate(matrix, dt, turn.axis);
  }
  transformation->SetTransform(matrix);
}

void DenseVoxelViewerState::Close() {
  if (ConfigManager::GetVariable<bool>("demoMode")) return;
  if (VirtualDisplay* display = m_stateMachine->GetDisplay()) display->ResetPosition();
  Core* core = GetCore();
  if (core && core->GetScreenSaver() && core->GetScreenSaver()->GetIsExhibitMode()) {
    m_stateMachine->PopState();
    return;
  }
  m_stateMachine->PushState<DenseVoxelActionMenuState>();
}
