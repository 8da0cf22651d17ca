/*
 * Runs a hand-held panel: a widget layout is drawn into an offscreen surface, and that surface
 * becomes the screen of a model whose place follows a grabbable box. Controller rays are turned
 * into positions on the screen, which reach the widgets as pointer events and, on the whiteboard
 * page, become strokes. In a connected session strokes and clears travel through the shared world
 * state and are drawn when they come back; otherwise they go straight to the board texture. Init
 * must succeed before anything is visible, and in each frame PreDrawGUI has to run before Draw.
 */
#include "vrscene/tablet.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat3x3.hpp>
#include <limits>
#include <stdexcept>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/supplementalfilemanager.h"
#include "foundation/roimanager/roimanager.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/glcontext.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/histogram.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/roommanager.h"

namespace {

// The three tables run in parallel, and SetPage indexes kTabNames with the tab enum, so their
// order must match it. SelectTab builds widget names from the tab name: "Histogram" gives
// "HistogramTab", "HistogramTabLabel" and "HistogramContent".
const char* const kTabButtons[] = {"HistogramTab", "ColocalizationTab", "WhiteboardTab"};
const char* const kContentPanels[] = {"HistogramContent", "ColocalizationContent", "WhiteboardContent"};
const char* const kTabNames[] = {"Histogram", "Colocalization", "Whiteboard"};
const std::vector<std::string> kChannelLabels = {"#1", "#2", "#3", "#4"};
const glm::vec4 kRadioColour(0.298f, 0.616f, 0.741f, 1.0f);
constexpr glm::vec3 kBoxSize(0.46f, 0.03f, 0.32f);
// The insets centre the screen on the box: 0.415 + 2 * 0.0225 = 0.46 and 0.30 + 2 * 0.01 = 0.32,
// the width and depth in kBoxSize. A change to one size needs the others adjusted.
constexpr float kInsetX = 0.0225f;
constexpr float kInsetZ = 0.01f;
constexpr float kScreenWidth = 0.415f;
constexpr float kScreenHeight = 0.30f;
// The tab band at the top of the screen, in surface pixels.
constexpr float kTabBand = 75.0f;

// The first `width` characters of "%f", but never fewer than the whole
// integer digits (a trailing point dropped).
std::string Shortened(double value, size_t width) {
  // Large enough for any double: the longest "%f" text has 309 integer digits, a point and six
  // decimals, plus a possible sign.
  char text[512];
  std::snprintf(text, sizeof(text), "%f", value);
  std::string s(text);
  const size_t point = s.find('.');
  // Digits are cut, not rounded. With width 6, 12.345679 gives "12.345", 12345.678 gives "12345."
  // and then "12345", and 1234567.5 keeps all seven integer digits, since dropping one would
  // change the magnitude.
  size_t keep = std::min(width, s.size());
  if (point != std::string::npos && point > keep) keep = point;
  s.resize(keep);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

int ColourByte(float c) {
  // Written as a negated comparison so that NaN gives 0 too. Values in between are truncated: 0.5
  // gives 127.
  if (!(c > 0.0f)) return 0;
  return c >= 1.0f ? 255 : static_cast<int>(c * 255.0f);
}

// The proxy's material shows the texture in its first slot.
void ShowTexture(QX::RenderProxy& proxy, const std::shared_ptr<QX::Texture>& texture) {
  if (const std::shared_ptr<QX::MaterialInstance>& material = proxy.GetMaterial()) {
    std::vector<std::shared_ptr<QX::Texture>>& textures = material->GetTextures();
    if (textures.empty()) textures.resize(1);
    textures[0] = texture;
  }
}

// A decimal integer without exceptions; false for anything else.
bool ParseInt(const std::string& text, int& value) {
  // Nine characters hold at most 999999999, which fits an int, so the loop below cannot overflow.
  // A minus sign counts as one of the nine.
  if (text.empty() || text.size() > 9) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is refused.
  if (i == text.size()) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  // Written only on success; after a failure the caller's value is as it was.
  value = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace

// The surface object exists from construction, so the methods call it without a null check; it
// gets its size in Init, and those that need pixels test for a size or completeness.
Tablet::Tablet(Core* core) : m_core(core), m_surface(std::make_unique<QX::FBO>()) {}

Tablet::~Tablet() {
  // The widgets are a raw pointer owned here. They leave the event manager before they are
  // deleted, so that no input event is delivered to freed widgets.
  if (m_widgets) {
    m_widgets->UnregisterInput();
    delete m_widgets;
  }
  if (m_box && m_core && m_core->GetObjectScene()) m_core->GetObjectScene()->RemoveObject(m_box, "Default");
}

// Each kind of message has its own flag, so bad data that arrives in every frame fills one log
// line and does not hide other kinds.
void Tablet::LogOnce(bool& logged, const char* what) {
  if (logged) return;
  logged = true;
  LOG_WITH_POSITION(LOG_WARNING, "Tablet: %s", what);
}

// May return early and leave the model, widgets, box and board null. The other methods therefore
// test what they use: without a box, for example, SetTransform does nothing and GetTransform gives
// the identity.
void Tablet::Init(glm::ivec2 size, glm::ivec2 dpi) {
  m_dpi = dpi;
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the tablet is not drawn.");
    return;
  }
  m_model = QX::LoadSceneModel(kModelPath, m_core ? m_core->GetMaterialFactory() : nullptr,
                               "the tablet is not drawn.");
  // Without its model the data folder is not there: nothing else is built
  // (programs from missing sources would stay in the shader cache).
  if (!m_model) return;
  m_renderQueue = std::make_unique<QX::RenderQueue>();
  m_surface->Init(size.x, size.y, false, true, false, true);

  // The test of m_eventManager keeps a repeated Init from subscribing a second time.
  if (m_core && m_core->GetEventManager() && !m_eventManager) {
    m_eventManager = m_core->GetEventManager();
    m_eventManager->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  }

  delete m_widgets;
  m_widgets = GUILoader::GetInstance().LoadDOC(kLayout);
  if (m_widgets) {
    // Both channel choosers start with all four labels; SelectTab later hides those the project
    // has no channel for.
    for (const char* name : {"coloc_1_radio_button", "coloc_2_radio_button"}) {
      if (auto* radio = dynamic_cast<RadioButton*>(m_widgets->FindByName(name)))
        radio->SetItems({1, 4}, 0, kChannelLabels, kRadioColour);
    }
    if (m_eventManager) m_widgets->RegisterInput(m_eventManager, kInputMask);
  }
  // SelectTab only marks its own tab and panel, so the others have to be put into the inactive
  // state first. The same pair of calls is used wherever the page changes.
  ResetTabs();
  SelectTab("Histogram");

  m_box = std::make_shared<InteractiveBox>();
  if (m_core && m_core->GetObjectScene()) m_core->GetObjectScene()->AddObject(m_box, "Default");
  m_box->SetSize(kBoxSize);
  // A hidden tablet cannot be grabbed, from the start.
  m_box->enabled = m_isShown;

  m_cursorQuad = std::make_shared<QX::QuadMesh>();
  m_cursorQuad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  m_laserPointerTexture = QX::TextureManager::GetInstance().GetTexture("LaserPointer.pvr", true);
  m_cursorShader = QX::ShaderManager::GetInstance().GetShader("SpriteTextured.fs", "SpriteTextured.vs");
  if (m_cursorShader && m_cursorShader->IsLinked()) {
    // Uniform values stay with the program, so the focus and the texture unit are set once here.
    // Unit 0 is the one DrawCursors binds the pointer picture to.
    m_cursorShader->Use();
    const glm::mat4 identity(1.0f);
    if (GLint u = m_cursorShader->GetUniform("u_WVP").location; u != -1)
      glUniformMatrix4fv(u, 1, GL_FALSE, glm::value_ptr(identity));
    if (GLint u = m_cursorShader->GetUniform("u_texture").location; u != -1) glUniform1i(u, 0);
    if (GLint u = m_cursorShader->GetUniform("u_focus").location; u != -1) glUniform1f(u, 0.0f);
  }

  // The board: an RGBA8 texture the compute program writes, shown by the
  // layout's image "Whiteboard".
  m_whiteboardShader = QX::ShaderManager::GetInstance().GetComputeShader("Whiteboard.cs");
  m_whiteboardTexture = QX::Texture::Create();
  m_whiteboardTexture->Bind(0);
  // Stored as RGBA8 but bound as RGBA8UI in the compute passes: both have 32 bits per texel, so
  // the program writes integers 0..255 while samplers read 0..1.
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kBoardWidth, kBoardHeight);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  m_whiteboardTexture->Unbind();
  if (Widget* image = m_widgets ? m_widgets->FindByName("Whiteboard") : nullptr)
    ShowTexture(image->GetProxy(), m_whiteboardTexture);
  // The CPU copy has the size and format of the texture, as GetWhiteboardRaster reads the texels
  // straight into it.
  m_whiteboardRaster = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(kBoardWidth, kBoardHeight, 1));
  // Fresh texture storage has undefined contents, so the board must be cleared before it is first
  // shown.
  ClearWhiteboard();
}

