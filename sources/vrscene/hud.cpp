/*
 * Turns timed and per-frame requests for text, progress and fades into alpha-blended planes in
 * front of the head. The Show and Set calls store state, adjust widgets and build one shared text
 * texture; Evaluate derives from that state and the clock what is on view. PreDrawGUI renders the
 * widget panel into the framebuffer, and Draw queues the curtain, the text plate and a plane
 * textured with that framebuffer. PreDrawGUI has to run before Draw in a frame, because Draw
 * clears the pending flag that can be the only reason to render the panel.
 */
#include "vrscene/hud.h"

#include <epoxy/gl.h>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/vrselector.h"

namespace {

const glm::vec4 kMessagePlate(0.2f, 0.4f, 0.5f, 0.2f);
const glm::vec4 kWarningPlate(0.235f, 0.0f, 0.0f, 0.1f);
const glm::ivec4 kTint(60, 0, 0, 100);
constexpr int kTextMargin = 20;
constexpr float kMessageDistance = 0.5f;

const char* const kNamedWidgets[] = {"MicOffIcon", "GrabToMove", "ProgressBar", "ProgressBarOverlay", "ProgressValue"};

void SetVisible(Widget* widget, bool visible) {
  if (widget) widget->SetVisible(visible);
}

void SetConstraint(Widget* widget, int kind, float value) {
  if (widget) widget->SetLayoutConstraint(kind, LayoutConstraint::REL, value);
}

}  // namespace

struct HUD::Shown {
  bool inVR = false;
  bool muted = false;
  bool warning = false;
  bool message = false;
  bool grab = false;
  bool anything = false;
};

HUD::HUD(Core* core)
    : m_framebuffer(std::make_unique<QX::FBO>()),
      m_fadeTexture(QX::Texture::Create()),
      m_warningIcon(QX::TextureManager::GetInstance().GetTexture(kWarningIcon, true)),
      m_core(core),
      m_clock(&GetTimeMs) {
  // Both durations are still 0 and Evaluate compares with a strict less-than, so nothing is shown
  // at first.
  m_warningStart = m_messageStart = m_clock();
}

HUD::~HUD() { delete m_root; }

void HUD::SetClock(std::function<int64_t()> clock) {
  // An empty function falls back to GetTimeMs, since Evaluate calls the clock unconditionally. The
  // start times are taken anew because readings of two clocks cannot be compared; the durations
  // stay, so a timed text runs its full length again.
  m_clock = clock ? std::move(clock) : std::function<int64_t()>(&GetTimeMs);
  m_warningStart = m_messageStart = m_clock();
}

void HUD::Init(const glm::ivec2& size, const glm::ivec2& dpi) {
  m_framebuffer->Init(size.x, size.y, false, true, true, true);
  // The HUD owns the widget tree through a raw pointer, so a repeated Init frees the old tree
  // first; pointers got earlier from GetRoot or Find are invalid from here on.
  delete m_root;
  m_root = GUILoader::GetInstance().LoadDOC(kTemplate);
  m_dpi = dpi;
  if (!m_root) return;  // the loader logged why
  for (const char* name : kNamedWidgets) {
    if (!m_root->FindByName(name)) LOG_WITH_POSITION(LOG_WARNING, "%s has no widget \"%s\"", kTemplate, name);
  }
  SetVisible(Find("MicOffIcon"), false);
  SetVisible(Find("GrabToMove"), GrabHint());
  SetVisible(Find("ProgressBar"), false);
  SetVisible(Find("ProgressBarOverlay"), false);
}

Widget* HUD::Find(const char* name) const { return m_root ? m_root->FindByName(name) : nullptr; }

bool HUD::GrabHint() const {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const bool mirror = world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
  return ConfigManager::GetVariable<bool>("grabMove") && !mirror;
}

// Messages and warnings share the texture, size and text, so the latest call decides what the
// plate shows for both. Without a factory the texture is null, yet size and text are still stored.
void HUD::BuildMessageTexture(const std::string& text, bool warning) {
  TextEngine& engine = TextEngine::GetInstance();
  const int style = engine.GetStyleIndex("Large");
  m_messageSize = engine.MeasureText(text, kTint, style) + glm::ivec2(kTextMargin);
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  m_messageTexture = factory ? factory->GetTexture(text, glm::vec4(255.0f), warning ? kWarningPlate : kMessagePlate,
                                                   style, m_messageSize, true)
                             : nullptr;
  m_messageText = text;
}

