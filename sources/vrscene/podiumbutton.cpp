/*
 * Places, labels and draws the podium's buttons and keeps each press point where its button is
 * seen. The podium fills the public fields and then calls Draw, which turns the placement into a
 * world position, moves the interactive point there and hands over the geometry. Model buttons
 * only append a matrix and part colours to the shared model, while spheres and labels are
 * committed to the geometry renderer at once.
 */
#include "vrscene/podiumbutton.h"

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// Each instance needs its own colour entry in each part, so Draw calls this once per part for each
// matrix it adds. A part that the model lacks is skipped.
void AddPartColor(QX::SceneNode* model, const char* part, const glm::vec4& color) {
  QX::SceneNode* node = model->FindNode(part);
  if (!node) return;
  for (QX::RenderProxy& proxy : node->m_proxies) proxy.AddInstanceColor(color);
}

}  // namespace

PodiumButton::PodiumButton(Core* core, QX::SceneNode* model)
    : m_core(core), m_interactivePoint(std::make_shared<FixedInteractivePoint>()), m_model(model) {
  m_interactivePoint->SetRadius(0.045f);
}

glm::vec3 PodiumButton::RingPoint(const glm::mat4& basis, const glm::vec3& podium, float degrees, float radius) {
  const glm::vec3 right(basis[0]), forward(basis[1]), up(basis[2]);
  const glm::vec3 centre = podium - 0.6f * forward + glm::vec3(basis[3]);
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), degrees * kDegreesToRadians, up);
  // With right (1, 0, 0), forward (0, 1, 0), up (0, 0, 1), no translation and the podium at (0, 0,
  // 1), 90 degrees turn right into (0, 1, 0); radius 1 then gives (0, -0.6, 1) + (0, 1, 0) = (0,
  // 0.4, 1).
  const glm::vec3 direction(turn * glm::vec4(right, 0.0f));
  return centre + radius * direction;
}

void PodiumButton::SetLabel(const std::string& text, const std::string& style) {
  m_labelText = text;
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  m_labelTexture = factory ? factory->GetWhiteLabel(text, style, m_labelSize) : nullptr;
}

void PodiumButton::SetCallback(std::function<void()> action) { m_interactivePoint->SetOnGrab(std::move(action)); }

void PodiumButton::SetShown(bool shown) {
  m_isVisible = shown;
  // A hidden button must not react to a press, and Draw no longer moves its point.
  m_interactivePoint->enabled = shown;
}

void PodiumButton::Draw(const glm::vec3& podiumPosition, int /*index*/) {
  if (!m_isVisible) return;
  const glm::vec3 forward(m_basis[1]), up(m_basis[2]);
  glm::vec3 p = RingPoint(m_basis, podiumPosition, m_placement.x, m_placement.y);
  m_interactivePoint->SetPositionAndRotation(p, glm::mat4(1.0f));
  if (m_isExplicitPosition) {
    // An explicit position replaces the ring point set above; the point then takes the basis'
    // rotation without its translation.
    glm::mat4 rotation = m_basis;
    rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    m_interactivePoint->SetPositionAndRotation(m_placement, rotation);
    p = m_placement;
  }

  GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (m_drawModel) {
    if (m_model) {
      m_model->MarkDirty();
      glm::mat4 instance = m_basis;
      instance[3] = glm::vec4(p, 1.0f);
      m_model->m_localMatrices.push_back(instance);
      AddPartColor(m_model, "Sphere", m_color);
      AddPartColor(m_model, "Cylinder", glm::vec4(1.0f));
      AddPartColor(m_model, "Cylinder.001", glm::vec4(1.0f));
    }
  } else if (geometry) {
    geometry->AddVertex(p, m_sphereSize, glm::ivec4(m_color * 255.0f));
    geometry->CommitSWCSpheres();
  }

  if (m_hasLabel && geometry) {
    glm::vec3 at;
    if (m_isExplicitPosition) {
      at = m_placement + 0.025f * forward + glm::vec3(m_basis[3]);
    } else {
      at = RingPoint(m_basis, podiumPosition, m_placement.x, m_placement.y) + 0.05f * up;
    }
    geometry->AddVertex(at, 0.0005f, glm::ivec4(255));
    geometry->SetTexture(m_labelTexture, m_labelSize, m_labelSize / 2);
    geometry->CommitBillboards();
  }
}