// Does nothing when the layout is not loaded, has no widget of that name, or the widget is not a
// label.
void Tablet::SetText(const char* widget, const std::string& text) {
  if (auto* label = m_widgets ? dynamic_cast<Label*>(m_widgets->FindByName(widget)) : nullptr)
    label->SetText(text, true);
}

void Tablet::ResetTabs() {
  if (!m_widgets) return;
  const glm::vec4 faint = GUILoader::GetInstance().GetColorVariable("FaintBackground");
  for (const char* name : kTabButtons) {
    if (Widget* button = m_widgets->FindByName(name)) {
      button->GetProxy().SetColor(faint);
      // The line belongs to the inactive look, in spite of its name: it is shown on every tab here
      // and SelectTab hides it on the chosen one.
      if (Widget* line = button->FindByName("ActiveLine")) line->SetVisible(true);
    }
  }
  // Hidden panels are disabled too: a hidden button still takes the pointer,
  // and the whiteboard's "Clear" lies over the other pages.
  for (const char* name : kContentPanels) {
    if (Widget* panel = m_widgets->FindByName(name)) {
      panel->SetVisible(false);
      panel->SetEnabled(false);
    }
  }
  // Setting the plain name also removes the bold, coloured markup that SelectTab put on the label.
  for (const char* name : kTabNames) SetText((std::string(name) + "TabLabel").c_str(), name);
}

