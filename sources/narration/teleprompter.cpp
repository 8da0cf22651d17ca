/*
 * Wraps and measures a script, draws it into an offscreen panel and sets that panel in the scene,
 * turned to the viewer. Text changes end in LayOut, which sizes the framebuffer, fills the label
 * and marks the document dirty. Update then places the widgets, advances the scroll and submits
 * the plane, while PreDrawGUI draws the document and supplies the texture. Scrolling and the plane
 * wait for that texture, so they start after a first PreDrawGUI. Init must run first, since it
 * loads the document and sets up the framebuffer.
 */
#include "narration/teleprompter.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <utf8.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

// The scroll limit of the 400-pixel panel: its content length in pixels
// times 0.005 GUI units per pixel, scaled and less about one panel height.
constexpr float kScrollLimitScale = 0.99865615f;
// A 1000-pixel text on the 400-pixel panel gives 1000 * 0.005 * 0.99865615 - 1.8553454, about
// 3.138. At 371 pixels or less the limit is negative, and Update stops automatic scrolling at
// once.
constexpr float kScrollLimitOffset = 1.8553454f;
constexpr float kPanelCornerSize = 0.0025f;
constexpr float kPlaneUnitsPerPixel = 0.0025f;  // single script: the plane's height per pixel

bool IsFiniteVec3(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Valid UTF-8 (bad sequences become U+FFFD) of at most maxBytes, cut
// between codepoints.
std::string CleanScriptText(const std::string& text, size_t maxBytes, bool& cut) {
  std::string clean;
  if (utf8::is_valid(text.begin(), text.end())) {
    clean = text;
  } else {
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(clean));
  }
  // Checked after the repair: U+FFFD takes three bytes and may replace a single bad one, so clean
  // can be longer than text.
  cut = clean.size() > maxBytes;
  if (cut) {
    // clean[end] is the first byte to drop. While it is a continuation byte (10xxxxxx) the cut
    // would split a codepoint, so end steps back to the lead byte: a three-byte character starting
    // at maxBytes - 1 is dropped whole.
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
    clean.resize(end);
  }
  return clean;
}

// The text wrapped to width paragraph by paragraph: the word wrap takes
// line feeds for blanks, and a script's own line breaks (LF, CR LF or CR)
// must stay where its author put them.
std::string WrapScriptParagraphs(TextEngine& engine, const std::string& text, int width, int style) {
  std::string wrapped;
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = text.find_first_of("\r\n", start);
    if (!first) wrapped += "<n>";
    // For the last paragraph end is npos; substr then stops at the end of the text, so no separate
    // case is needed.
    wrapped += engine.GetWordWrappedString(text.substr(start, end - start), width, style);
    if (end == std::string::npos) break;
    // In "a\r\nb" end is 1 and start becomes 3, a single break. Two line feeds in a row leave an
    // empty paragraph between them, which keeps the blank line.
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return wrapped;
}

}  // namespace

Teleprompter::Teleprompter(Core* core) : m_core(core), m_framebuffer(std::make_unique<QX::FBO>()) {}

Teleprompter::~Teleprompter() {
  // Saves config.xml and tells the callback, as every setting change does.
  if (IsFiniteVec3(m_position)) ConfigManager::SetVariable("teleprompterPosition", m_position);
  delete m_document;
}

