/*
 * Shows the time by swapping the first texture of the materials on four display nodes, and draws
 * the watch through a render queue of its own. Init loads the digit textures and the model; if it
 * fails, m_model stays null and the watch stays invisible without further errors. Update splits
 * the clock's hour and minute into digits and passes the changed ones to ShowDigit, while
 * SetTransform rewrites the model's local matrix. Init has to come before the first Update,
 * because Update marks the digits as shown even when there is no model to show them on.
 */
#include "vrscene/wristwatch.h"

#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

// localtime_r fills the caller's own struct, whereas std::localtime returns a buffer shared by the
// whole process.
std::tm LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Callers pass the result of FindNode unchecked, so a null node has to be a no-op.
void SetNodeColor(QX::SceneNode* node, const glm::vec4& color) {
  if (!node) return;
  for (QX::RenderProxy& proxy : node->m_proxies) proxy.SetColor(color);
}

}  // namespace

Wristwatch::Wristwatch(Core* core)
    : m_core(core), m_renderQueue(std::make_unique<QX::RenderQueue>()), m_clock(&LocalTime) {}

Wristwatch::~Wristwatch() {
  if (m_model) m_model->Clear();
}

void Wristwatch::Init(const glm::ivec2& /*size*/, const glm::ivec2& /*dpi*/) {
  // A session without a window has no context to upload the model in.
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the wristwatch is not drawn.");
    return;
  }
  for (int d = 0; d < 10; ++d) {
    m_digitTextures[static_cast<size_t>(d)] =
        QX::TextureManager::GetInstance().GetTexture("7_segment_" + std::to_string(d) + ".pvr", true);
  }
  m_model = QX::LoadSceneModel(kModelPath, m_core ? m_core->GetMaterialFactory() : nullptr,
                               "the wristwatch is not drawn.");
  if (!m_model) return;
  SetNodeColor(m_model->FindNode("WatchBody"), glm::vec4(0.3f, 0.3f, 0.3f, 1.0f));
  SetNodeColor(m_model->FindNode("WatchBody2"), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

// Neither index is checked: display must be 0 to 3 and digit 0 to 9. Update keeps to this by
// dividing hours and minutes by ten.
void Wristwatch::ShowDigit(int display, int digit) {
  QX::SceneNode* node = m_model ? m_model->FindNode(kDisplays[display]) : nullptr;
  if (!node) return;
  for (QX::RenderProxy& proxy : node->m_proxies) {
    const std::shared_ptr<QX::MaterialInstance>& material = proxy.GetMaterial();
    if (!material) continue;
    std::vector<std::shared_ptr<QX::Texture>>& textures = material->GetTextures();
    // A material without textures gets one slot, so that the assignment below has an element to
    // write to.
    if (textures.empty()) textures.resize(1);
    textures[0] = m_digitTextures[static_cast<size_t>(digit)];
  }
}

void Wristwatch::Update(float /*dt*/) {
  const std::tm now = m_clock();
  const int hour = now.tm_hour;
  const int minute = now.tm_min;
  // The first update sets every display: the model's own digits are not the time.
  if (hour != m_lastHour || !m_shown) {
    // The tens digit is compared separately: from 9 to 10 o'clock both hour displays change (0 to
    // 1, 9 to 0), from 10 to 11 just display 1 does.
    if (hour / 10 != m_lastHour / 10 || !m_shown) ShowDigit(0, hour / 10);
    ShowDigit(1, hour % 10);
    m_lastHour = hour;
  }
  if (minute != m_lastMinute || !m_shown) {
    if (minute / 10 != m_lastMinute / 10 || !m_shown) ShowDigit(2, minute / 10);
    ShowDigit(3, minute % 10);
    m_lastMinute = minute;
  }
  // The stored hour and minute start at 0, so without this flag a first update at 00:00 would see
  // no change and set no display.
  m_shown = true;
}

void Wristwatch::Draw() {
  QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (!m_model || !camera) return;
  m_renderQueue->AddNode(*m_model);
  m_renderQueue->Draw(*camera);
}

// The sign mirrors the sideways offset between the hands. Type 2 is written out because its z
// differs too, and types without a case, such as the initial 4, sit at the controller's origin.
glm::vec3 Wristwatch::Offset(int hardwareType, bool primaryWristHand) {
  const float sign = primaryWristHand ? -1.0f : 1.0f;
  switch (hardwareType) {
    case 0:
      return {-0.03f, sign * 0.02f, -0.01f};
    case 1:
      return {-0.02f, sign * 0.02f, 0.0f};
    case 2:
      return primaryWristHand ? glm::vec3(-0.03f, -0.15f, 0.0f) : glm::vec3(-0.03f, 0.15f, -0.03f);
    case 3:
      return {-0.03f, sign * 0.05f, 0.0f};
    default:
      return glm::vec3(0.0f);
  }
}

void Wristwatch::SetTransform(const glm::mat4& controller) {
  if (!m_model) return;
  const glm::vec3 o = Offset(m_hardwareType, ConfigManager::GetVariable<bool>("isPrimaryWristHand"));
  glm::mat4 placed = controller;
  // This is the controller matrix applied to the offset as a point, so the watch follows the
  // controller's rotation. For an unrotated controller at (1, 2, 3) and offset (-0.03, 0.02,
  // -0.01) the watch lands at (0.97, 2.02, 2.99).
  placed[3] = o.x * controller[0] + o.y * controller[1] + o.z * controller[2] + controller[3];
  m_model->m_localMatrices[0] = placed;
  m_model->MarkDirty();
}

// The result includes the hardware offset, so it differs from the matrix given to SetTransform
// unless that offset is zero.
glm::mat4 Wristwatch::GetTransform() const { return m_model ? m_model->m_localMatrices[0] : glm::mat4(1.0f); }
