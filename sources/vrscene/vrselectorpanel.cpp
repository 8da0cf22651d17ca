// The VR selector's desktop panel: its widgets, the mouse it forwards, the
// actions it takes, full screen and the title over the monitor view.
#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <glm/mat4x4.hpp>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/window.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvr/qxvr.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"

namespace {

const char* const kLayout = "VRSelector.xml";
// Widget tints run from 0 to 1 with alpha last, unlike the message colours, which run from 0 to
// 255.
const glm::vec4 kIdle(1.0f, 1.0f, 1.0f, 0.39f);
const glm::vec4 kDisabled(0.3f, 0.3f, 0.3f, 0.1f);
const glm::vec4 kMuted(0.8f, 0.2f, 0.2f, 0.5f);
// Applied once by BuildPanel; RefreshPanel does not recolour the full-screen box.
const glm::vec4 kFullscreenStart(1.0f, 1.0f, 1.0f, 0.6f);
const glm::vec4 kPlain(1.0f, 1.0f, 1.0f, 1.0f);
const glm::ivec2 kCatalogueSize(2560, 1440);

// Like the two helpers below, it accepts null, so a layout that lacks a widget needs no checks at
// the call sites.
void Colour(Widget* widget, const glm::vec4& colour) {
  if (widget) widget->GetProxy().SetColor(colour);
}

void Enable(Widget* widget, bool enabled) {
  if (widget) widget->SetEnabled(enabled);
}

void SetIcon(Widget* widget, const std::shared_ptr<QX::Texture>& icon) {
  if (!widget || !widget->GetProxy().GetMaterial()) return;
  // A reference to the material's own list, so the assignment below changes what the widget draws.
  // An empty list first gets one slot, because the icon goes into slot 0.
  std::vector<std::shared_ptr<QX::Texture>>& textures = widget->GetProxy().GetMaterial()->GetTextures();
  if (textures.empty()) textures.resize(1);
  textures[0] = icon;
}

std::string Trim(const std::string& text) {
  // Taking unsigned char matters: isspace is undefined for negative values, which the bytes of
  // UTF-8 text can be where char is signed.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For text that is all blank, the forward search stops at the end and the backward one at the
  // beginning, so first is not before last and the result is empty. " a b " gives "a b".
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

// Hands one event to the panel's input widgets in a fixed order. The casts give the list a single
// element type and keep a null pointer null, which the loop then skips. The definition can stay in
// this file because its only callers, the two mouse handlers, are here too.
template <typename T>
void VRSelector::Forward(const T& event) {
  for (InputWidget* widget : {m_enableButton, m_oculusButton, m_viveButton, m_catalogueButton,
                              static_cast<InputWidget*>(m_splitEyeCheckBox),
                              static_cast<InputWidget*>(m_fullscreenCheckBox), static_cast<InputWidget*>(m_muteCheckBox)}) {
    if (widget) widget->EventReceiver_OnEvent(event);
  }
}

void VRSelector::BuildPanel() {
  delete m_root;
  // A widget the new layout lacks must not be reached through the old tree.
  m_prompt = nullptr;
  m_enableButton = m_oculusButton = m_viveButton = m_catalogueButton = nullptr;
  m_splitEyeCheckBox = m_fullscreenCheckBox = m_muteCheckBox = nullptr;
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (m_root) {
    // Logs a missing name and returns null. The casts below also give null for a widget of the
    // wrong type, and the rest of the panel code tests for null before using a widget.
    auto find = [this](const char* name) {
      Widget* widget = m_root->FindByName(name);
      if (!widget) LOG_WITH_POSITION(LOG_WARNING, "%s has no widget \"%s\"", kLayout, name);
      return widget;
    };
    // These strings are keys into the layout and have to match it letter for letter, this spelling
    // included.
    m_prompt = dynamic_cast<Label*>(find("Promt"));
    m_enableButton = dynamic_cast<InputWidget*>(find("vr_enable"));
    m_oculusButton = dynamic_cast<InputWidget*>(find("vr_oculus"));
    m_viveButton = dynamic_cast<InputWidget*>(find("vr_vive"));
    m_catalogueButton = dynamic_cast<InputWidget*>(find("catalogue"));
    m_splitEyeCheckBox = dynamic_cast<CheckBox*>(find("split_eye"));
    m_fullscreenCheckBox = dynamic_cast<CheckBox*>(find("fullscreen"));
    m_muteCheckBox = dynamic_cast<CheckBox*>(find("muteButton2D"));
    // The widgets learn the manager but take the mouse only from the selector.
    if (m_eventManager) {
      m_root->RegisterInput(m_eventManager, 1);
      m_root->UnregisterInput();
    }
  }
  // Looked up before the RefreshPanel call at the end, which sets the message in this style.
  m_messageStyle = TextEngine::GetInstance().GetStyleIndex("VRPromt");
  m_iconOff = QX::TextureManager::GetInstance().GetTexture("vr_icon_off.pvr", true);
  m_iconOn = QX::TextureManager::GetInstance().GetTexture("vr_icon_on.pvr", true);
  m_iconNotSelected = QX::TextureManager::GetInstance().GetTexture("vr_icon_notselected.pvr", true);
  Colour(m_fullscreenCheckBox, kFullscreenStart);
  // Without an event manager the panel is still built and drawn, but it gets no mouse events and
  // its actions do not come back here.
  if (m_eventManager) {
    m_eventManager->Subscribe<QX::BasicEvents::GUIAction>(this, 1);
    m_eventManager->Subscribe<QX::BasicEvents::OnMouseButtonEvent>(this, 255);
    m_eventManager->Subscribe<QX::BasicEvents::OnMouseMoveEvent>(this, 255);
  }
  RefreshPanel();
}

// Derives the look of the buttons, the split-eye box and the message afresh from m_state and the
// live back end. It keeps no record of the previous look, so it can be called at any time and
// repeatedly.
void VRSelector::RefreshPanel() {
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("AccentBrightSolid");
  const bool choosing = m_state == SelectDevice;
  Enable(m_oculusButton, choosing);
  Enable(m_viveButton, choosing);
  switch (m_state) {
    case Desktop:
      Colour(m_enableButton, kIdle);
      SetIcon(m_enableButton, m_iconOff);
      Colour(m_oculusButton, kDisabled);
      Colour(m_viveButton, kDisabled);
      Colour(m_catalogueButton, kIdle);
      break;
    case SelectDevice:
      Colour(m_enableButton, accent);
      SetIcon(m_enableButton, m_iconNotSelected);
      Colour(m_oculusButton, kIdle);
      Colour(m_viveButton, kIdle);
      Colour(m_catalogueButton, kIdle);
      break;
    // Both headset states. The catalogue button is dimmed but not disabled, so that a click can
    // still be answered with the hint to use the VR camera tool.
    default:
      Colour(m_enableButton, accent);
      SetIcon(m_enableButton, m_iconOn);
      Colour(m_oculusButton, m_state == Oculus ? accent : kDisabled);
      Colour(m_viveButton, m_state == Vive ? accent : kDisabled);
      Colour(m_catalogueButton, kDisabled);
      break;
  }
  if (m_splitEyeCheckBox) {
    const bool headset = ShouldUseVirtualDisplay();
    // The back end is asked only in a headset state, so on the desktop the box shows unchecked
    // whatever the saved setting is.
    const bool split = headset && m_vr->GetSplitEyeDisplay();
    m_splitEyeCheckBox->SetEnabled(headset);
    m_splitEyeCheckBox->SetChecked(split);
    Colour(m_splitEyeCheckBox, headset ? (split ? accent : kIdle) : kDisabled);
  }
  // Sends the stored text to the label again, which a freshly built panel needs. The message timer
  // is not touched.
  SetMessage(m_message, m_messageColor);
}

void VRSelector::ShowMuted() {
  if (!m_muteCheckBox) return;
  // Read from the client in every Update, so a mute made elsewhere shows by the next frame.
  // Without a client the box shows as not muted.
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const bool muted = client && client->GetIsMuted();
  m_muteCheckBox->SetChecked(muted);
  Colour(m_muteCheckBox, muted ? kMuted : kPlain);
}

void VRSelector::ShowFullscreen() {
  if (m_fullscreenCheckBox) m_fullscreenCheckBox->SetChecked(GetFullscreen());
}

bool VRSelector::IsBlocked() const {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  // Both conditions are needed: an ordinary capture does not block. The check guards the three VR
  // buttons only; the off timer, the automatic binding and the host call TrySetState past it.
  return keyFrames && keyFrames->GetIsCapturing() && ConfigManager::GetVariable<bool>("useHighDataQuality");
}

void VRSelector::EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) {
  if (event.button != 0) return;
  QX::GUIPointerButtonEvent forwarded;
  // Action 1 is a press; any other value is passed on as a release.
  forwarded.pressed = event.action == 1;
  Forward(forwarded);
}

glm::vec2 VRSelector::MouseToPanel(float x, float y, const QX::ScreenBufferSizes& sizes) {
  const float w = static_cast<float>(sizes.m_windowWidth);
  const float h = static_cast<float>(sizes.m_windowHeight);
  // Both axes are divided by the height, so units stay square. In a 1920 x 1080 window the top
  // left pixel gives (-1.78, 1), the centre (0, 0) and the bottom right (1.78, -1). The height
  // must not be zero.
  return {(2.0f * x - w) / h, 1.0f - 2.0f * y / h};
}

void VRSelector::EventReceiver_OnEvent(const QX::BasicEvents::OnMouseMoveEvent& event) {
  // MouseToPanel divides by this height.
  if (m_screenSizes.m_windowHeight <= 0) return;
  const glm::vec2 p = MouseToPanel(event.x, event.y, m_screenSizes);
  QX::GUIPointerMoveEvent forwarded;
  forwarded.x = p.x;
  forwarded.y = p.y;
  Forward(forwarded);
}

void VRSelector::SaveCataloguePicture() {
  CaptureManager* capture = m_core ? m_core->GetCaptureManager() : nullptr;
  if (!capture) return;
  if (m_core->GetProject()) {
    CardManager* cards = m_core->GetCardManager();
    // Made at the click and shared, because the record has to live on through the capture callback
    // and the task that saves it.
    auto card = std::make_shared<CardRecord>(cards->CreateCard());
    // A weak pointer, so the pending capture does not keep the flag alive itself: it expires
    // together with the selector, and the task then returns before it touches core.
    std::weak_ptr<bool> alive = m_alive;
    Core* core = m_core;
    capture->SetReciever(std::make_shared<CallbackCaptureReceiver>(kCatalogueSize, false, [core, card, alive](Raster) {
      TaskManager::GetInstance()->AddTask(new TaskManager::Task(
          [](std::function<void()>&) {}, [core, card, alive]() {
            if (alive.expired()) return;
            core->GetCardManager()->SaveCard(*card, core->GetCaptureManager()->GetLastRaster());
          }));
    }));
  } else {
    // WritePngFile keeps an earlier picture of the same second.
    capture->SetReciever(std::make_shared<CallbackCaptureReceiver>(kCatalogueSize, false, [](Raster picture) {
      WritePngFile(picture, QX::FileSystem::GenDateTimeSecStr() + ".png", QX::Location::UserPictures, true);
    }));
  }
  SetMessage("Saving image...", kMessageWhite);
  // Update clears the text after two seconds by its own count, not when the picture has been
  // written.
  m_messageTimer = 2.0f;
}

void VRSelector::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  const bool value = action.value != 0;
  if (name == "vr_enable") {
    // From any state but the desktop this goes back to the desktop, so changing headsets this way
    // takes a second press to reach the device choice.
    if (!IsBlocked()) TrySetState(m_state == Desktop ? SelectDevice : Desktop);
  } else if (name == "vr_oculus") {
    // The other headset's state is accepted too, which allows a direct swap, although RefreshPanel
    // enables this button only while a device is being chosen.
    if (!IsBlocked() && (m_state == SelectDevice || m_state == Vive)) {
      TrySetState(Oculus);
      RefreshPanel();
      // Read after the switch, so a failed start gives the watch the type of the desktop back end
      // that replaced the headset.
      if (Wristwatch* watch = m_core ? m_core->GetWristwatch() : nullptr) watch->SetHardwareType(m_vr->GetHardwareType());
    }
  } else if (name == "vr_vive") {
    if (!IsBlocked() && (m_state == SelectDevice || m_state == Oculus)) {
      TrySetState(Vive);
      if (Wristwatch* watch = m_core ? m_core->GetWristwatch() : nullptr) watch->SetHardwareType(m_vr->GetHardwareType());
    }
  } else if (name == "vr_tutorial") {
    if (m_state == Vive) {
      SetMessage(std::string(), kMessageWhite);
      // Pops every menu state above the bottom one, which stays.
      while (m_menuStateMachine && m_menuStateMachine->GetStateCount() > 1) {
        m_menuStateMachine->PopState();
      }
    } else {
      SetMessage("No tutorial available", kMessageRed);
    }
  } else if (name == "catalogue") {
    if (ShouldUseVirtualDisplay()) {
      SetMessage("Use VR camera tool", kMessageRed);
    } else {
      SaveCataloguePicture();
    }
  } else if (name == "split_eye") {
    m_vr->SetSplitEyeDisplay(value);
    // Saved as well, because EnterVRState reads this setting for each headset back end it brings
    // up.
    ConfigManager::SetVariable("splitEyeDisplay", value);
  } else if (name == "fullscreen") {
    // The box is corrected in the next Update from the window itself, in case the window did not
    // follow.
    SetFullscreen(value);
  } else if (name == "mute_button") {
    if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) client->SetIsMuted(value);
    Colour(m_muteCheckBox, value ? kMuted : kPlain);
  }
  RefreshPanel();
}