void Teleprompter::Init() {
  // A repeated Init drops the earlier document, and with it the widgets the two pointers below
  // referred to, so both are looked up again.
  delete m_document;
  m_document = GUILoader::GetInstance().LoadDOC(kLayout);  // null logged by the loader
  m_scrollList = m_document ? dynamic_cast<ScrollWindow*>(m_document->FindByName("ScrollingList")) : nullptr;
  m_textLabel = m_document ? dynamic_cast<Label*>(m_document->FindByName("TeleprompterText")) : nullptr;
  if (m_document && (!m_scrollList || !m_textLabel))
    LOG_WITH_POSITION(LOG_ERROR, "%s lacks the ScrollWindow \"ScrollingList\" or the Label \"TeleprompterText\"", kLayout);
  m_framebuffer->Init(kPanelWidth, kPanelHeight, false, true, false, true);
  m_panelHeight = kPanelHeight;

  // A hand-edited value that is no number keeps the defaults.
  const glm::vec3 position = ConfigManager::GetVariable<glm::vec3>("teleprompterPosition");
  if (IsFiniteVec3(position)) m_position = position;
  const float speed = ConfigManager::GetVariable<float>("scrollSpeed");
  if (std::isfinite(speed)) m_scrollSpeed = speed;
  // Read before the first text is shown, because LayOut chooses the panel height by this mode.
  m_singleScript = ConfigManager::GetVariable<bool>("SingleScript");
  ShowFirstScriptOrHint();
}

std::vector<std::string> Teleprompter::GetScriptNames() const {
  std::vector<std::string> names;
  const TeleprompterScriptLibrary* library = m_core ? m_core->GetTeleprompterScriptLibrary() : nullptr;
  if (!library) return names;
  for (const std::wstring& name : library->GetScriptNames()) names.push_back(WStringToUTF8(name));
  return names;
}

// Replaces whatever is showing, so a reload also leaves a plain text or a later script for the
// library's first one.
void Teleprompter::ShowFirstScriptOrHint() {
  const std::vector<std::string> names = GetScriptNames();
  if (names.empty()) {
    SetText(kEmptyLibraryText);
  } else {
    SetScript(names.front());
  }
}

void Teleprompter::SetScript(const std::string& name) {
  m_scriptName = name;
  const TeleprompterScriptLibrary* library = m_core ? m_core->GetTeleprompterScriptLibrary() : nullptr;
  LayOut(library ? library->GetScript(name) : std::string());
}

void Teleprompter::SetText(const std::string& text) {
  m_scriptName.clear();
  LayOut(text);
}

void Teleprompter::RefreshText() {
  // SetScript receives m_scriptName by reference and assigns it to itself, which leaves it
  // unchanged. The scroll goes back to the top.
  if (!m_scriptName.empty()) SetScript(m_scriptName);
}

void Teleprompter::SetScrollPosition(float position) {
  // Stored without clamping; Update hands it to the scroll list. With the flag cleared, GetIsAtEnd
  // depends on the comparison with the limit alone.
  m_scrollPosition = position;
  m_stoppedAtEnd = false;
}

void Teleprompter::SetSingleScript(bool single) {
  m_singleScript = single;
  m_reloadNeeded = true;
}

