/*
 * Draws a level meter beside the tool's controller and keeps one radial section in step with the
 * audio recorder. Initialise prepares the icons and the start and stop callbacks. Update then
 * reads the recording flag each frame, queues the meter geometry and gives the section the icon,
 * callback and label that fit the flag. The state lives in the recorder, so the section follows it
 * however a recording began.
 */
#include "toolchain/components/voicerecordertool/voicerecordertoollogic.h"

#include <algorithm>
#include <cmath>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "audio/audiorecorder.h"
#include "audio/audioscene.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr float kVertexSize = 0.01f;
const glm::ivec4 kBarBaseColour(255, 128, 0, 255);
const glm::ivec4 kBarEndColour(100, 0, 200, 255);

}  // namespace

VoiceRecorderToolLogic::~VoiceRecorderToolLogic() = default;

std::size_t VoiceRecorderToolLogic::GetFamilyId() {
  // Drawn on the first call and then fixed, so later callers get the same id.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

Core* VoiceRecorderToolLogic::GetCore() const { return GetTool() ? GetTool()->GetCore() : nullptr; }

AudioRecorder* VoiceRecorderToolLogic::Recorder() const {
  const Core* core = GetCore();
  return core ? core->GetAudioRecorder() : nullptr;
}

void VoiceRecorderToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_icons[0] = textures.GetTexture("captureIcon.pvr", true);
  m_icons[1] = textures.GetTexture("stopIcon.pvr", true);
  // Both callbacks hold this object's address, so they must not run after it is destroyed. They
  // look the recorder up when called instead of storing it.
  m_start = [this] {
    if (AudioRecorder* recorder = Recorder()) recorder->Start();
  };
  // Nothing to stop while idle.
  m_stop = [this] {
    AudioRecorder* recorder = Recorder();
    if (!recorder || recorder->GetIsRecording() != 1) return;
    recorder->Stop();
    // Both halves are set so that the panel of each hand lists the files again.
    recorder->SetAreMenusDirty({true, true});
  };
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr)
    radial->SetButtonLabel(Cancel, "Cancel");
}

void VoiceRecorderToolLogic::Update(float dt) {
  Core* core = GetCore();
  const AudioRecorder* recorder = Recorder();
  // A non-null core also proves that GetTool() is non-null, which the unchecked calls below rely
  // on.
  if (!core || !recorder) return;
  const int recording = recorder->GetIsRecording();
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (controller && renderer) {
    const glm::vec3 tip = GetControllerTipPosition(controller);
    const QX::VRWorldTransform* world = core->GetVRWorldTransform();
    const glm::mat4 pose = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
    const glm::vec3 right(pose[0]), axis(pose[2]);
    const AudioScene* scene = core->GetAudioScene();
    // At least 1, so a missing scene or silence still gives short bars.
    const float amplitude = float(std::max(1, scene ? scene->GetCaptureAmplitude() : 0));
    for (int i = 0; i < 5; ++i) {
      // For the middle bar, amplitude 1000 gives 1000 * 0.00005 + 0.001 = 0.051, while 2000 gives
      // 0.101 and is cut to 0.1.
      float height = std::min(amplitude * kWeights[i] + kBarBase, kMaxBar);
      // A kept level above the new height would fall slowly; the levels stay 0.
      if (m_levels[i] > height) height = std::min(m_levels[i] - 0.001f * dt, kMaxBar);
      // The factor i - 2 centres the row on the tip: the bars stand at -0.05, -0.025, 0, 0.025 and
      // 0.05 along right.
      const glm::vec3 base = tip + float(i - 2) * kBarSpacing * right;
      renderer->AddVertex(base, kVertexSize, kBarBaseColour);
      renderer->AddVertex(base - height * axis, kVertexSize, kBarEndColour);
      renderer->CommitLineStrip();
    }
    if (recording == 1) {
      m_blinkPhase += 2.0f * dt;
      // Maps the sine from -1..1 to 0..254, which stays inside a colour byte. The phase is kept
      // between recordings, so the blink resumes where it stopped.
      const int red = int((std::sin(m_blinkPhase) + 1.0f) * 127.0f);
      renderer->AddVertex(tip - 0.1f * right - 0.005f * axis, kVertexSize, glm::ivec4(red, 0, 0, 255));
      renderer->CommitPoints();
    }
  }

  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  if (!radial) return;
  if (recording == 0) {
    radial->SetButtonIcon(RecordButton, m_icons[0]);
    radial->SetButtonCallback(RecordButton, RadialMenuComponent::Select, m_start);
    radial->SetButtonLabel(RecordButton, "Record");
  } else if (recording == 1) {
    radial->SetButtonIcon(RecordButton, m_icons[1]);
    radial->SetButtonCallback(RecordButton, RadialMenuComponent::Select, m_stop);
    radial->SetButtonLabel(RecordButton, "Stop");
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "Unhandled state in VoiceRecorderToolLogic::Update()");
  }
}
