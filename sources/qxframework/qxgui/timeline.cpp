/*
 * Keeps a ruler's tick marks in step with its duration, width and zoom. The setters store their
 * value and call Rebuild, which works out a tick spacing and, when it changed or force is set,
 * swaps the old ticks for new ones from CreateTick. Ticks are placed in percent of the ruler, so
 * between rebuilds a wider ruler spreads them through layout alone.
 */
#include "qxframework/qxgui/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "qxframework/qxgui/label.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"

namespace {

constexpr char kTickMark[] = "tickMark";

}  // namespace

// The value is stored before Rebuild reads it. Force is needed because a new duration shifts the
// ticks' percentages even if the step stays the same.
void Timeline::SetDuration(int ms) {
  const bool changed = ms != m_durationMs;
  m_durationMs = ms;
  Rebuild(changed);
}

void Timeline::SetWidth(float width) {
  m_width = width;
  Rebuild(false);
}

void Timeline::SetZoom(float zoom) {
  m_zoom = zoom;
  Rebuild(false);
  for (const LayoutConstraint& c : m_constraints) {
    if (c.kind != LayoutConstraint::WIDTH) continue;
    SetLayoutConstraint(LayoutConstraint::WIDTH, c.unit, zoom * m_width);
    break;
  }
}

void Timeline::Rebuild(bool force) {
  // Written as negated comparisons so that NaN is turned away too; the existing ticks then stay.
  if (!(m_width >= 0.0f) || !(m_zoom >= 0.0f)) return;
  const float seconds = static_cast<float>(m_durationMs) * 0.001f;
  // A negative duration marks nothing, like one under a second; ticks of an
  // earlier duration must not stay.
  const int total = m_durationMs > 0 ? static_cast<int>(seconds) : 0;
  int step = 1;
  int first = 1;
  // Without a whole second the density would divide by zero.
  if (total > 0) {
    // Past 1000 units per second the interval is 1 s anyway; the clamp keeps
    // the conversion to int defined for any width and zoom.
    const float density = std::min(m_width / seconds * m_zoom, 1000.0f);
    const int n = static_cast<int>(density);
    const int interval = std::max(1, static_cast<int>(std::ceil(30.0 * std::pow(0.95, n))));
    // q is the number of steps that fit. For 100 s at density 0 the interval is 30, q is 3, the
    // step 33 and r 1, so first is 17 and the ticks stand at 17, 50 and 83, 17 s from either end.
    const int q = std::max(1, total / interval);
    step = std::max(1, total / q);
    const int r = total % q;
    first = r == 0 ? step : static_cast<int>(std::ceil((step + r) / 2.0));
  }
  if (step == m_tickStep && !force) return;

  m_rebuilt = true;
  // ForEachChild walks a copy of the list, which is what allows removal here. Deleting a tick also
  // deletes its label.
  ForEachChild([this](Widget* child) {
    if (child->GetName().find(kTickMark) == std::string::npos) return;
    delete RemoveChild(child);
  });
  m_tickStep = step;
  for (int t = first; t < total; t += step) AddChild(CreateTick(t));
}

Widget* Timeline::CreateTick(int seconds) const {
  const std::string name = m_name + "_tickMark_" + std::to_string(seconds);
  auto* tick = new Widget();
  tick->SetNameAndActor(name, nullptr);
  tick->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 5.0f);
  tick->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 80.0f);
  // A negative offset goes above the parent's top: the mark runs from 35 points above the ruler's
  // top edge to 45 below it.
  tick->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, -35.0f);
  // In floating point: in int arithmetic 100000 / 60000 is 1 and the 30 s
  // tick of a minute would sit at 30 % instead of 50 %.
  tick->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL,
                            100000.0f / static_cast<float>(m_durationMs) * static_cast<float>(seconds));

  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("Sprite.fs", "Sprite.vs");
  std::shared_ptr<QX::Material> material =
      QX::MaterialLibrary::GetInstance().NewMaterial(name + "_material", shader);
  auto quad = std::make_shared<QX::QuadMesh>();
  quad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  QX::RenderProxy proxy;
  proxy.SetMesh(quad);
  proxy.SetMaterial(material->NewInstance(name + "_material"));
  proxy.SetColor(glm::vec4(49.0f, 100.0f, 121.0f, 255.0f) / 255.0f);
  tick->SetProxy(proxy);

  char text[24];
  std::snprintf(text, sizeof(text), " %d ", seconds);
  auto* label = new Label();
  label->SetNameAndActor(name + "_label", nullptr);
  label->SetTextAndStyle(text, 4, true);
  label->SetAlignment(2);  // BOTTOM
  label->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, -20.0f);
  label->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, -15.0f);
  label->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::ABS, 0.0f);
  label->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.0f);
  tick->AddChild(label);
  return tick;
}