void HUD::ShowMessageAt(const std::string& text, int durationMs, float scale, const glm::vec3& offset) {
  BuildMessageTexture(text, false);
  m_messageStart = m_clock();
  m_messageDuration = durationMs;
  m_messageScale = scale;
  m_messageOffset = offset;
}

void HUD::ShowWarning(const std::string& text, int durationMs) {
  BuildMessageTexture(text, true);
  m_warningStart = m_clock();
  m_warningDuration = durationMs;
  m_messageScale = kDefaultScale;
}

void HUD::SetMessageText(const std::string& text) {
  BuildMessageTexture(text, false);
  // The timed message's start and duration are left alone: this flag by itself keeps the text on
  // view until Draw has queued it.
  m_messagePending = true;
  m_messageScale = kDefaultScale;
}

void HUD::ShowProgressBar() {
  m_progressShown = true;
  SetVisible(Find("ProgressBar"), true);
  SetVisible(Find("ProgressBarOverlay"), true);
}

void HUD::HideProgressBar() {
  m_progressShown = false;
  SetVisible(Find("ProgressBar"), false);
  SetVisible(Find("ProgressBarOverlay"), false);
  // Emptied here so that the next ShowProgressBar does not begin with the last value.
  SetConstraint(Find("ProgressValue"), LayoutConstraint::WIDTH, 0.0f);
}

void HUD::SetProgress(float fraction) {
  if (!m_progressShown) return;
  // A fraction of 0.25 becomes a width of 25 percent; values outside 0..1 are passed on unclamped.
  SetConstraint(Find("ProgressValue"), LayoutConstraint::WIDTH, fraction * 100.0f);
}

bool HUD::IsMessageShown() const { return Evaluate().message; }
bool HUD::IsWarningShown() const { return Evaluate().warning; }

HUD::Shown HUD::Evaluate() const {
  Shown shown;
  const int64_t now = m_clock();
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  shown.inVR = selector && selector->ShouldUseVirtualDisplay();
  shown.muted = client && client->GetIsMuted() && shown.inVR;
  // The end is exclusive: with a start of 1000 and a duration of 500, the text is on view at 1499
  // and gone at 1500.
  shown.warning = now - m_warningStart < m_warningDuration;
  shown.message = m_messagePending || now - m_messageStart < m_messageDuration;
  shown.grab = shown.inVR && GrabHint();
  shown.anything = shown.muted || shown.warning || shown.message || m_progressShown || shown.grab;
  return shown;
}

void HUD::PreDrawGUI() {
  const Shown shown = Evaluate();
  if (!shown.anything || !m_root || !m_framebuffer->IsComplete()) return;
  if (shown.inVR && (m_progressShown || shown.muted)) {
    SetConstraint(Find("ProgressBar"), LayoutConstraint::TOP, 50.0f);
    SetConstraint(Find("ProgressBarOverlay"), LayoutConstraint::TOP, 49.0f);
  }
  int w = 0, h = 0;
  m_framebuffer->GetSize(w, h);
  m_root->Update(GUIScreenInfo::ForPixels(w, h, m_dpi), 0.0f, true);

  glDisable(GL_CULL_FACE);
  GLint saved = 0;
  // The caller may be drawing into a framebuffer other than 0, so its binding is saved and put
  // back after the panel; later drawing would otherwise land in the panel's texture.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved);
  m_savedFramebuffer = saved;
  m_framebuffer->Bind();
  DrawPanel(*m_root, w, h, m_dpi);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(m_savedFramebuffer));

  // Seen in the next rendering of the panel.
  SetVisible(Find("MicOffIcon"), shown.muted);
  SetVisible(Find("GrabToMove"), GrabHint());
}