void Tablet::SelectTab(const std::string& name) {
  // Update and CursorMove test this string, not m_activeTab, to decide whether the whiteboard is
  // in use, so it is set even without widgets.
  m_activeTabName = name;
  if (m_widgets) {
    if (Widget* button = m_widgets->FindByName(name + "Tab")) {
      button->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("DarkBackground"));
      if (auto* label = dynamic_cast<Label*>(button->FindByName(name + "TabLabel")))
        label->SetText("<b><c#e89c38ff>" + name + "</c></b>", true);
      if (Widget* line = button->FindByName("ActiveLine")) line->SetVisible(false);
    }
    if (Widget* panel = m_widgets->FindByName(name + "Content")) {
      panel->SetVisible(true);
      panel->SetEnabled(true);
    }
  }
  if (name == "Colocalization") {
    m_activeTab = ColocalizationTab;
    VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
    const int channels = project ? project->GetChannelCount() : 0;
    auto* first =
        m_widgets ? dynamic_cast<RadioButton*>(m_widgets->FindByName("coloc_1_radio_button")) : nullptr;
    auto* second =
        m_widgets ? dynamic_cast<RadioButton*>(m_widgets->FindByName("coloc_2_radio_button")) : nullptr;
    if (channels > 1) {
      const ROIManager* roi = project->GetROIManager();
      // Without a ROI manager the first two channels are preselected.
      const glm::ivec2 chosen = roi ? roi->GetColocChannels() : glm::ivec2(0, 1);
      // Three channels hide one of the four items; four or more channels hide none.
      const int hidden = std::max(0, 4 - std::min(channels, 4));
      if (first) {
        // All items are brought back before the choice is set and the surplus is hidden
        // afterwards, so a count hidden for an earlier project does not affect the selection.
        first->HideTrailingItems(0);
        first->Select(chosen.x);
        first->HideTrailingItems(hidden);
      }
      if (second) {
        second->HideTrailingItems(0);
        second->Select(chosen.y);
        second->HideTrailingItems(hidden);
      }
      // The result is computed anew each time the page is opened, as project or channels may have
      // changed since.
      project->CalculateColoc();
    } else {
      // With fewer than two channels, or no project, there is no pair to compare: all items are
      // hidden and nothing is calculated.
      if (first) first->HideTrailingItems(4);
      if (second) second->HideTrailingItems(4);
    }
  } else {
    // Any name other than the first two pages counts as the whiteboard here.
    m_activeTab = name == "Histogram" ? HistogramTab : WhiteboardTab;
  }
}

void Tablet::SetPage(int page) {
  // The range check guards the index into kTabNames; an unknown page leaves the current one.
  // Unlike the tab button's action, this opens the colocalization page whatever the channel count.
  if (page < HistogramTab || page > WhiteboardTab) return;
  ResetTabs();
  SelectTab(kTabNames[page]);
}

void Tablet::SetTransform(const glm::mat4& transform) {
  if (m_box) m_box->SetTransform(transform);
}

glm::mat4 Tablet::GetTransform() const {
  return m_box ? m_box->GetTransform() : glm::mat4(1.0f);
}

// Handles the actions named in the layout. Without an open project all of them are ignored,
// including clearing the board.
void Tablet::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  if (!m_core || !m_core->GetCurrentProject()) return;
  auto resetRoomDisplay = [this] {
    const SupplementalFileManager* files = m_core->GetSupplementalFileManager();
    // The whiteboard leaves the room's TV in picture mode, so going to another page switches it
    // back to text (0), unless a supplemental image is named for display, which then stays.
    if ((!files || files->GetDisplayImageName().empty()) && m_core->GetRoom())
      m_core->GetRoom()->SetDisplayState(0);
  };
  const std::string& name = action.action;
  if (name == "histogramTab") {
    ResetTabs();
    SelectTab("Histogram");
    resetRoomDisplay();
  } else if (name == "colocalizationTab") {
    const VoxelProject* project = m_core->GetCurrentProject();
    // A project with a single channel keeps the present page; the room display is reset all the
    // same.
    if (project && project->GetChannelCount() > 1) {
      ResetTabs();
      SelectTab("Colocalization");
    }
    resetRoomDisplay();
  } else if (name == "whiteboardTab") {
    ResetTabs();
    SelectTab("Whiteboard");
  } else if (name == "select_coloc_1" || name == "select_coloc_2") {
    int channel = 0;
    // The argument comes as text and has to be one of the four channel indices, 0 to 3, before it
    // reaches the projects.
    if (!ParseInt(action.argument, channel) || channel < 0 || channel > 3) {
      LOG_WITH_POSITION(LOG_WARNING, "Tablet: channel \"%s\" ignored.", action.argument.c_str());
      return;
    }
    const int slot = name == "select_coloc_1" ? 0 : 1;
    if (VoxelProject* project = m_core->GetCurrentProject()) {
      if (ROIManager* roi = project->GetROIManager()) roi->SetColocChannels(slot, channel);
      project->CalculateColoc();
    }
    // The previous project gets the same channel choice but is not recalculated. The comparison
    // avoids setting it twice when both are the same project.
    if (VoxelProject* previous = m_core->GetPreviousProject();
        previous && previous != m_core->GetCurrentProject()) {
      if (ROIManager* roi = previous->GetROIManager()) roi->SetColocChannels(slot, channel);
    }
  } else if (name == "clearWhiteboard") {
    MultiplayerClient* client = m_core->GetMultiplayerClient();
    // While connected only the shared flag is raised; UpdateWhiteboard sees it, clears the board
    // and lowers it again.
    if (client && client->GetState() == MultiplayerClient::Connected) {
      client->UpdateShouldClearWhiteboard(true);
    } else {
      ClearWhiteboard();
    }
  }
}

