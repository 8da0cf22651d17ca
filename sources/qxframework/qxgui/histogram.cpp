#include "qxframework/qxgui/histogram.h"

#include <epoxy/gl.h>

#include <algorithm>

#include <glm/gtc/type_ptr.hpp>

#include "qxframework/qxmaterials/qxmaterial.h"

void Histogram::Draw(const glm::mat4& viewProjection, bool recurse) {
  QX::MaterialInstance* instance = m_proxy.GetMaterial().get();
  const QX::Shader* shader = instance ? instance->GetShader() : nullptr;
  if (shader) {
    shader->Use();
    const QX::Shader::UniformInfo histogram = shader->GetUniform("u_histogram[0]");
    if (histogram.location != -1 && !m_values.empty()) {
      // More values than the array holds would be cut by the driver at best.
      const GLsizei count = std::min(static_cast<GLsizei>(m_values.size()), std::max<GLsizei>(histogram.size, 1));
      glUniform4fv(histogram.location, count, glm::value_ptr(m_values[0]));
    }
    const std::shared_ptr<QX::Material>& material = instance->GetMaterial();
    // The material lists the array as one vec4 parameter and sends it again
    // when it is applied: give it the first value, so entry 0 is not reset.
    if (const int index = material->GetParameterIndex("u_histogram[0]"); index >= 0 && !m_values.empty()) {
      const QX::Parameter* parameter = material->GetParameter(index);
      if (parameter->GetType() == QX::Shader::QX_FLOAT_VEC4) parameter->SetVec4(instance->GetValues(), m_values[0]);
    }
    if (const int index = material->GetParameterIndex("u_colorMatrix"); index >= 0) {
      const QX::Parameter* parameter = material->GetParameter(index);
      if (parameter->GetType() == QX::Shader::QX_FLOAT_MAT4) parameter->SetMat4(instance->GetValues(), m_colorMatrix);
    }
    if (const int index = material->GetParameterIndex("u_xThresholds"); index >= 0) {
      const QX::Parameter* parameter = material->GetParameter(index);
      if (parameter->GetType() == QX::Shader::QX_FLOAT_VEC2) parameter->SetVec2(instance->GetValues(), m_thresholds);
    }
  }
  Widget::Draw(viewProjection, recurse);
}