void Teleprompter::LayOut(const std::string& raw) {
  ++m_layoutCount;
  bool cut = false;
  const std::string text = CleanScriptText(raw, kMaxTextBytes, cut);
  if (cut) LogMessage(LOG_WARNING, "The teleprompter shows the first %zu bytes of a text of %zu.", text.size(), raw.size());

  TextEngine& engine = TextEngine::GetInstance();
  // The text engine is shared, so its DPI is put back after measuring. kDPI is also what Update
  // and PreDrawGUI use, which keeps the measured line breaks and heights in step with the drawn
  // ones.
  const glm::ivec2 savedDPI = engine.GetDPI();
  engine.SetDPI(kDPI, kDPI);
  // Values outside the list would index past it.
  const int fontSize = std::clamp(ConfigManager::GetVariable<int>("teleprompterFontSize"), 0, 5);
  const int style = engine.GetStyleIndex(kFontStyles[fontSize]);
  const std::string wrapped = WrapScriptParagraphs(engine, text, kWrapWidth, style);
  const glm::ivec2 size = engine.MeasureText(wrapped, glm::ivec4(255), style);
  // One line's advance in the style.
  const float lineHeight = static_cast<float>(engine.MeasureText("A\nA", glm::ivec4(255), style).y -
                                              engine.MeasureText("A", glm::ivec4(255), style).y);
  const float textHeight = static_cast<float>(size.y);
  if (m_scrollList) m_scrollList->SetContentLength(textHeight);
  engine.SetDPI(savedDPI.x, savedDPI.y);

  // Leaves half a line above the text: if one line measures 30 and two measure 64, lineHeight is
  // 34 and the margin 17.
  if (m_textLabel) m_textLabel->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, lineHeight * 0.5f);

  int height = kPanelHeight;
  if (m_singleScript) {
    // Taller than the driver's largest target would leave no framebuffer:
    // the panel stops there and the rest scrolls.
    const float whole = lineHeight * 0.5f + textHeight;
    // At least 1, because std::clamp needs its upper bound no lower than its lower one. Rounding
    // up keeps a partial last row: a margin of 17.5 and 1000 pixels of text give 1018.
    const int limit = std::max(1, QX::FBO::MaxTargetSize());
    height = std::clamp(static_cast<int>(std::ceil(whole)), 1, limit);
    m_textHeight = static_cast<float>(height);
  }
  // Update derives its GUI units per pixel from m_panelHeight, so that changes only when the
  // resize succeeded.
  if (m_framebuffer->Resize(kPanelWidth, height) == 0) m_panelHeight = height;

  if (m_textLabel) m_textLabel->SetTextAndStyle(wrapped, style, false);
  // m_scrolling is left alone, so automatic scrolling carries on with the new text.
  SetScrollPosition(0.0f);
  m_documentDirty = true;
}

void Teleprompter::PreDrawGUI() {
  if (!m_isVisible || !m_document || !m_framebuffer->IsComplete()) return;
  glDisable(GL_CULL_FACE);
  GLint saved = 0;
  // The caller may be drawing into a target of its own; it is remembered here and bound again
  // last.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  m_savedFramebuffer = saved;
  int w = 0, h = 0;
  m_framebuffer->GetSize(w, h);
  m_framebuffer->Bind();
  DrawPanel(*m_document, w, h, glm::ivec2(kDPI, kDPI));
  QX::FBO::BindDefault();
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(m_savedFramebuffer));
  m_panelTexture = m_framebuffer->GetColorTexture();
}

void Teleprompter::FacingAxes(const glm::vec3& position, const glm::vec3& viewer, const glm::vec3& lastSide,
                              const glm::vec3& lastUp, glm::vec3& side, glm::vec3& up) {
  side = lastSide;
  up = lastUp;
  const glm::vec3 d = viewer - position;
  const float length = glm::length(d);
  // The negated comparison also catches a NaN length, so the last axes stay in use.
  if (!(length > 1e-6f) || !std::isfinite(length)) return;
  const glm::vec3 v = d / length;
  const float horizontal = v.x * v.x + v.y * v.y;
  if (horizontal > 1e-10f) {
    // side is the z axis crossed with v, and up is v crossed with side. A viewer along -y gives v
    // = (0, -1, 0), side (1, 0, 0) and up (0, 0, 1).
    side = glm::normalize(glm::vec3(-v.y, v.x, 0.0f));
    up = glm::normalize(glm::vec3(-v.x * v.z, -v.y * v.z, horizontal));
    return;
  }
  // Straight above or below: no side follows from the view; keep the last
  // one, made perpendicular to the view, and the up axis across both.
  glm::vec3 r = lastSide - glm::dot(lastSide, v) * v;
  if (!(glm::length(r) > 1e-6f)) r = glm::vec3(1.0f, 0.0f, 0.0f);
  side = glm::normalize(r);
  // With v = (0, 0, 1) and lastSide (1, 0, 0), up becomes (0, 1, 0).
  up = glm::normalize(glm::cross(v, side));
}

