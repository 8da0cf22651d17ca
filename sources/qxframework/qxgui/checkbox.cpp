/*
 * Keeps the checked and look-enabled flags and writes both to the material when either is set. A
 * click is a press and then a release that both pass ButtonReaches, which relies on the hover
 * state left by earlier moves.
 */
#include "qxframework/qxgui/checkbox.h"

#include "qxframework/qxmaterials/qxmaterial.h"

namespace {

void SetFloat(QX::MaterialInstance& material, const char* name, float value) {
  const int index = material.GetParameterIndex(name);
  if (index < 0) return;
  const QX::Parameter* parameter = material.GetMaterial()->GetParameter(index);
  if (parameter->GetType() == QX::Shader::QX_FLOAT) parameter->SetFloat(material.GetValues(), value);
}

}  // namespace

void CheckBox::RegisterInput(QX::EventManager* manager, uint8_t mask) {
  InputWidget::RegisterInput(manager, mask);
  UpdateLook();
}

void CheckBox::SetChecked(bool checked) {
  m_checked = checked;
  UpdateLook();
}

void CheckBox::SetEnabledState(bool enabled) {
  m_enabled = enabled;
  m_lookEnabled = enabled;
  UpdateLook();
}

void CheckBox::UpdateLook() {
  QX::MaterialInstance* material = m_proxy.GetMaterial().get();
  // Without a material the flags are still stored, and a later call, such as the one from
  // RegisterInput, shows them.
  if (!material) return;
  SetFloat(*material, "u_checked", m_checked ? 1.0f : 0.0f);
  SetFloat(*material, "u_enabled", m_lookEnabled ? 1.0f : 0.0f);
}

void CheckBox::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  m_hovered[event.pointer] = m_enabled && HitTest(m_centre, event.x, event.y);
}

void CheckBox::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!ButtonReaches(p)) return;
  if (event.pressed) {
    m_pressed = true;
    return;
  }
  if (!m_pressed) return;
  m_pressed = false;
  // Toggled before sending, so a receiver that calls IsChecked sees the value the action reports.
  m_checked = !m_checked;
  UpdateLook();
  SendAction(m_argument, m_checked ? 1 : 0, 0.0f, 0.0f, false, p);
}