bool VRSelector::GetFullscreen() const {
  return Platform::GetWindowFullscreen(m_core ? m_core->GetHWND() : nullptr,
                                       ConfigManager::GetVariable<bool>("childWindow"));
}

void VRSelector::SetFullscreen(bool full) {
  Platform::SetWindowFullscreen(m_core ? m_core->GetHWND() : nullptr, full,
                                ConfigManager::GetVariable<bool>("childWindow"));
}

std::string VRSelector::GetTitleText() const {
  const VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  if (!project) return std::string();
  std::string text = "<b>" + project->GetProjectName() + "</b>";
  const std::string citation = Trim(project->GetCitation());
  // Trimmed first, so a citation made of blanks adds no empty second line.
  if (!citation.empty()) text += "\n" + citation;
  return text;
}

int VRSelector::GetTitleAlpha() const {
  // Falls fast, then slowly: 200 at 0 s, 125 at 0.25 s, 50 at 1 s, and 0 from about 1.76 s. The
  // next line turns the negative values after that into 0.
  const int alpha = static_cast<int>(200.0f - 150.0f * std::sqrt(m_titleTimer));
  return alpha < 1 ? 0 : alpha;
}

void VRSelector::Draw() {
  if (!m_root) return;
  const bool menuOpen = m_menuStateMachine && m_menuStateMachine->IsTopMenuOpen();
  // An open menu hides the panel only in the desktop states; with a headset the menus are on the
  // virtual display and leave the window free. The return skips the title as well.
  if (m_isHidden || (menuOpen && (m_state == Desktop || m_state == SelectDevice))) {
    m_root->SetEnabled(false);
    return;
  }
  m_root->SetEnabled(true);
  const float w = static_cast<float>(m_screenSizes.m_framebufferWidth);
  const float h = static_cast<float>(m_screenSizes.m_framebufferHeight);
  // A window without area would divide by zero in the projection below.
  if (w <= 0.0f || h <= 0.0f) return;
  glEnable(GL_FRAMEBUFFER_SRGB);
  glm::mat4 projection(1.0f);
  // Undoes the square units of MouseToPanel: at 1920 x 1080 the right edge, x = 1.78, times 0.5625
  // lands on 1. Drawing and mouse agree as long as the window and the framebuffer have the same
  // aspect.
  projection[0][0] = h / w;
  // The labels are drawn at the dpi they were placed with, and drawn here:
  // left in the batch they would land in whatever target renders text next.
  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  engine.SetDPI(kMonitorDPI, kMonitorDPI);
  m_root->Draw(projection, true);
  engine.Render();
  // Restored before the title, whose sizes below are worked out with the engine's own dpi.
  engine.SetDPI(dpi.x, dpi.y);

  const std::string title = GetTitleText();
  if (title.empty()) return;
  if (dpi.x <= 0 || dpi.y <= 0) return;
  // Pixels to points, 72 to the inch: 1920 x 1080 at 96 dpi gives 1440 x 810.
  const float W = w * 72.0f / static_cast<float>(dpi.x);
  const float H = h * 72.0f / static_cast<float>(dpi.y);
  const float area = W * H;
  // The first match wins, so the order matters. The 1440 x 810 points above make 1166400, which
  // passes every test and gets "Large", the style for 1000000 to 1200000.
  const char* style = area > 1200000.0f  ? "Heading2"
                      : area < 150000.0f ? "Small"
                      : area < 250000.0f ? "Regular"
                      : area < 1000000.0f ? "Medium"
                                          : "Large";
  const int styleIndex = engine.GetStyleIndex(style);
  const glm::ivec4 colour(255, 255, 255, GetTitleAlpha());
  const glm::ivec2 size = engine.MeasureText(title, colour, styleIndex);
  // The measured height is in pixels and is converted before it is taken off, so y plus the text
  // height is 0.975 H for one line or several. With H = 810 and 40 pixels at 96 dpi, y is 789.75 -
  // 30 = 759.75.
  const float y = 0.975f * H - static_cast<float>(size.y) * 72.0f / static_cast<float>(dpi.y);
  engine.DrawText(title, colour, styleIndex, glm::vec2(0.05f * W, y), 0, true);
  engine.Render();
}