MenuViewIntersection Tablet::GetIntersection(const QX::VR::IControllerPtr& controller) const {
  // A distance of 0 stands for a miss, which CursorMove relies on.
  if (!controller) return MenuViewIntersection{0.0f, glm::vec2(0.0f), kView, 0};
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  const glm::vec3 tip = controller->GetTipPosition();
  const glm::vec3 origin = world ? world->ToWorld(tip) : tip;
  const glm::mat4 rotation =
      world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
  // The controller points along its negative Z axis, the negated third column of its rotation.
  const glm::vec3 direction = -glm::vec3(rotation[2]);
  // The id is 0 for the right hand and 1 for the left; CursorMove uses it as the index of the
  // hand's cursor.
  return GetIntersection(origin, direction, controller->m_isRight ? 0 : 1);
}

// Intersects the ray with the plane of the screen, then measures the hit point along the box's X
// and Z axes from the corner of the screen.
MenuViewIntersection Tablet::GetIntersection(const glm::vec3& origin, const glm::vec3& direction,
                                             int id) const {
  MenuViewIntersection hit{0.0f, glm::vec2(0.0f), kView, id};
  // A zero direction cannot be normalised and counts as a miss.
  if (!m_box || glm::dot(direction, direction) <= 0.0f) return hit;
  const glm::vec3 d = glm::normalize(direction);
  const glm::mat4 B = m_box->GetTransform();
  // The axes are made unit length, so the box's scale enters once, through s, in the inset and the
  // screen size.
  const glm::vec3 X = glm::normalize(glm::vec3(B * glm::vec4(1, 0, 0, 0)));
  const glm::vec3 Y = glm::normalize(glm::vec3(B * glm::vec4(0, 1, 0, 0)));
  const glm::vec3 Z = glm::normalize(glm::vec3(B * glm::vec4(0, 0, 1, 0)));
  const glm::vec3 P(B[3]);
  const float s = m_box->GetScale();
  const glm::vec3 C = P + s * (kInsetX * X + kInsetZ * Z);
  const float den = glm::dot(d, Y);
  // Only rays running along the box's +Y side count: a ray parallel to the screen would divide by
  // nearly zero, and one from the other side gives a negative value. The negated test also refuses
  // NaN.
  if (!(den > 1e-5f)) return hit;
  const float t = glm::dot(C - origin, Y) / den;
  // A negative t means that the screen lies behind the origin of the ray.
  if (!(t >= 0.0f)) return hit;
  const glm::vec3 q = origin + t * d - C;
  const float u = glm::dot(q, X);
  const float v = glm::dot(q, Z);
  const float W = s * kScreenWidth;
  const float H = s * kScreenHeight;
  // Sideways the hit area reaches 0.01125, half of kInsetX, past each edge. The normalised x can
  // thus pass the range -1..1 a little: at scale 1 it goes to about 1.054.
  if (!(u > -0.01125f && u < 0.01125f + W && v > 0.0f && v < H)) return hit;
  hit.distance = t;
  hit.normalizedPosition = glm::vec2(2.0f * u / W - 1.0f, 2.0f * v / H - 1.0f);
  return hit;
}

void Tablet::SendButton(bool pressed, int hand) {
  if (!m_eventManager) return;
  QX::GUIPointerButtonEvent event;
  event.pressed = pressed;
  event.pointer = hand;
  // Sent with the mask the widgets were registered with in Init.
  m_eventManager->SendEvent(event, kInputMask);
}

// Only notes which hand draws; the first point of the stroke comes with that hand's next
// CursorMove.
void Tablet::CursorDown(const MenuViewIntersection& hit) {
  SendButton(true, hit.id);
  m_drawingHand = hit.id;
}

void Tablet::CursorUp(const MenuViewIntersection& hit) {
  SendButton(false, hit.id);
  // Without forgetting the last point, the next stroke would be joined to this one by a line.
  m_lastStrokePoint = glm::ivec2(kNoPoint, kNoPoint);
  m_drawingHand = -1;
}

