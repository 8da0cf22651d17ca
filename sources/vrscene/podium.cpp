/*
 * Places a ring of buttons, handles and labels in front of the headset wearer and decides each
 * frame which of them show. The constructor builds the buttons from the kButtons table and
 * registers the grab points; Update then works out visibility, position, basis, colours and
 * labels, in that order, and finally lets the buttons draw themselves. Draw(queue) renders the
 * instance data left by the last Update. The drawing helpers read m_position and m_basis, so both
 * must be current before they are called.
 */
#include "vrscene/podium.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "platform/glcontext.h"
#include "presentations/preview.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxscene/qxrenderable.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/dronecamera.h"
#include "vrscene/imagearc.h"
#include "vrscene/imagerender.h"
#include "vrscene/podiumbutton.h"
#include "vrscene/vrselector.h"

namespace {

// Only an index: ApplyBaseColors turns it into the GUI colour variable of the same name, so a
// changed variable shows on the next full update.
enum BaseColor { Malibu, Cerise, YellowSea };

// Degrees and radius give the place on the ring, measured from the podium's position; an empty
// label means that no text is set.
struct ButtonSpec {
  const char* name;
  float degrees;
  float radius;
  const char* label;
  BaseColor color;
};

// In the order they are created and registered.
constexpr ButtonSpec kButtons[] = {
    {"prevSlide", 60.0f, 0.6f, "", Cerise},
    {"nextSlide", 50.0f, 0.6f, "", Malibu},
    {"autoScroll", 125.0f, 0.7f, "Auto Scroll OFF", Cerise},
    {"prevScript", 130.0f, 0.6f, "", Cerise},
    {"nextScript", 120.0f, 0.6f, "", Malibu},
    {"record", 90.0f, 0.5f, "Start Recording", Cerise},
    {"recordAccept", 80.0f, 0.5f, "Save Narration", Malibu},
    {"recordDecline", 100.0f, 0.5f, "Delete Narration", Cerise},
    {"minimize", 130.0f, 0.5f, "Minimize Podium", YellowSea},
    {"fullScript", 120.0f, 0.5f, "Display Full Script", YellowSea},
    {"toggleTeleprompter", 105.0f, 0.6f, "Toggle Teleprompter", YellowSea},
    {"toggleDroneCamera", 105.0f, 0.7f, "Toggle Studio Camera", YellowSea},
    {"toggleFixedPosition", 50.0f, 0.5f, "Toggle Fixed Location", YellowSea},
    {"resetPosition", 0.0f, 0.0f, "Reset Podium Position", YellowSea},
    {"showPreview", 65.0f, 0.5f, "Show Slides", Cerise},
    {"stateSwitch", 90.0f, 0.7f, "Current Mode: Recorder", YellowSea},
    {"togglePlay", 90.0f, 0.5f, "Paused", Cerise},
    {"stop", 105.0f, 0.5f, "Stop", Cerise},
    {"toggleFastForward", 80.0f, 0.5f, "Fast Forward", Cerise},
    {"resetTeleprompterPosition", 70.0f, 0.7f, "Reset Teleprompter", YellowSea},
};

// Indexed by Podium::Label, so the order here must follow that enum; the textures and sizes are
// stored under the same index.
constexpr const char* kLabelTexts[Podium::LabelCount] = {"Scripts",           "Slides",       "Move Teleprompter",
                                                         "Move Studio Camera", "Move Podium", "Resume"};
// Node names inside the button model. The constructor prepares these nodes and StartButtonFrame
// empties them, so both must use the same list.
constexpr const char* kButtonParts[] = {"Sphere", "Cylinder", "Cylinder.001"};
const glm::ivec4 kHandleColor(80, 80, 210, 255);
const glm::ivec4 kWhite(255, 255, 255, 255);

// Clears only the translation column; a scale in the matrix would stay in the result.
glm::mat4 Rotation(const glm::mat4& m) {
  glm::mat4 r = m;
  r[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  return r;
}

}  // namespace

// Works without a core and without a GL context; what depends on them is then left null or empty.
// The models are loaded before CreateButtons because the buttons are handed the model pointer, and
// the buttons exist before their points are registered with the scene.
Podium::Podium(Core* core) : m_core(core) {
  m_podiumOffset = ConfigManager::GetVariable<glm::vec2>("podiumOffset");

  // Models need the context to upload; a session without one draws none.
  if (Platform::HasCurrentGLContext()) {
    QX::IMaterialFactory* factory = core ? core->GetMaterialFactory() : nullptr;
    m_ringModel = QX::LoadSceneModel(kRingModel, factory, "the podium's ring is not drawn.");
    m_playButtonModel = QX::LoadSceneModel(kPlayButtonModel, factory, "the resume button is not drawn.");
    m_buttonModel = QX::LoadSceneModel(kButtonModel, factory, "the podium's buttons are not drawn.");
    if (m_buttonModel) {
      m_buttonModel->SetUploadFlag(true);
      // A second local matrix makes the render queue keep the instance
      // buffers filled here instead of uploading the part's own instance.
      for (const char* part : kButtonParts) {
        if (QX::SceneNode* node = m_buttonModel->FindNode(part); node && !node->m_localMatrices.empty()) {
          node->m_localMatrices.push_back(node->m_localMatrices[0]);
        }
      }
    }
  }

  CreateButtons();

  m_moveHandle = std::make_shared<InteractivePoint>();
  m_moveHandle->SetRadius(0.03f);
  m_teleprompterHandle = std::make_shared<InteractivePoint>();
  m_studioCameraHandle = std::make_shared<InteractivePoint>();
  m_resumePoint = std::make_shared<FixedInteractivePoint>();
  m_resumePoint->SetRadius(0.045f);
  // Hidden at start, as the first update would leave them.
  for (const std::shared_ptr<InteractivePoint>& handle : {m_moveHandle, m_teleprompterHandle, m_studioCameraHandle}) {
    handle->enabled = false;
  }
  m_resumePoint->enabled = false;
  // Captures core rather than the podium and looks up the player at the moment of the grab. A grab
  // in a state other than Paused does nothing.
  m_resumePoint->SetOnGrab([core]() {
    NarrationPlayer* player = core ? core->GetNarrationPlayer() : nullptr;
    if (player && player->GetState() == NarrationPlayer::Paused) player->ResumePlaying();
  });

  if (Platform::HasCurrentGLContext()) {
    m_previousIcon = QX::TextureManager::GetInstance().GetTexture("previous_icon.pvr", true);
    m_nextIcon = QX::TextureManager::GetInstance().GetTexture("next_icon.pvr", true);
  }
  if (LabelTextureFactory* labels = core ? core->GetLabelTextureFactory() : nullptr) {
    for (size_t i = 0; i < LabelCount; ++i) {
      // The size comes back through the last argument and later serves as the texture region of
      // the label's billboard.
      m_labelTextures[i] = labels->GetWhiteLabel(kLabelTexts[i], "Medium", m_labelSizes[i]);
    }
  }

  InstallActions();

  if (ObjectScene* scene = core ? core->GetObjectScene() : nullptr) {
    for (const auto& [name, button] : m_buttons) scene->AddObject(button->GetInteractivePoint(), "Default");
    scene->AddObject(m_moveHandle, "Default");
    scene->AddObject(m_teleprompterHandle, "Default");
    scene->AddObject(m_studioCameraHandle, "Default");
    scene->AddObject(m_resumePoint, "Default");
  }

  // Two preview rows exist from here on: the one core already had serves the recorder, the new one
  // the viewer. SetMode switches core between them, and the destructor relies on these two
  // pointers to tell which one to delete.
  m_recorderPreview = core ? core->GetPreview() : nullptr;
  m_viewerPreview = new ScenePreview();
  m_viewerPreview->SetCore(core);
  m_viewerPreview->Init();
}

Podium::~Podium() {
  // Written back under the key the constructor reads, so a distance and height set by dragging
  // carry over to the next podium.
  ConfigManager::SetVariable("podiumOffset", m_podiumOffset);
  for (std::unique_ptr<QX::SceneNode>* model : {&m_ringModel, &m_playButtonModel, &m_buttonModel}) {
    if (*model) (*model)->Clear();
    model->reset();
  }
  // The preview core points to at this moment is left alone and the other one is deleted. After
  // SetMode(Viewer), for example, core holds the viewer row and the recorder row is deleted here.
  if (m_core && m_recorderPreview == m_core->GetPreview()) {
    delete m_viewerPreview;
  } else {
    delete m_recorderPreview;
  }
  // The object scene may outlive the podium: its points must not call back into it.
  for (const auto& [name, button] : m_buttons) {
    button->GetInteractivePoint()->enabled = false;
    button->GetInteractivePoint()->onGrab = nullptr;
    delete button;
  }
  // The resume point has a derived pointer type, so it is converted to give the list a single
  // element type.
  for (const std::shared_ptr<InteractivePoint>& handle : {m_moveHandle, m_teleprompterHandle, m_studioCameraHandle,
                                                          std::shared_ptr<InteractivePoint>(m_resumePoint)}) {
    handle->enabled = false;
    handle->onGrab = nullptr;
  }
}

// Creates the buttons hidden; Update decides later which to show. The podium owns them through raw
// pointers in m_buttons, and the destructor deletes them.
void Podium::CreateButtons() {
  for (const ButtonSpec& spec : kButtons) {
    auto* button = new PodiumButton(m_core, m_buttonModel.get());
    button->m_placement = glm::vec3(spec.degrees, spec.radius, 0.0f);
    if (spec.label[0] != '\0') {
      button->SetLabel(spec.label, "Medium");
      button->m_hasLabel = true;
    }
    button->SetShown(false);
    // Names in kButtons must be unique: emplace keeps the first entry, so a second button of the
    // same name would be owned by nobody.
    m_buttons.emplace(spec.name, button);
  }
  // This button rides on the hand instead of the ring. With an explicit position its placement is
  // a point in space, not degrees and radius, and Update rewrites it each frame in VR.
  PodiumButton* reset = m_buttons.at("resetPosition");
  reset->SetLabel("Reset Podium Position", "ControllerLabel");
  reset->m_isExplicitPosition = true;
  reset->m_drawModel = false;
  reset->m_sphereSize = 0.015f;
}

// Returns null for an unknown name, whereas the at() lookups in this class throw; a name removed
// from kButtons must also go from those.
PodiumButton* Podium::GetButton(const std::string& name) const {
  const auto found = m_buttons.find(name);
  return found == m_buttons.end() ? nullptr : found->second;
}

// Switches the preview row, the image group and the arc together, so that they show the same
// content. Other mode values are stored but leave all three as they are.
void Podium::SetMode(int mode) {
  m_mode = mode;
  if (mode != Recorder && mode != Viewer) return;
  const bool recorder = mode == Recorder;
  if (m_core) {
    // The row left behind stops rebuilding; its images are hidden with their group.
    Preview* other = recorder ? m_viewerPreview : m_recorderPreview;
    // The second test matters when both pointers are the same preview: it must not be switched off
    // just before core is given it.
    if (other && other != (recorder ? m_recorderPreview : m_viewerPreview)) other->SetActive(false);
    m_core->SetPreview(recorder ? m_recorderPreview : m_viewerPreview);
  }
  if (ImageRender* images = m_core ? m_core->GetImageRender() : nullptr) {
    // Group 0 belongs to the recorder and group 1 to the viewer; one is shown and the other hidden
    // in the same step.
    images->SetGroupShown(recorder ? 0 : 1, true);
    images->SetGroupShown(recorder ? 1 : 0, false);
  }
  if (ImageArc* arc = m_core ? m_core->GetImageArc() : nullptr) arc->ResetSlots();
}

// Update calls this every frame, so SetLabel is reached only when the text differs. A new style
// with unchanged text is therefore not applied.
void Podium::Relabel(PodiumButton* button, const std::string& text, const char* style) {
  if (button->GetLabelText() != text) button->SetLabel(text, style);
}

// Leaves the resume button alone, because Update has already set it for this frame and it must
// stay usable while the rest is hidden.
void Podium::HideParts() {
  if (m_ringModel) m_ringModel->m_visible = false;
  m_moveHandle->enabled = false;
  m_teleprompterHandle->enabled = false;
  m_studioCameraHandle->enabled = false;
  for (const auto& [name, button] : m_buttons) button->SetShown(false);
  // The arc follows m_isShown, not this call: when the player hides the interfaces of a shown
  // podium, the arc stays visible.
  if (ImageArc* arc = m_core ? m_core->GetImageArc() : nullptr) arc->SetVisible(m_isShown);
}

void Podium::HideAll() {
  HideParts();
  if (Preview* preview = m_core ? m_core->GetPreview() : nullptr) preview->SetActive(m_isShown);
}

// Resets every button to its base colour. Update runs this before it colours the buttons that
// reflect a state, since a later call would wipe those colours out.
void Podium::ApplyBaseColors(const glm::vec4& malibu, const glm::vec4& cerise, const glm::vec4& yellowSea) {
  for (const ButtonSpec& spec : kButtons) {
    const glm::vec4& color = spec.color == Malibu ? malibu : spec.color == Cerise ? cerise : yellowSea;
    m_buttons.at(spec.name)->m_color = color;
  }
}

void Podium::DrawBillboard(const std::shared_ptr<QX::Texture>& texture, const glm::vec3& at, float size,
                           const glm::ivec2& region, const glm::ivec2& half) {
  GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!geometry) return;
  geometry->AddVertex(at, size, kWhite);
  geometry->SetTexture(texture, region, half);
  geometry->CommitBillboards();
}

