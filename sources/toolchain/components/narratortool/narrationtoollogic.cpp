/*
 * Drives the narrator's controller from the narration player's state. Update polls that state once
 * a frame, draws the aids at the controller tip and then rewrites the radial sections with
 * callbacks that lead back into Play, Stop, NextSlide and their like. Those callbacks change the
 * player, the presentation manager or the preview, and the sections follow at the next Update,
 * when the new state is read. Initialise has to run first, because it loads the icons and builds
 * the callbacks that the Show methods hand out. The hide flags kept in the player link this tool
 * with the one of the other hand.
 */
#include "toolchain/components/narratortool/narrationtoollogic.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "audio/audioscene.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "platform/glcontext.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/narratortool/narratortoolmenuhandler.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/podium.h"
#include "vrscene/vrselector.h"

namespace {

constexpr float kVertexSize = 0.01f;
// The two ends of a meter bar: red at the controller, green at the far end.
const glm::ivec4 kBarNear(200, 0, 0, 255);
const glm::ivec4 kBarFar(0, 200, 0, 255);
constexpr int kRadialView = 4;  // + 1 for the right hand

// A missing core or manager counts as not playing. A caller that gets true may therefore use the
// manager without testing it again, as Stop and DrawTime do.
bool PresentationPlays(const Core* core) {
  const PresentationManager* presentations = core ? core->GetPresentationManager() : nullptr;
  return presentations && presentations->GetState() == PresentationManager::Playing;
}

}  // namespace

NarrationToolLogic::NarrationToolLogic(Tool* tool) : ToolComponent(tool) {}

NarrationToolLogic::~NarrationToolLogic() = default;

// The id is drawn at the first call and kept in a static, so later calls return the same value.
std::size_t NarrationToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

Core* NarrationToolLogic::GetCore() const { return GetTool() ? GetTool()->GetCore() : nullptr; }

// A player that is not null proves that the tool and the core exist too, since it is reached
// through them. Methods that have tested the player rely on this and use GetCore() unchecked.
NarrationPlayer* NarrationToolLogic::Player() const {
  const Core* core = GetCore();
  return core ? core->GetNarrationPlayer() : nullptr;
}

// A tool list may give the tool another menu handler: then nothing is selected.
NarratorToolMenuHandler* NarrationToolLogic::Menu() const {
  return GetTool() ? dynamic_cast<NarratorToolMenuHandler*>(GetTool()->GetMenuHandler()) : nullptr;
}

void NarrationToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_playIcon = textures.GetTexture("playIcon.pvr", true);
  m_pauseIcon = textures.GetTexture("pauseIcon.pvr", true);
  m_recordIcon = textures.GetTexture("captureIcon.pvr", true);
  m_stopIcon = textures.GetTexture("stopIcon.pvr", true);
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);
  // The callbacks are built once and kept as members, so Update can hand out the same ones each
  // frame. They capture this and must not be called after the component is gone.
  m_play = [this] { Play(); };
  m_pause = [this] { Pause(); };
  m_record = [this] { StartRecording(); };
  m_stop = [this] { Stop(); };
  m_fastForward = [this] { FastForward(); };
  m_nextSlide = [this] { NextSlide(); };
  m_previousSlide = [this] { PreviousSlide(); };
  m_save = [this] { Save(); };
  m_discard = [this] { Discard(); };

  // A tool without a radial menu still gets its icons and callbacks; the Show methods repeat this
  // test and then do nothing. Sections 0 and 1 stay unset here because they depend on the player's
  // state, which Update reads.
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonLabel(Cancel, "Cancel");
  radial->SetButtonIcon(Next, m_nextIcon);
  radial->SetButtonCallback(Next, RadialMenuComponent::Select, m_nextSlide);
  radial->SetButtonLabel(Next, "Next Slide");
  radial->SetButtonIcon(Previous, m_previousIcon);
  radial->SetButtonCallback(Previous, RadialMenuComponent::Select, m_previousSlide);
  radial->SetButtonLabel(Previous, "Previous Slide");
}