void Tablet::CursorMove(const MenuViewIntersection& hit) {
  // Refuses misses and ids outside the two hands, as the id indexes m_cursorPositions below.
  if (!(hit.distance > 0.0f) || hit.id < 0 || hit.id > 1) return;
  int w = 0, h = 0;
  m_surface->GetSize(w, h);
  if (w <= 0 || h <= 0) return;
  const float nx = hit.normalizedPosition.x;
  const float ny = hit.normalizedPosition.y;
  const float aspect = static_cast<float>(w) / static_cast<float>(h);
  if (m_eventManager) {
    QX::GUIPointerMoveEvent event;
    // The widgets' coordinates run from -1 to 1 in height and from -aspect to aspect in width,
    // hence the factor on x alone.
    event.x = aspect * nx;
    event.y = ny;
    event.pointer = hit.id;
    m_eventManager->SendEvent(event, kInputMask);
  }
  m_cursorPositions[hit.id] = glm::vec2(aspect * nx, ny);
  // Pointer events and the cursor work on every page and for both hands; drawing needs the
  // whiteboard page and the hand that pressed.
  if (m_activeTabName != "Whiteboard" || hit.id != m_drawingHand) return;

  const float fh = static_cast<float>(h);
  // Maps the screen below the tab band to board pixels, with y turned over. On a surface 750
  // pixels high, ny = 0.8 lies 75 pixels below the top and gives (750 / 675) * 0.9 = 1, so row 0;
  // ny = -1 gives the bottom edge. Points in the band get negative rows, which the drawing clips.
  const glm::ivec2 to(
      static_cast<int>(kBoardWidth * (nx * 0.4725f + 0.5f)),
      static_cast<int>(kBoardHeight * (1.0f - (fh / (fh - kTabBand)) * ((ny + 1.0f) * 0.5f))));
  // The first point of a stroke has no predecessor and becomes a segment of zero length, a dot.
  const glm::ivec2 from = m_lastStrokePoint == glm::ivec2(kNoPoint, kNoPoint) ? to : m_lastStrokePoint;
  glm::ivec4 colour = glm::ivec4(GUILoader::GetInstance().GetColorVariable("AccentSolid") * 255.0f);
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const int state = client ? client->GetState() : MultiplayerClient::Disconnected;
  if (state == MultiplayerClient::Connected || state == MultiplayerClient::Recording ||
      state == MultiplayerClient::Paused) {
    // The setting packs the colour as ARGB: 0xFF336699 gives 51, 102, 153. Its alpha is not used;
    // the stroke is opaque.
    const uint32_t argb = static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB"));
    colour = glm::ivec4((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, 255);
  }
  // A connected client sends the stroke and does not draw it here: UpdateWhiteboard draws it once
  // it is in the shared state. While recording or paused it is drawn directly, though in the
  // avatar's colour.
  if (state == MultiplayerClient::Connected) {
    WhiteboardStroke stroke;
    stroke.from = from;
    stroke.to = to;
    stroke.colour = colour;
    stroke.radius = 1.0f;
    client->UpdateWhiteboardStrokes(stroke);
  } else {
    DrawSegment(from, to, colour, 1.0f);
  }
  m_lastStrokePoint = to;
}

void Tablet::ClearWhiteboard() {
  if (!m_whiteboardShader || !m_whiteboardShader->IsLinked() || !m_whiteboardTexture) return;
  glBindImageTexture(0, m_whiteboardTexture->GetName(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA8UI);
  m_whiteboardShader->Use();
  if (GLint u = m_whiteboardShader->GetUniform("u_clear").location; u != -1) glUniform1i(u, 1);
  if (GLint u = m_whiteboardShader->GetUniform("u_groupOffset").location; u != -1) glUniform2i(u, 0, 0);
  // Each work group covers 4 x 4 pixels; the counts are rounded up so that a remainder at the
  // right or bottom edge is cleared too.
  glDispatchCompute((kBoardWidth + 3) / 4, (kBoardHeight + 3) / 4, 1);
  // Later image stores, the read-back and the screens sampling the board see the change.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT |
                  GL_TEXTURE_FETCH_BARRIER_BIT);
  // Tells GetWhiteboardRaster that its copy is out of date.
  m_boardChanged = true;
}

void Tablet::DrawSegment(const glm::ivec2& from, const glm::ivec2& to, const glm::ivec4& colour,
                         float radius) {
  if (!m_whiteboardShader || !m_whiteboardShader->IsLinked() || !m_whiteboardTexture) return;
  // Refuses a negative radius and NaN, neither of which could be turned into a reach.
  if (!(radius >= 0.0f)) return;
  // The groups that the segment's box (grown by the radius) touches, within the board.
  const int reach = static_cast<int>(std::ceil(std::min(radius, kMaxStrokeRadius)));
  // Calculated in 64 bits, so extreme coordinates cannot overflow when the reach is added or
  // subtracted. For x from 10 to 21 and radius 1, the groups run from 9 / 4 = 2 to 22 / 4 = 5,
  // that is pixels 8 to 23.
  const int64_t x0 = std::max<int64_t>(0, (static_cast<int64_t>(std::min(from.x, to.x)) - reach) / 4);
  const int64_t y0 = std::max<int64_t>(0, (static_cast<int64_t>(std::min(from.y, to.y)) - reach) / 4);
  const int64_t x1 =
      std::min<int64_t>((kBoardWidth - 1) / 4, (static_cast<int64_t>(std::max(from.x, to.x)) + reach) / 4);
  const int64_t y1 =
      std::min<int64_t>((kBoardHeight - 1) / 4, (static_cast<int64_t>(std::max(from.y, to.y)) + reach) / 4);
  // The segment lies wholly beside the board.
  if (x1 < x0 || y1 < y0) return;
  glBindImageTexture(0, m_whiteboardTexture->GetName(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA8UI);
  const QX::Shader& shader = *m_whiteboardShader;
  shader.Use();
  if (GLint u = shader.GetUniform("u_lineSegmentPoint1").location; u != -1) glUniform2i(u, from.x, from.y);
  if (GLint u = shader.GetUniform("u_lineSegmentPoint2").location; u != -1) glUniform2i(u, to.x, to.y);
  if (GLint u = shader.GetUniform("u_radius").location; u != -1) glUniform1f(u, radius);
  if (GLint u = shader.GetUniform("u_color").location; u != -1)
    glUniform4i(u, colour.r, colour.g, colour.b, colour.a);
  // The program keeps its uniforms between dispatches, so the flag left by ClearWhiteboard has to
  // be taken back.
  if (GLint u = shader.GetUniform("u_clear").location; u != -1) glUniform1i(u, 0);
  // Group numbers of a dispatch start at 0; the offset moves them to the first group touched by
  // the segment.
  if (GLint u = shader.GetUniform("u_groupOffset").location; u != -1)
    glUniform2i(u, static_cast<GLint>(x0), static_cast<GLint>(y0));
  glDispatchCompute(static_cast<GLuint>(x1 - x0 + 1), static_cast<GLuint>(y1 - y0 + 1), 1);
  // Later image stores, the read-back and the screens sampling the board see the change.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT |
                  GL_TEXTURE_FETCH_BARRIER_BIT);
  m_boardChanged = true;
}

// Makes a stroke from the shared state fit for drawing: false means that it must be skipped, while
// values out of range are clamped in place.
bool Tablet::Sanitise(WhiteboardStroke& stroke) {
  if (!(stroke.radius >= 0.0f)) {
    LogOnce(m_loggedStrokes, "a stroke with a radius that is not a number or negative is dropped");
    return false;
  }
  // End points may lie outside the board by up to the largest radius, since a thick stroke centred
  // there can still reach the board's edge.
  const int margin = static_cast<int>(kMaxStrokeRadius);
  const glm::ivec2 low(-margin), high(kBoardWidth + margin, kBoardHeight + margin);
  // Kept only to find out whether clamping changed anything.
  const WhiteboardStroke before = stroke;
  stroke.from = glm::clamp(stroke.from, low, high);
  stroke.to = glm::clamp(stroke.to, low, high);
  stroke.radius = std::min(stroke.radius, kMaxStrokeRadius);
  stroke.colour = glm::clamp(stroke.colour, glm::ivec4(0), glm::ivec4(255));
  if (before.from != stroke.from || before.to != stroke.to || before.radius != stroke.radius ||
      before.colour != stroke.colour)
    LogOnce(m_loggedClamped, "stroke coordinates, radius or colour outside the board are clamped");
  return true;
}

// Draws what is new in the shared stroke list, handles a shared clear, then hands the board to the
// room. When not connected, only the last step happens.
void Tablet::UpdateWhiteboard() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (client && world && client->GetState() == MultiplayerClient::Connected) {
    const StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
    const size_t offset = store.GetOffset(StateSync::LargeRecordStore::WHITEBOARD_STROKES);
    const size_t size = store.GetSectionSize(StateSync::LargeRecordStore::WHITEBOARD_STROKES);
    // The section holds the strokes of the last state received: a frame
    // without a new state finds the same bytes and draws nothing again, and
    // strokes appended to them are the only new ones.
    const std::string_view bytes(store.GetBytes().data() + offset, size);
    const std::string_view drawn(m_drawnStrokeBytes);
    // One pass over the records drawn so far tells both whether anything
    // changed and whether the new ones were only appended (the list is long).
    bool unchanged = false;
    // The number of leading records already on the board; 0 means that the whole list is read.
    size_t first = 0;
    // Too short to hold the 4-byte count, so no list has been drawn yet. Two empty sections are
    // equal and nothing is read.
    if (drawn.size() < 4) {
      // The records are compared without the count in front, because appending a stroke changes
      // the count but not the earlier records. After two drawn strokes and a third appended, first
      // becomes 2.
      unchanged = bytes == drawn;
    } else if (bytes.size() >= drawn.size() && bytes.compare(4, drawn.size() - 4, drawn.substr(4)) == 0) {
      unchanged = bytes.size() == drawn.size() && bytes.compare(0, 4, drawn.substr(0, 4)) == 0;
      // Strokes appended to those drawn last are the only new ones: only
      // they are read and drawn.
      first = (drawn.size() - 4) / sizeof(WhiteboardStroke);
    }
    if (!unchanged) {
      try {
        if (first == 0) {
          m_strokes.clear();  // an empty section holds no list: nothing to draw
          store.ReadWhiteboardStrokes(m_strokes);
        } else {
          // The whole list was checked when it was first read; its count
          // and the appended records are checked here.
          int32_t count = 0;
          if (bytes.size() < 4) throw std::runtime_error("no count");
          std::memcpy(&count, bytes.data(), 4);
          // The count must fit the bytes present and cover the records already drawn, or the
          // subtraction below would wrap round. Dividing the byte size avoids an overflow that
          // multiplying the count could cause.
          if (count < 0 || static_cast<size_t>(count) > (bytes.size() - 4) / sizeof(WhiteboardStroke) ||
              static_cast<size_t>(count) < first)
            throw std::runtime_error("bad count");
          m_strokes.resize(static_cast<size_t>(count) - first);
          // Copied bytewise because records inside the byte string need not be aligned for direct
          // access.
          if (!m_strokes.empty())
            std::memcpy(static_cast<void*>(m_strokes.data()),
                        bytes.data() + 4 + first * sizeof(WhiteboardStroke),
                        m_strokes.size() * sizeof(WhiteboardStroke));
        }
      } catch (const std::exception&) {
        LogOnce(m_loggedDamaged, "a damaged list of strokes is not drawn");
        // The bytes are still remembered below, so the same damaged list is not read again in
        // every frame.
        m_strokes.clear();
      }
      size_t count = 0;
      for (const WhiteboardStroke& original : m_strokes) {
        // Skipped strokes do not count towards the limit. Those beyond it are not made up for in a
        // later frame, since the whole section is noted as drawn.
        if (count == kMaxStrokesPerFrame) {
          LogOnce(m_loggedStrokeCount, "more strokes in one frame than are drawn; the rest are dropped");
          break;
        }
        WhiteboardStroke stroke = original;
        if (!Sanitise(stroke)) continue;
        DrawSegment(stroke.from, stroke.to, stroke.colour, stroke.radius);
        ++count;
      }
      // Extends the remembered bytes in place, which spares copying a long list for each new
      // stroke.
      if (first > 0) {
        // Only the count and the new records change.
        const size_t kept = m_drawnStrokeBytes.size();
        m_drawnStrokeBytes.replace(0, 4, bytes.data(), 4);
        m_drawnStrokeBytes.append(bytes.data() + kept, bytes.size() - kept);
      } else {
        m_drawnStrokeBytes.assign(bytes.data(), bytes.size());
      }
    }
    // Comes after the drawing, so strokes that arrived together with the flag are wiped as well.
    // The remembered bytes stay, which keeps the cleared strokes from being drawn again.
    if (world->Read<uint8_t>(StateSync::WorldState::SHOULD_CLEAR_WHITEBOARD) != 0) {
      ClearWhiteboard();
      client->UpdateShouldClearWhiteboard(false);
    }
  }

  // The room screen shows the board itself, upside down as pictures go there.
  if (RoomManager* room = m_core ? m_core->GetRoom() : nullptr; room && m_whiteboardTexture)
    room->DisplayTexture(m_whiteboardTexture, true);
}