// Lifted 0.05 along the basis' up axis, so that the icon floats above the button at the same angle
// and radius.
void Podium::DrawIcon(const std::shared_ptr<QX::Texture>& texture, float degrees, float radius) {
  const glm::vec3 at = PodiumButton::RingPoint(m_basis, m_position, degrees, radius) + 0.05f * glm::vec3(m_basis[2]);
  DrawBillboard(texture, at, 0.0001f, glm::ivec2(256, 256), glm::ivec2(128, 128));
}

void Podium::DrawLabel(Label label, float degrees, float radius, float height) {
  const glm::vec3 at = PodiumButton::RingPoint(m_basis, m_position, degrees, radius) + height * glm::vec3(m_basis[2]);
  const glm::ivec2& size = m_labelSizes[static_cast<size_t>(label)];
  DrawBillboard(m_labelTextures[static_cast<size_t>(label)], at, 0.0005f, size, size / 2);
}

void Podium::DrawHandleSphere(const glm::vec3& at) {
  GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!geometry) return;
  geometry->AddVertex(at, 0.03f, kHandleColor);
  geometry->CommitSWCSpheres();
}

// Works like a joystick: the distance the handle is pulled from its rest point is a speed, and the
// result is the movement for this frame. A pull of 0.2 with dt = 0.01 gives 0.002. A handle that
// is not grabbed snaps back to rest and gives zero.
glm::vec3 Podium::DriveHandle(InteractivePoint& handle, Label label, float degrees, float dt) {
  DrawLabel(label, degrees, 0.6f, 0.15f);
  const glm::vec3 right(m_basis[0]), forward(m_basis[1]), up(m_basis[2]);
  const glm::vec3 anchor = m_position - 0.6f * forward + 0.1f * up;
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(degrees), up);
  // The rest point lies on a circle of radius 0.6 whose centre is 0.6 behind the podium and 0.1
  // above it. At 90 degrees the turned right axis equals forward, the two 0.6 cancel out and the
  // handle rests 0.1 straight above the podium's position.
  const glm::vec3 rest = anchor + 0.6f * glm::vec3(turn * glm::vec4(right, 0.0f));
  glm::vec3 pull(0.0f);
  if (handle.grabbed) {
    const glm::vec3 p = handle.position;
    pull = p - rest;
    if (GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr) {
      geometry->AddOpaqueVertex(p, 0.0025f, glm::ivec3(255, 0, 0));
      // The line starts at the handle and runs on by the pull, so its length and direction show
      // the speed being applied.
      geometry->AddOpaqueVertex(p + pull, 0.0025f, glm::ivec3(255, 0, 0));
      geometry->CommitLineStrip();
    }
    handle.SetPositionAndRotation(p, glm::mat4(1.0f));
  } else {
    handle.SetPositionAndRotation(rest, glm::mat4(1.0f));
  }
  DrawHandleSphere(handle.position);
  return pull * dt;
}

