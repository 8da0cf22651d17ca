/*
 * Builds a material's parameter table from its shader and sends an instance's values to the GL
 * program. The constructor gives each uniform a range in one float block, LoadParameters fills
 * that block with defaults, and NewInstance copies it. Defaults changed after that do not reach
 * instances already made. Apply then joins the instance's own block with the library's global
 * block, each parameter picking its source.
 */
#include "qxframework/qxmaterials/qxmaterial.h"

#include <pugixml.hpp>

#include <utility>

#include "qxframework/qxassert.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace QX {

Material::Material(std::string name, Shader* shader) : m_name(std::move(name)), m_shader(shader) {
  uint32_t total = 0;
  if (m_shader) {
    // The iterator lives in the shader, which several materials may share, so it is rewound before
    // the walk.
    m_shader->ResetUniformIterator();
    const char* uniformName = nullptr;
    // The shader's table is ordered by name, so parameters come in name order.
    while (const Shader::UniformInfo* info = m_shader->NextUniform(uniformName)) {
      // The offset is the running slot total: a vec3, a float and a mat4, in that order, start at
      // 0, 3 and 4 and need 20 slots.
      m_parameters.emplace_back(info->location, info->type, info->size, total);
      m_index[uniformName] = static_cast<int>(m_parameters.size() - 1);
      total += Parameter::SlotCount(info->type);
    }
  }
  m_defaults.assign(total, 0.0f);
}

Parameter* Material::FindParameter(const std::string& name) {
  const int index = GetParameterIndex(name);
  return index < 0 ? nullptr : &m_parameters[static_cast<size_t>(index)];
}

int Material::GetParameterIndex(const std::string& name) const {
  const auto found = m_index.find(name);
  return found == m_index.end() ? -1 : found->second;
}

void Material::LoadParameters(const pugi::xml_node& element) {
  for (pugi::xml_node child = element.child("parameter"); child; child = child.next_sibling("parameter")) {
    const std::string name = child.attribute("name").as_string("");
    const bool global = child.attribute("global").as_bool(false);
    Parameter* parameter = FindParameter(name);
    if (!parameter) continue;
    // The value is read before registration because RegisterGlobal replaces the offset. In the
    // other order a global offset would index this material's own block and could overwrite
    // another parameter's default.
    parameter->ReadValue(child, m_defaults);
    if (global) MaterialLibrary::GetInstance().RegisterGlobal(name, *parameter);
  }
}

std::shared_ptr<MaterialInstance> Material::NewInstance(const std::string& name) {
  std::shared_ptr<Material> self = weak_from_this().lock();
  VXASSERT(self != nullptr, "Material '%s' is not held by a shared pointer", m_name.c_str());
  if (!self) return nullptr;
  return std::make_shared<MaterialInstance>(name, std::move(self));
}

MaterialInstance::MaterialInstance(std::string name, std::shared_ptr<Material> material)
    : m_name(std::move(name)), m_material(std::move(material)) {
  if (m_material) m_values = m_material->GetDefaults();
}

void MaterialInstance::Apply() {
  if (Shader* shader = GetShader()) {
    // glUniform calls act on the current program, so Use has to come before the parameters are
    // sent.
    shader->Use();
    const std::vector<float>& globals = MaterialLibrary::GetInstance().GetGlobalValues();
    for (const Parameter& parameter : m_material->GetParameters()) parameter.Apply(m_values, globals);
  }
  for (size_t unit = 0; unit < m_textures.size(); ++unit) {
    if (m_textures[unit]) m_textures[unit]->Bind(static_cast<int>(unit));
  }
}

void MaterialInstance::UnbindTextures() {
  for (const std::shared_ptr<Texture>& texture : m_textures) {
    if (texture) texture->Unbind();
  }
}

void MaterialInstance::SetParameter(const std::string& name, const glm::vec3& value) {
  if (!m_material) return;
  if (Parameter* parameter = m_material->FindParameter(name)) parameter->SetVec3(m_values, value);
}

}  // namespace QX