// Reads the board back from the GPU only when it changed since the last call, as the transfer is
// costly. Needs the GL context; the reference is to a member that a later call overwrites.
const Raster& Tablet::GetWhiteboardRaster() const {
  if (!m_boardChanged || !m_whiteboardTexture || !m_whiteboardRaster.Valid()) return m_whiteboardRaster;
  // A row of RGBA8 pixels is always a multiple of 4 bytes, so this alignment adds no padding and
  // the rows lie tightly packed.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTextureImage(m_whiteboardTexture->GetName(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    static_cast<GLsizei>(m_whiteboardRaster.GetDataSize()),
                    m_whiteboardRaster.GetScanLinePtr(0, 0));
  m_boardChanged = false;
  return m_whiteboardRaster;
}

void Tablet::Update(float dt) {
  int w = 0, h = 0;
  m_surface->GetSize(w, h);
  if (m_widgets && w > 0 && h > 0) {
    m_widgets->Update(GUIScreenInfo::ForPixels(w, h, m_dpi), dt, true);
  }
  // A change of visibility reaches the box here, so a hidden tablet stops being grabbable with the
  // next Update.
  if (m_box) m_box->enabled = m_isShown;
  // On the other pages neither the shared strokes nor the shared clear flag are looked at; they
  // are caught up with when the whiteboard is opened.
  if (m_activeTabName == "Whiteboard") UpdateWhiteboard();
}