// showPlay counts only when enabled is true. A disabled section gets no icon, an empty function
// and an empty label, so nothing of the previous state stays behind in it.
void NarrationToolLogic::ShowPlayPauseButton(bool enabled, bool showPlay) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(PlayPause, enabled ? (showPlay ? m_playIcon : m_pauseIcon) : nullptr);
  radial->SetButtonCallback(PlayPause, RadialMenuComponent::Select,
                            enabled ? (showPlay ? m_play : m_pause) : std::function<void()>());
  radial->SetButtonLabel(PlayPause, enabled ? (showPlay ? "Play" : "Pause") : "");
}

void NarrationToolLogic::ShowRecordStopButton(bool enabled, bool showRecord) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(RecordStop, enabled ? (showRecord ? m_recordIcon : m_stopIcon) : nullptr);
  radial->SetButtonCallback(RecordStop, RadialMenuComponent::Select,
                            enabled ? (showRecord ? m_record : m_stop) : std::function<void()>());
  radial->SetButtonLabel(RecordStop, enabled ? (showRecord ? "Record" : "Stop") : "");
}

// Undoes ShowFastForwardButton: both sections get their icons and labels back and react to Select
// instead of Hold.
void NarrationToolLogic::ShowSlideButtons() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(Previous, m_previousIcon);
  radial->SetButtonCallback(Previous, RadialMenuComponent::Select, m_previousSlide);
  radial->SetButtonLabel(Previous, "Previous Slide");
  radial->SetButtonIcon(Next, m_nextIcon);
  radial->SetButtonCallback(Next, RadialMenuComponent::Select, m_nextSlide);
  radial->SetButtonLabel(Next, "Next Slide");
}

// Fast forward has to act for as long as the button is down, hence Hold instead of Select.
// Previous is emptied, since slides cannot be stepped during playback; NextSlide and PreviousSlide
// also refuse in that state.
void NarrationToolLogic::ShowFastForwardButton() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(Previous, nullptr);
  radial->SetButtonCallback(Previous, RadialMenuComponent::Hold, std::function<void()>());
  radial->SetButtonLabel(Previous, "");
  radial->SetButtonIcon(Next, m_nextIcon);
  radial->SetButtonCallback(Next, RadialMenuComponent::Hold, m_fastForward);
  radial->SetButtonLabel(Next, "Fast Forward");
}

// Minutes are not wrapped into hours: 125 of 3700 seconds gives 2:05 and 61:40 between the tags.
// Even the largest unsigned values need fewer than 50 characters, so the buffer cannot cut the
// text.
std::string NarrationToolLogic::TimeText(unsigned elapsed, unsigned total) {
  char text[96];
  std::snprintf(text, sizeof text, "<c#aaaaaaff>%u:%02u</c> <b>/ %u:%02u</b>", elapsed / 60, elapsed % 60, total / 60,
                total % 60);
  return text;
}

