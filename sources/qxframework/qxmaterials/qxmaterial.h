// QX::Material: a shader program with one parameter per active uniform (in
// ascending name order, packed one slot range after the other) and a block of
// default values. QX::MaterialInstance: what a drawer holds, its own value
// block and texture list over a shared material; Apply makes all of it
// current at once.
//
// Materials are always held by std::shared_ptr (MaterialLibrary::NewMaterial
// and LoadMaterial make them so); an instance keeps its material alive. The
// shader is not owned: it belongs to the shader cache or to its maker. A
// material whose shader did not build has no parameters; its instances still
// bind their textures.
//
// Drawers look a parameter up once with GetParameterIndex and then write it
// every frame through Material::GetParameter(index) into GetValues().
//
// OpenGL thread only; no locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "qxframework/qxmaterials/qxparameter.h"

namespace pugi {
class xml_node;
}

namespace QX {

class Shader;
class Texture;
class MaterialInstance;

class Material : public std::enable_shared_from_this<Material> {
 public:
  Material(std::string name, Shader* shader);
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  const std::string& GetName() const { return m_name; }
  Shader* GetShader() const { return m_shader; }

  Parameter* FindParameter(const std::string& name);
  int GetParameterIndex(const std::string& name) const;
  // No range check: indices come from GetParameterIndex.
  Parameter* GetParameter(int index) { return &m_parameters[static_cast<size_t>(index)]; }
  const std::vector<Parameter>& GetParameters() const { return m_parameters; }
  std::vector<float>& GetDefaults() { return m_defaults; }

  // Reads the "parameter" children of a "material" element into the
  // defaults; "global" ones are registered with the material library.
  void LoadParameters(const pugi::xml_node& element);

  // A new instance holding a copy of the defaults. Null (reported) when the
  // material is not held by a shared pointer.
  std::shared_ptr<MaterialInstance> NewInstance(const std::string& name);

 private:
  std::string m_name;
  std::vector<Parameter> m_parameters;
  std::vector<float> m_defaults;
  std::map<std::string, int> m_index;
  Shader* m_shader = nullptr;
};

class MaterialInstance {
 public:
  // Normally made by Material::NewInstance.
  MaterialInstance(std::string name, std::shared_ptr<Material> material);

  const std::string& GetName() const { return m_name; }

  // Makes the program current, sends every parameter (global ones from the
  // library's block) and binds texture i on unit i.
  void Apply();
  void UnbindTextures();

  Shader* GetShader() const { return m_material ? m_material->GetShader() : nullptr; }
  const std::shared_ptr<Material>& GetMaterial() const { return m_material; }
  int GetParameterIndex(const std::string& name) const { return m_material ? m_material->GetParameterIndex(name) : -1; }
  std::vector<float>& GetValues() { return m_values; }
  std::vector<std::shared_ptr<Texture>>& GetTextures() { return m_textures; }
  // Sets a vec3 parameter by name; nothing when the material has no such parameter.
  void SetParameter(const std::string& name, const glm::vec3& value);

 private:
  std::string m_name;
  std::vector<std::shared_ptr<Texture>> m_textures;
  std::shared_ptr<Material> m_material;
  std::vector<float> m_values;
};

}  // namespace QX