// Empties the per-frame instance lists of the model and its parts. It must run before the buttons
// draw themselves, or the instances of earlier frames would pile up.
void Podium::StartButtonFrame() {
  if (!m_buttonModel) return;
  m_buttonModel->m_localMatrices.clear();
  for (const char* part : kButtonParts) {
    if (QX::SceneNode* node = m_buttonModel->FindNode(part)) {
      for (QX::RenderProxy& proxy : node->m_proxies) proxy.ClearInstances();
    }
  }
}

// Settles the resume button first, since it must work even when one of the early returns below
// ends the update. After those returns, visibility and labels are set with or without VR, while
// placement and drawing need VR.
void Podium::Update(float dt) {
  VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  const bool vr = selector && selector->ShouldUseVirtualDisplay();
  NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const int state = player ? player->GetState() : NarrationPlayer::Idle;
  QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;

  // The resume button rides on the secondary hand while a narration is paused.
  const bool paused = state == NarrationPlayer::Paused && vr;
  if (m_playButtonModel) m_playButtonModel->m_visible = paused;
  m_resumePoint->enabled = paused;
  if (paused) {
    const glm::mat4 r = Rotation(m_secondaryHandRotation);
    // Sits 0.1 along the hand's x axis and 0.05 against its z axis. The grab point and the model
    // get the same place, so what is seen is what can be grabbed.
    const glm::vec3 t = m_secondaryHandPosition + 0.1f * glm::vec3(r[0]) - 0.05f * glm::vec3(r[2]);
    m_resumePoint->SetPositionAndRotation(t, r);
    if (m_playButtonModel) {
      glm::mat4 local = r;
      local[3] = glm::vec4(t, 1.0f);
      m_playButtonModel->m_localMatrices[0] = local;
      m_playButtonModel->MarkDirty();
      // Read after the new local matrix is set, so that the label is placed from this frame's pose
      // of the button.
      const glm::mat4& placed = m_playButtonModel->GetWorldMatrix();
      const glm::ivec2& size = m_labelSizes[Resume];
      DrawBillboard(m_labelTextures[Resume], glm::vec3(placed[3]) - 0.1f * glm::vec3(placed[2]), 0.0005f, size,
                    size / 2);
    }
  }

  Preview* preview = m_core ? m_core->GetPreview() : nullptr;
  if (!m_isShown) {
    HideAll();
    return;
  }
  if (player && player->InterfacesShouldHide()) {
    if (preview) preview->SetActive(false);
    HideParts();
    return;
  }
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  // Only the preview is switched off during a capture; ring, buttons and handles keep the state of
  // the last full update.
  if (keyFrames && keyFrames->GetIsCapturing()) {
    if (preview) preview->SetActive(false);
    return;
  }
  if (state == NarrationPlayer::Playing && m_mode != Viewer) {
    SetMode(Viewer);
    // SetMode has just given core the viewer's row. With the old pointer, the recorder's row would
    // be switched on again further down.
    preview = m_core->GetPreview();
  }

  const GUILoader& gui = GUILoader::GetInstance();
  const glm::vec4 malibu = gui.GetColorVariable("Malibu");
  const glm::vec4 cerise = gui.GetColorVariable("Cerise");
  const glm::vec4 yellowSea = gui.GetColorVariable("YellowSea");
  ApplyBaseColors(malibu, cerise, yellowSea);

  if (m_ringModel) m_ringModel->m_visible = vr;
  m_moveHandle->enabled = vr;
  if (preview) preview->SetActive(vr);
  m_teleprompterHandle->enabled = false;
  m_studioCameraHandle->enabled = false;
  // Visibility is rebuilt from nothing each frame, so a button has to be named below to show;
  // nothing lingers after a mode change.
  for (const auto& [name, button] : m_buttons) button->SetShown(false);

  for (const char* name : {"toggleFixedPosition", "showPreview", "stateSwitch", "minimize", "resetPosition"}) {
    m_buttons.at(name)->SetShown(true);
  }
  PodiumButton* minimize = m_buttons.at("minimize");
  // Placement, model, label and colour are set anew each frame, so a change made to them elsewhere
  // does not last past this point.
  minimize->m_placement = glm::vec3(130.0f, 0.5f, 0.0f);
  minimize->m_drawModel = true;
  Relabel(minimize, "Minimize Podium");
  minimize->m_color = yellowSea;

  PodiumButton* stateSwitch = m_buttons.at("stateSwitch");
  stateSwitch->m_placement = glm::vec3(90.0f, 0.7f, 0.0f);
  if (m_mode == Viewer) {
    Relabel(stateSwitch, "Current Mode: Viewer");
    Relabel(m_buttons.at("showPreview"), "Show Scenes");
    for (const char* name : {"togglePlay", "toggleFastForward", "stop"}) m_buttons.at(name)->SetShown(true);
  } else if (m_mode == Recorder) {
    Relabel(stateSwitch, "Current Mode: Recorder");
    Relabel(m_buttons.at("showPreview"), "Show Slides");
    for (const char* name : {"toggleDroneCamera", "toggleTeleprompter", "prevSlide", "nextSlide", "autoScroll",
                             "prevScript", "nextScript", "fullScript", "record"}) {
      m_buttons.at(name)->SetShown(true);
    }
    m_teleprompterHandle->enabled = true;
    m_studioCameraHandle->enabled = true;
  }
  if (!vr || !world) return;

  // Placement: the podium keeps its heading until the gaze leaves it by more than 60 degrees.
  const glm::vec3 head = world->GetWorldTrackedPoint();
  const glm::vec3 direction = m_core->GetCamera() ? m_core->GetCamera()->GetDirection() : glm::vec3(0.0f, 1.0f, 0.0f);
  glm::vec3 f(direction.x, direction.y, 0.0f);
  // Straight up or down has no heading: the last one stands.
  f = glm::length(f) > 0.0f ? glm::normalize(f) : (m_forward != glm::vec3(0.0f) ? m_forward : glm::vec3(0, 1, 0));
  if (m_forward == glm::vec3(0.0f)) {
    m_forward = f;
  } else {
    const glm::vec3 F = m_forward;
    // Rounding can push the dot product of two unit vectors slightly above 1, where acos gives
    // NaN; the clamp prevents that. The factor converts radians to degrees.
    const float theta = std::acos(std::clamp(F.x * f.x + F.y * f.y, -1.0f, 1.0f)) * 57.29578f;
    // Moves the heading a fraction dt of the way to the gaze and stops as soon as the angle is
    // back within the limit, so the podium trails the gaze instead of centring on it. With the
    // gaze 90 degrees off and dt = 0.01, the heading turns about 0.6 degrees in this frame.
    if (theta > kTurnDegrees) m_forward = glm::normalize(F + (f - F) * dt);
  }
  m_right = glm::normalize(glm::vec3(m_forward.y, -m_forward.x, 0.0f));
  if (m_moveHandle->grabbed) {
    const glm::vec3 p = m_moveHandle->position;
    // The offset holds a forward distance in x and a height relative to the head in y: a handle
    // 0.5 ahead at height 1.1, with the head at 1.7, gives (0.5, -0.6). Sideways movement is
    // dropped, and the lower bound of zero keeps the podium from going behind the wearer.
    m_podiumOffset.y = p.z - head.z;
    m_podiumOffset.x = std::max(0.0f, (p.x - head.x) * f.x + (p.y - head.y) * f.y);
  }
  m_position = head + m_podiumOffset.x * m_forward + glm::vec3(0.0f, 0.0f, m_podiumOffset.y);
  const glm::vec3 right = glm::normalize(m_right), forward = glm::normalize(m_forward);
  glm::mat4 basis(glm::vec4(right, 0.0f), glm::vec4(forward, 0.0f),
                  glm::vec4(glm::normalize(glm::cross(m_right, m_forward)), 0.0f),
                  glm::vec4(m_position.x, m_position.y, m_position.z - 0.02f, 1.0f));

  const bool fixed = ConfigManager::GetVariable<bool>("toggleFixedLocation");
  // Overrides the general list above: the reset button is offered only while the podium is fixed.
  m_buttons.at("resetPosition")->SetShown(fixed);
  glm::mat4 labelRotation(1.0f);
  if (fixed) {
    // In fixed mode the handle, not the head, holds the podium's place. A handle exactly at the
    // origin counts as not yet placed and is given the position just computed from the head.
    if (m_moveHandle->position == glm::vec3(0.0f)) {
      m_moveHandle->SetPositionAndRotation(m_position, glm::mat4(1.0f));
    } else {
      m_position = m_moveHandle->position;
    }
    labelRotation = Rotation(m_moveHandle->m_rotation);
    basis = labelRotation;
    // The small offset is turned with the handle, so the ring keeps its place relative to a tilted
    // handle.
    basis[3] = glm::vec4(m_position + glm::vec3(labelRotation * glm::vec4(0.0f, 0.05f, -0.02f, 0.0f)), 1.0f);
  }
  const glm::ivec2& moveSize = m_labelSizes[MovePodium];
  DrawBillboard(m_labelTextures[MovePodium], m_position + glm::vec3(labelRotation * glm::vec4(0, 0, 0.04f, 0)),
                0.0005f, moveSize, moveSize / 2);

  if (m_ringModel) {
    m_ringModel->m_localMatrices[0] = basis;
    m_ringModel->MarkDirty();
  }
  // The ring needed the translation, but the helpers and buttons get the position separately;
  // leaving it in the basis would mix the two.
  basis[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  m_basis = basis;

  if (m_mode == Recorder) {
    // These angles and radii repeat those of prevScript, prevSlide, nextScript and nextSlide in
    // kButtons; move an icon together with its button.
    DrawIcon(m_previousIcon, 130.0f, 0.6f);
    DrawIcon(m_previousIcon, 60.0f, 0.6f);
    DrawIcon(m_nextIcon, 120.0f, 0.6f);
    DrawIcon(m_nextIcon, 50.0f, 0.6f);
    DrawLabel(Scripts, 125.0f, 0.6f);
    DrawLabel(Slides, 55.0f, 0.6f);
  }

  if (m_showPreview) {
    ImageRender* images = m_core->GetImageRender();
    const int shown = images ? static_cast<int>(images->GetShownImages(false).size()) : 0;
    if (ImageArc* arc = m_core->GetImageArc()) {
      // With more shown images than the arc has slots, the count stops at kMaxSlots; without an
      // image renderer it is zero.
      arc->SetCount(std::min(shown, ImageArc::kMaxSlots));
      arc->SetPosition(m_position);
      arc->SetTransform(basis);
      arc->SetRadius(0.6f);
    }
  }

  PodiumButton* record = m_buttons.at("record");
  record->m_color = state == NarrationPlayer::Recording ? malibu : cerise;
  Relabel(record, state == NarrationPlayer::Recording ? "Stop Recording" : "Start Recording");
  PodiumButton* play = m_buttons.at("togglePlay");
  play->m_color = state == NarrationPlayer::Playing ? malibu : cerise;
  Relabel(play, state == NarrationPlayer::Playing ? "Playing" : "Paused");
  Teleprompter* teleprompter = m_core->GetTeleprompter();
  m_buttons.at("autoScroll")->m_color = teleprompter && teleprompter->GetIsScrolling() ? malibu : cerise;
  // Saving and deleting are offered only while a finished recording awaits a decision.
  if (state == NarrationPlayer::Recorded) {
    m_buttons.at("recordAccept")->SetShown(true);
    m_buttons.at("recordDecline")->SetShown(true);
  }

  // Hands the podium's basis to all buttons, the reset button included, which is why its own basis
  // from the hand is set only afterwards.
  for (const auto& [name, button] : m_buttons) button->m_basis = basis;

  PodiumButton* reset = m_buttons.at("resetPosition");
  const glm::mat4 hand = Rotation(m_secondaryHandRotation);
  reset->m_placement = m_secondaryHandPosition + glm::vec3(hand * glm::vec4(0.1f, -0.01f, 0.05f, 0.0f));
  reset->m_basis = hand;

  // While the podium follows the head, the handle is carried along. When fixed mode is switched
  // on, the handle therefore already has the last position and the podium stays where it stood.
  if (!fixed) m_moveHandle->SetPositionAndRotation(m_position, glm::mat4(1.0f));
  DrawHandleSphere(m_moveHandle->position);

  if (teleprompter && teleprompter->GetIsVisible()) {
    const glm::vec3 move = DriveHandle(*m_teleprompterHandle, MoveTeleprompter, 75.0f, dt);
    // The pull is added every frame, so the teleprompter keeps moving for as long as the handle is
    // held away from its rest point.
    if (m_teleprompterHandle->grabbed) teleprompter->SetPosition(teleprompter->GetPosition() + move);
  }
  DroneCamera* drone = m_core->GetDroneCamera();
  if (drone && drone->GetIsDroneEnabled() && m_mode != Viewer) {
    const glm::vec3 move = DriveHandle(*m_studioCameraHandle, MoveStudioCamera, 90.0f, dt);
    if (m_studioCameraHandle->grabbed) drone->SetDronePosition(drone->GetDronePosition() + move);
  }

  PodiumButton* fastForward = m_buttons.at("toggleFastForward");
  if (fastForward->GetInteractivePoint()->grabbed) {
    fastForward->m_color = malibu;
    if (player) {
      // Requested again on each frame the button is held, not just once at the grab.
      player->SetNextTimeMultiplier(3.0f);
      player->SetFastForwardPressed(true);
    }
  } else {
    fastForward->m_color = cerise;
  }
  m_buttons.at("resetTeleprompterPosition")->SetShown(teleprompter && teleprompter->GetIsVisible());

  StartButtonFrame();
  int index = 0;
  // The running index also counts hidden buttons, so a button keeps its number whichever others
  // are shown.
  for (const auto& [name, button] : m_buttons) button->Draw(m_position, index++);
}

// Draws the ring, then the buttons part by part, with one instance per matrix gathered in the last
// Update. Without a visible button model nothing is drawn, not even the ring.
void Podium::Draw(QX::RenderQueue& queue) {
  QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (!camera || !m_buttonModel || !m_buttonModel->m_visible) return;
  if (m_ringModel) {
    queue.AddNode(*m_ringModel);
    queue.Draw(*camera);
  }
  const std::vector<glm::mat4>& instances = m_buttonModel->m_localMatrices;
  const size_t n = instances.size();
  if (n == 0) return;
  std::vector<glm::mat4> matrices(n);
  for (int c = 0; c < m_buttonModel->GetChildCount(); ++c) {
    QX::SceneNode* part = m_buttonModel->GetChild(c);
    if (!part || part->m_localMatrices.empty()) continue;
    // A part without a colour per instance (not one of the three) is not drawn.
    const bool colored = std::all_of(part->m_proxies.begin(), part->m_proxies.end(), [&](const QX::RenderProxy& p) {
      // The upload below reads n colours from this array, so a shorter one must not get through.
      return p.GetMesh() && p.GetColors().size() >= n;
    });
    if (!colored) continue;
    // The part's own offset inside the button applies first and the button's placement second; the
    // other order would scatter the parts.
    for (size_t i = 0; i < n; ++i) matrices[i] = instances[i] * part->m_localMatrices[0];
    for (QX::RenderProxy& proxy : part->m_proxies) {
      QX::Renderable* mesh = proxy.GetMesh().get();
      mesh->SetInstanceCount(static_cast<int>(n));
      mesh->SetInstanceMatrices(matrices.data());
      mesh->SetInstanceColors(proxy.GetColors().data());
      mesh->UploadInstanceMatrices();
      mesh->UploadInstanceColors();
    }
    // Added and drawn within the loop, part by part, because the matrices array is overwritten for
    // the next part.
    queue.AddNode(*part);
    queue.Draw(*camera);
  }
}