void Teleprompter::Update(float dt) {
  if (!m_isVisible) return;
  const NarrationPlayer* player = m_core ? m_core->GetNarrationPlayer() : nullptr;
  // Returns before the plane is submitted too, so the panel is not drawn during playback.
  if (player && player->GetState() == NarrationPlayer::Playing) return;
  // Counts as no time passed: the scroll holds while the rest of the update still runs.
  if (!std::isfinite(dt) || dt < 0.0f) dt = 0.0f;

  TeleprompterScriptLibrary* library = m_core ? m_core->GetTeleprompterScriptLibrary() : nullptr;
  if (m_reloadNeeded || (library && library->GetIsDirty())) {
    // SetScript lays the first script out with the current mode and size.
    ShowFirstScriptOrHint();
    m_reloadNeeded = false;
    if (library) library->SetIsDirty(false);
  }

  // Read after the reload, which may have resized the framebuffer, so new text is placed at its
  // new size in the same frame.
  int w = 0, h = 0;
  m_framebuffer->GetSize(w, h);
  if (m_document && w > 0 && h > 0 && m_documentDirty) {
    m_document->Update(GUIScreenInfo::ForPixels(w, h, glm::ivec2(kDPI, kDPI)), dt, true);
    m_documentDirty = false;
  }

  if (!m_panelTexture) return;
  const float content = m_scrollList ? m_scrollList->GetContentLength() : 0.0f;
  // 2 GUI units span the panel's height: 0.005 per pixel for 400 pixels.
  const float unitsPerPixel = 2.0f / static_cast<float>(std::max(1, m_panelHeight));
  // Recomputed here, so a value from SetScrollLimit lasts only until this point is next reached.
  m_scrollLimit = content * unitsPerPixel * kScrollLimitScale - kScrollLimitOffset;
  const float before = m_scrollPosition;
  if (m_scrolling) {
    // A negative speed scrolls back and rests at 0 with m_scrolling still on.
    const float next = std::max(0.0f, before + dt * m_scrollSpeed);
    if (next >= m_scrollLimit) {
      // Keeps the last offset short of the limit instead of jumping to it: with a limit of 3.138
      // and a step of 0.01, 3.13 stays. The offset may then differ from the limit, hence the
      // m_stoppedAtEnd flag.
      m_scrollPosition = before;
      m_scrolling = false;
      m_stoppedAtEnd = true;
    } else {
      m_scrollPosition = next;
    }
  }
  // Comparing with the list also picks up offsets set from outside through SetScrollPosition.
  if (m_scrollList && m_scrollList->GetScrollPosition() != m_scrollPosition) {
    m_scrollList->SetScrollPosition(m_scrollPosition);
    m_documentDirty = true;  // seen from the next frame on, as the layout is placed first
  }

  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!world || !renderer || !IsFiniteVec3(m_position)) return;
  glm::vec3 R, U;
  FacingAxes(m_position, world->GetWorldTrackedPoint(), m_lastSide, m_lastUp, R, U);
  m_lastSide = R;
  // Stored before the scaling below, so the remembered up axis keeps unit length.
  m_lastUp = U;
  // A height of 400 pixels gives 1 unit, as in scrolling mode; 1018 pixels give 2.545.
  if (m_singleScript) U *= m_textHeight * kPlaneUnitsPerPixel;
  const glm::vec3 halfU = 0.5f * U;
  const glm::vec3 sideR = (2.0f / 3.0f) * R;
  const glm::ivec3 red(255, 0, 0);
  // Three corners define the plane: lower left, lower right and upper left along R and U. Its
  // width is 4/3 units in both modes.
  renderer->AddOpaqueVertex(m_position - halfU - sideR, kPanelCornerSize, red);
  renderer->AddOpaqueVertex(m_position - halfU + sideR, kPanelCornerSize, red);
  renderer->AddOpaqueVertex(m_position + halfU - sideR, kPanelCornerSize, red);
  renderer->SetTexture(m_panelTexture, glm::ivec2(0), glm::ivec2(0));
  renderer->CommitUnlitTriangles();
}