void HUD::Draw() {
  // Used once: a fade that stops setting it leaves no curtain behind.
  const float fade = m_fadeOpacity;
  m_fadeOpacity = 0.0f;
  if (fade > 0.0f) DrawFade(fade);
  const Shown shown = Evaluate();
  if (!shown.anything || !m_core) return;
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  const QX::Camera* camera = m_core->GetCamera();
  if (!renderer || !world || !camera) return;

  const bool large = shown.inVR && (m_progressShown || shown.muted || shown.grab);
  // Both sizes have the aspect 1.3. The small plane is a fifth as wide but only a seventh as far
  // away, so it fills a wider angle: 0.065 / 0.1 against 0.325 / 0.7.
  const float distance = large ? 0.7f : 0.1f;
  const float hw = large ? 0.325f : 0.065f;
  const float hh = large ? 0.25f : 0.05f;

  const glm::mat4& axes = camera->GetInverseViewMatrix();
  // The columns of the inverse view matrix are the camera's right, up and back axes in world
  // space, so subtracting B moves forward.
  const glm::vec3 R(axes[0]), U(axes[1]), B(axes[2]);
  const glm::vec3 A = world->GetWorldTrackedPoint() + m_messageOffset.x * R + m_messageOffset.y * U +
                      m_messageOffset.z * B;

  if (shown.warning || shown.message) {
    const int w = m_messageSize.x, h = m_messageSize.y;
    renderer->SetTexture(m_messageTexture, glm::ivec2(w, h), glm::ivec2(w / 2, h / 2));
    // Half the plate's sides: 400 by 100 pixels at a scale of 0.0005 give 0.2 and 0.05, a plate
    // 0.4 wide and 0.1 high.
    const float I = static_cast<float>(w) * m_messageScale;
    const float J = static_cast<float>(h) * m_messageScale;
    const glm::vec3 C = A - kMessageDistance * B;
    renderer->AddVertex(C - I * R - J * U, 0.0f, kTint);
    renderer->AddVertex(C + I * R - J * U, 0.0f, kTint);
    renderer->AddVertex(C - I * R + J * U, 0.0f, kTint);
    renderer->CommitAlphaTriangles(true);
    if (shown.warning) {
      const int side = static_cast<int>(J);
      renderer->SetTexture(m_warningIcon, glm::ivec2(side, side), glm::ivec2(0, 0));
      // The icon is a square of side 2 * J touching the plate's left edge; for the 400 by 100
      // plate it reaches from 0.3 to 0.2 left of the centre. Its corners start at the top, the
      // plate's at the bottom.
      renderer->AddVertex(C - (I + 2.0f * J) * R + J * U, 0.0f, kTint);
      renderer->AddVertex(C - I * R + J * U, 0.0f, kTint);
      renderer->AddVertex(C - (I + 2.0f * J) * R - J * U, 0.0f, kTint);
      renderer->CommitAlphaTriangles(true);
    }
    // Cleared only once the plate is queued: a Draw that returned early for want of a camera or
    // renderer keeps the message for the next one.
    m_messagePending = false;
  }

  // Queued whenever anything is on view, so the panel accompanies a plain message too. A includes
  // the message offset, which therefore shifts this plane as well.
  const glm::vec3 P = A - distance * B;
  const glm::ivec4 none(0);
  renderer->AddVertex(P - hw * R - hh * U, 0.0f, none);
  renderer->AddVertex(P + hw * R - hh * U, 0.0f, none);
  renderer->AddVertex(P - hw * R + hh * U, 0.0f, none);
  renderer->SetTexture(m_framebuffer->GetColorTexture(), glm::ivec2(0), glm::ivec2(0));
  renderer->CommitAlphaTriangles(true);
}

void HUD::DrawFade(float opacity) {
  if (!m_core) return;
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  const QX::Camera* camera = m_core->GetCamera();
  if (!renderer || !world || !camera) return;
  const glm::mat4& axes = camera->GetInverseViewMatrix();
  const glm::vec3 R(axes[0]), U(axes[1]), B(axes[2]);
  const glm::vec3 P = world->GetWorldPosePosition() - 0.1f * B;
  const glm::ivec4 none(0);
  renderer->AddVertex(P - 0.3f * R - 0.3f * U, 0.0f, none);
  renderer->AddVertex(P + 0.3f * R - 0.3f * U, 0.0f, none);
  renderer->AddVertex(P - 0.3f * R + 0.3f * U, 0.0f, none);

  const float clamped = opacity < 0.0f ? 0.0f : (opacity > 1.0f ? 1.0f : opacity);
  // The curtain's strength sits in the alpha of a single black texel: 0.5 gives 127, as the cast
  // drops the fraction.
  const unsigned char texel[4] = {0, 0, 0, static_cast<unsigned char>(clamped * 255.0f)};
  m_fadeTexture->Bind(0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  // Only level 0 is uploaded, while GL's default minifying filter needs mipmaps; without this
  // setting the texture could count as incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  m_fadeTexture->Unbind();
  renderer->SetTexture(m_fadeTexture, glm::ivec2(0), glm::ivec2(0));
  renderer->CommitAlphaTriangles(true);
}