void NarrationToolLogic::Update(float dt) {
  Core* core = GetCore();
  NarrationPlayer* player = Player();
  if (!core || !player) return;
  // The state is read once, so the drawing, the sections and the prompt of this frame agree even
  // if a call below changes the player.
  const int state = player->GetState();
  const QX::VR::IControllerPtr controller = GetTool()->GetController();

  if (controller) {
    const QX::VRWorldTransform* world = core->GetVRWorldTransform();
    const glm::vec3 tip = GetControllerTipPosition(controller);
    // The tip drawings use the axes of the pose after the world rotation, so they turn with the
    // world. Forward is the negative z axis.
    const glm::mat4 pose = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
    const glm::vec3 x(pose[0]), y(pose[1]), z(pose[2]);
    const glm::vec3 forward = -z;
    const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
    // Nothing shows in a key-frame film.
    if (!keyFrames || !keyFrames->GetIsCapturing()) {
      const MultiplayerClient* client = core->GetMultiplayerClient();
      if (!client || !client->GetIsMuted()) DrawMeter(tip, x, forward);
      DrawTime(tip, y, z, state);
      if (state == NarrationPlayer::Recording) DrawLight(tip, x, forward, dt);
    }
  }

  // The starting values serve the default branch, which Recorded shares with unknown states: both
  // sections are shown, as Play and Record. Unknown states are logged further down.
  bool play = true, record = true;
  switch (state) {
    case NarrationPlayer::Idle: {
      const NarratorToolMenuHandler* menu = Menu();
      // Without a menu handler or a selection there is nothing to play, so the section is cleared
      // while Idle.
      play = menu && !menu->GetSelectedName().empty();
      ShowRecordStopButton(true, true);
      ShowPlayPauseButton(play, true);
      ShowSlideButtons();
      break;
    }
    case NarrationPlayer::Recording:
      ShowRecordStopButton(true, false);
      ShowPlayPauseButton(false, true);
      ShowSlideButtons();
      break;
    case NarrationPlayer::Playing:
      ShowRecordStopButton(true, false);
      ShowPlayPauseButton(true, false);
      ShowFastForwardButton();
      break;
    case NarrationPlayer::Paused:
      ShowRecordStopButton(true, false);
      ShowPlayPauseButton(true, true);
      ShowSlideButtons();
      break;
    default:
      ShowPlayPauseButton(play, true);
      ShowRecordStopButton(record, true);
      break;
  }

  // Runs in every state, because Save and Discard raise the hide flags and the player may have
  // left Recorded by the time this hand gets its turn.
  if (controller) HidePrompt(controller);

  if (state == NarrationPlayer::Recorded) {
    // Registering the panel is tied to the step into Recorded, while the prompt below is set up
    // again on each frame of that state.
    if (m_previousState != NarrationPlayer::Recorded) {
      if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) radial->RegisterPanel(GetTool()->IsRight());
    }
    if (ConfirmationPrompt* prompt = core->GetConfirmationPrompt()) {
      prompt->SetAcceptCallback(m_save);
      prompt->SetRejectCallback(m_discard);
      prompt->SetAcceptText("Save");
      prompt->SetRejectText("Delete");
      prompt->Open(false);
    }
  } else if (state < NarrationPlayer::Idle || state > NarrationPlayer::Recorded) {
    LOG_WITH_POSITION(LOG_ERROR, "Unhandled state in NarrationToolLogic::Update()");
  }
  m_previousState = player->GetState();
}

// The flags are a pair, first for the right hand and second for the left. The pair is read, this
// hand's half is cleared and the whole is written back, so the other hand's request survives until
// its own tool runs. The caller must have checked the player.
void NarrationToolLogic::HidePrompt(const QX::VR::IControllerPtr& controller) {
  NarrationPlayer* player = Player();
  std::pair<bool, bool> hide = player->GetHidePrompt();
  const bool right = controller->m_isRight;
  bool& own = right ? hide.first : hide.second;
  if (own) {
    if (VirtualDisplay* display = GetCore()->GetVirtualDisplay()) display->SetViewVisible(kRadialView + (right ? 1 : 0), false);
  }
  own = false;
  player->SetHidePrompt(hide);
}

void NarrationToolLogic::DrawMeter(const glm::vec3& tip, const glm::vec3& x, const glm::vec3& forward) {
  GeometryRenderer* renderer = GetCore()->GetGeometryRenderer();
  const AudioScene* scene = GetCore()->GetAudioScene();
  if (!renderer) return;
  // The amplitude is at least 1, so silence or a missing scene still draws short bars. An
  // amplitude of 1000 gives lengths of 0.006, 0.031, 0.051, 0.041 and 0.011. The middle bar
  // reaches the cap first, at 1980: 1980 * 5e-5 + 0.001 = 0.1.
  const float amplitude = float(std::max(1, scene ? scene->GetCaptureAmplitude() : 0));
  for (int i = 0; i < 5; ++i) {
    float length = std::min(kMaxBar, amplitude * kGains[i] + kBarBase);
    // The kept levels never rise: the bars show the new length.
    if (m_levels[i] > length) length = std::min(kMaxBar, m_levels[i]);
    // i - 2 centres the five bars on the tip, at offsets of -0.05, -0.025, 0, 0.025 and 0.05 along
    // x.
    const glm::vec3 base = tip + kBarSpacing * float(i - 2) * x;
    renderer->AddVertex(base, kVertexSize, kBarNear);
    renderer->AddVertex(base + length * forward, kVertexSize, kBarFar);
    // Each bar is committed as its own strip; otherwise its vertices would be joined to those of
    // the next bar.
    renderer->CommitLineStrip();
  }
}

