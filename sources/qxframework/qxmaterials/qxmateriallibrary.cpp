/*
 * Makes materials and hands out ranges in one block of global values. LoadMaterial runs a
 * material's parameters through Material::LoadParameters, which calls back into RegisterGlobal for
 * the shared ones. From then on such a parameter's offset refers to the global block and no longer
 * to the instance's.
 */
#include "qxframework/qxmaterials/qxmateriallibrary.h"

#include <pugixml.hpp>

#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxshader/qxshadermanager.h"

namespace QX {

MaterialLibrary& MaterialLibrary::GetInstance() {
  static MaterialLibrary library;
  return library;
}

std::shared_ptr<Material> MaterialLibrary::NewMaterial(const std::string& name, Shader* shader) {
  return std::make_shared<Material>(name, shader);
}

std::shared_ptr<Material> MaterialLibrary::LoadMaterial(const pugi::xml_node& element) {
  const pugi::xml_node shaderElement = element.child("shader");
  Shader* shader = ShaderManager::GetInstance().GetShader(shaderElement.attribute("fs").as_string(""),
                                                          shaderElement.attribute("vs").as_string(""), "");
  std::shared_ptr<Material> material = NewMaterial(element.attribute("name").as_string(""), shader);
  material->LoadParameters(element);
  return material;
}

void MaterialLibrary::RegisterGlobal(const std::string& name, Parameter& parameter) {
  const auto found = m_globalIndex.find(name);
  if (found != m_globalIndex.end()) {
    parameter.SetOffset(m_globals[found->second].GetOffset());
    parameter.SetGlobal(true);
    return;
  }
  uint32_t offset = 0;
  // The new range starts where the registered ones end: after a vec3 and a float the offset is 4,
  // so another vec3 takes slots 4 to 6 and the block grows to 7. Growing keeps the values already
  // set.
  for (const Parameter& global : m_globals) offset += Parameter::SlotCount(global.GetType());
  const size_t end = offset + Parameter::SlotCount(parameter.GetType());
  if (m_globalValues.size() < end) m_globalValues.resize(end, 0.0f);
  parameter.SetOffset(offset);
  parameter.SetGlobal(true);
  m_globals.push_back(parameter);
  m_globalIndex[name] = m_globals.size() - 1;
}

// Null for an unregistered name. The pointer goes into a vector, so a later registration may
// invalidate it.
Parameter* MaterialLibrary::FindGlobal(const std::string& name) {
  const auto found = m_globalIndex.find(name);
  return found == m_globalIndex.end() ? nullptr : &m_globals[found->second];
}

}  // namespace QX