void Tablet::DrawCursors() {
  if (!m_cursorShader || !m_cursorShader->IsLinked() || !m_cursorQuad) return;
  int w = 0, h = 0;
  m_surface->GetSize(w, h);
  if (w <= 0 || h <= 0) return;
  const float ratio = static_cast<float>(h) / static_cast<float>(w);
  for (glm::vec2& position : m_cursorPositions) {
    // This value marks a hand without a cursor. It is restored after drawing, so a cursor shows
    // only while CursorMove keeps reporting the hand.
    if (position == glm::vec2(-1.0f, -1.0f)) continue;
    const QX::Shader& shader = *m_cursorShader;
    shader.Use();
    if (m_laserPointerTexture) m_laserPointerTexture->Bind(0);
    // The stored x holds the aspect, which ratio cancels, leaving 0.945 * nx. That is the same
    // place across the width as 0.4725 * nx + 0.5 in CursorMove, so strokes appear under the
    // cursor; change both together.
    const glm::mat3 local(glm::vec3(0.1f * ratio, 0.0f, 0.0f), glm::vec3(0.0f, 0.1f, 0.0f),
                          glm::vec3(0.945f * ratio * position.x, position.y, 1.0f));
    const glm::mat4 identity(1.0f);
    if (GLint u = shader.GetUniform("u_local2dTransform").location; u != -1)
      glUniformMatrix3fv(u, 1, GL_FALSE, glm::value_ptr(local));
    if (GLint u = shader.GetUniform("u_color").location; u != -1) glUniform4f(u, 0.5f, 0.5f, 0.5f, 0.5f);
    if (GLint u = shader.GetUniform("u_WVP").location; u != -1)
      glUniformMatrix4fv(u, 1, GL_FALSE, glm::value_ptr(identity));
    m_cursorQuad->Draw(shader);
    position = glm::vec2(-1.0f, -1.0f);
  }
}