void NarrationToolLogic::DrawTime(const glm::vec3& tip, const glm::vec3& y, const glm::vec3& z, int state) {
  Core* core = GetCore();
  const VRSelector* selector = core->GetVRSelector();
  const VirtualDisplay* display = core->GetVirtualDisplay();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const int view = kRadialView + (controller && controller->m_isRight ? 1 : 0);
  // The time belongs to the radial menu of this hand and is drawn only while that view is visible
  // on the virtual display.
  if (!selector || !selector->ShouldUseVirtualDisplay() || !display || !display->IsViewVisible(view)) return;
  if (state != NarrationPlayer::Playing && state != NarrationPlayer::Paused) return;
  const NarrationPlayer* player = Player();
  const PresentationManager* presentations = core->GetPresentationManager();
  const bool presentation = PresentationPlays(core);
  const std::string& name = player->GetPlayingName();
  double elapsed = player->GetElapsedSeconds();
  int total = 0;
  if (presentation) {
    // The time within the whole presentation, against its length.
    elapsed = name.empty() ? 0.0 : elapsed + presentations->GetElapsedPresentationTime(name);
    total = presentations->GetCurrentPlayingPresentationDuration();
  } else {
    // A narration's length is read from its file once per playback.
    if (m_totalFor != name || name.empty()) {
      m_totalFor = name;
      m_total = name.empty() ? 0 : player->GetRecordingDurationSeconds(name);
    }
    total = m_total;
  }
  // Both values are raised to at least 0 first, because converting a negative double to unsigned
  // is undefined.
  const std::string text = TimeText(unsigned(std::max(0.0, elapsed)), unsigned(std::max(0, total)));
  // The text changes once a second at most in normal playback, so the texture is kept between
  // frames. A null texture is tried again at the next frame, for example when no GL context was
  // current.
  if (text != m_timeText || !m_timeTexture) {
    TextEngine& engine = TextEngine::GetInstance();
    const int style = engine.GetStyleIndex("Large");
    m_timeText = text;
    m_timeSize = engine.MeasureText(text, glm::ivec4(0), style);
    LabelTextureFactory* labels = core->GetLabelTextureFactory();
    m_timeTexture = labels && Platform::HasCurrentGLContext()
                        ? labels->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 255.0f), style,
                                             m_timeSize, true)
                        : nullptr;
  }
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!renderer || !m_timeTexture) return;
  renderer->AddVertex(tip + 0.075f * y + 0.01f * z, 0.00025f, glm::ivec4(0, 0, 0, 255));
  renderer->SetTexture(m_timeTexture, m_timeSize, m_timeSize / 2);
  renderer->CommitBillboards();
}

void NarrationToolLogic::DrawLight(const glm::vec3& tip, const glm::vec3& x, const glm::vec3& forward, float dt) {
  // The time moves on even when there is no renderer. The red value is |sin(t)| * 255: 0 at the
  // start, full near t = 1.57 and dark again near 3.14.
  m_blinkTime += dt;
  if (m_blinkTime == FLT_MAX || std::isnan(m_blinkTime)) m_blinkTime = 0.0f;
  GeometryRenderer* renderer = GetCore()->GetGeometryRenderer();
  if (!renderer) return;
  const int red = int(std::abs(std::sin(m_blinkTime)) * 255.0f);
  renderer->AddVertex(tip - 0.1f * x + 0.005f * forward, kVertexSize, glm::ivec4(red, 0, 0, 255));
  renderer->CommitPoints();
}

void NarrationToolLogic::Play() {
  NarrationPlayer* player = Player();
  if (!player) return;
  // Paused comes before the selection, so a paused narration goes on even if something else has
  // been selected since.
  if (player->GetState() == NarrationPlayer::Paused) {
    player->ResumePlaying();
    return;
  }
  const NarratorToolMenuHandler* menu = Menu();
  if (!menu || menu->GetSelectedName().empty()) return;
  if (menu->IsPresentationSelected()) {
    if (PresentationManager* presentations = GetCore()->GetPresentationManager())
      presentations->PlayPresentation(NarratorToolMenuHandler::PresentationName(menu->GetSelectedName()), 0);
  } else {
    player->Play(menu->GetSelectedName());
  }
}

void NarrationToolLogic::Pause() {
  if (NarrationPlayer* player = Player()) player->PausePlaying();
}

// The menu's NewRecordingName picks the name, so a recording started here is named like one
// started from the panel.
void NarrationToolLogic::StartRecording() {
  Core* core = GetCore();
  NarrationPlayer* player = Player();
  if (!player) return;
  // Not while a session is connected or records.
  if (const MultiplayerClient* client = core->GetMultiplayerClient();
      client && (client->GetState() == MultiplayerClient::Connected ||
                 client->GetState() == MultiplayerClient::Recording))
    return;
  player->RecordWithCountdown(NarratorToolMenuHandler::NewRecordingName(core));
}

void NarrationToolLogic::Stop() {
  NarrationPlayer* player = Player();
  if (!player) return;
  const int state = player->GetState();
  if (state == NarrationPlayer::Recording) {
    player->StopRecording();
  } else if (state == NarrationPlayer::Playing || state == NarrationPlayer::Paused) {
    player->StopPlaying();
    // The narration is stopped first, then the presentation it may belong to. Idle and Recorded
    // fall through both branches; a finished recording is answered by the prompt instead.
    if (PresentationPlays(GetCore())) GetCore()->GetPresentationManager()->StopPlaying(false);
  }
}

void NarrationToolLogic::FastForward() {
  const KeyFrameManager* keyFrames = GetCore() ? GetCore()->GetKeyFrameManager() : nullptr;
  // Fast forward is refused while a key-frame film is captured, so the button cannot change its
  // timing.
  if (keyFrames && keyFrames->GetIsCapturing()) return;
  if (NarrationPlayer* player = Player()) {
    player->SetNextTimeMultiplier(kFastForward);
    player->SetFastForwardPressed(true);
  }
}

// A slide step first puts the podium into Recorder mode, then moves the preview. Paused and
// Recording allow it, Playing does not.
void NarrationToolLogic::NextSlide() {
  NarrationPlayer* player = Player();
  if (!player || player->GetState() == NarrationPlayer::Playing) return;
  Core* core = GetCore();
  if (Podium* podium = core->GetPodium(); podium && podium->GetMode() != Podium::Recorder)
    podium->SetMode(Podium::Recorder);
  if (Preview* preview = core->GetPreview()) preview->Next();
}

void NarrationToolLogic::PreviousSlide() {
  NarrationPlayer* player = Player();
  if (!player || player->GetState() == NarrationPlayer::Playing) return;
  Core* core = GetCore();
  if (Podium* podium = core->GetPodium(); podium && podium->GetMode() != Podium::Recorder)
    podium->SetMode(Podium::Recorder);
  if (Preview* preview = core->GetPreview()) preview->Previous();
}

void NarrationToolLogic::Save() {
  NarrationPlayer* player = Player();
  if (!player) return;
  player->SaveRecording();
  // Both halves are raised, so each hand closes its own radial view at its next Update.
  player->SetHidePrompt({true, true});
}

void NarrationToolLogic::Discard() {
  NarrationPlayer* player = Player();
  if (!player) return;
  player->DiscardRecording();
  player->SetHidePrompt({true, true});
  // While recording, the menu handler selects the running recording by name. Once that is
  // discarded the name stands for nothing that could be played, so the selection goes as well.
  if (NarratorToolMenuHandler* menu = Menu()) menu->ClearSelection();
}