// Renders the widgets and cursors into the surface and gives the model its picture and place for
// Draw.
void Tablet::PreDrawGUI() {
  if (!m_isShown || !m_widgets || !m_surface->IsComplete()) return;
  int w = 0, h = 0;
  m_surface->GetSize(w, h);
  glDisable(GL_CULL_FACE);
  GLint saved = 0;
  // The caller may be drawing into a framebuffer of its own; its binding is saved here and put
  // back after the panel is drawn.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved);
  m_savedFramebuffer = saved;
  m_surface->Bind();
  DrawPanel(*m_widgets, w, h, m_dpi, [this] { DrawCursors(); });
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(m_savedFramebuffer));

  if (m_model) {
    if (QX::SceneNode* screen = m_model->FindNode("Screen"); screen && !screen->m_proxies.empty())
      ShowTexture(screen->m_proxies[0], m_surface->GetColorTexture());
    // The box may have been moved since the last frame, so its transform is copied to the model
    // each time.
    m_model->m_localMatrices[0] = GetTransform();
    m_model->MarkDirty();
  }
}

// Draws the model alone, with the screen picture and the place set by the last PreDrawGUI. Without
// a camera nothing is queued.
void Tablet::Draw() {
  if (!m_isShown || !m_model || !m_renderQueue) return;
  const QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (!camera) return;
  m_renderQueue->AddNode(*m_model);
  m_renderQueue->Draw(*camera);
}

void Tablet::SetHistogram(const std::vector<glm::vec4>& values, const glm::mat4& colours) {
  // The histogram page's panel is itself the histogram widget, so the name is that of the panel.
  auto* histogram = m_widgets ? dynamic_cast<Histogram*>(m_widgets->FindByName("HistogramContent")) : nullptr;
  if (!histogram) return;
  histogram->SetColorMatrix(colours);
  histogram->SetValues(values);
}

std::string Tablet::AverageIntensityText(float value, const glm::vec4& colour) {
  // A negative value or NaN gives an empty text, which blanks the label.
  if (!(value >= 0.0f)) return std::string();
  char hex[16];
  // ColourByte stays within 0..255, so each part has two digits. The value 12.345679 with colour
  // (1, 0.5, 0, 1) gives the tag "<c#ff7f00ff>" and the number "12.345".
  std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", ColourByte(colour.r), ColourByte(colour.g),
                ColourByte(colour.b), ColourByte(colour.a));
  return std::string("<c#") + hex + ">\xE2\x96\xA0</c>" + Shortened(value, 6);
}

std::string Tablet::PorosityText(float fraction) {
  std::string text = "<b><c#3C3C3C46>POROSITY </c></b> ";
  // With NaN the heading stands alone. Otherwise 1.0 gives "100.0%" and 0.12345 gives "12.34%",
  // cut and not rounded.
  if (!std::isnan(fraction)) text += Shortened(static_cast<double>(fraction) * 100.0, 5) + "%";
  return text;
}

void Tablet::SetAverageIntensities(const std::array<float, 4>& values,
                                   const std::array<glm::vec4, 4>& colours) {
  for (int i = 0; i < 4; ++i)
    SetText(("AverageIntenText_" + std::to_string(i)).c_str(), AverageIntensityText(values[i], colours[i]));
}

void Tablet::SetPorosity(float fraction) {
  SetText("PorosityText", PorosityText(fraction));
}

void Tablet::SetColocResult(const glm::vec2& fractions) {
  char text[256];
  // Two decimals, rounded by printf, unlike the other figures: 0.256 becomes "25.60%".
  std::snprintf(text, sizeof(text), "<b><c#e89c38ff>%1.2f%%</c></b> of the 1st channel's volume",
                static_cast<double>(fractions.x) * 100.0);
  SetText("coloc_result_1", text);
  std::snprintf(text, sizeof(text), "<b><c#e89c38ff>%1.2f%%</c></b> of the 2nd channel's volume",
                static_cast<double>(fractions.y) * 100.0);
  SetText("coloc_result_2", text);
}
