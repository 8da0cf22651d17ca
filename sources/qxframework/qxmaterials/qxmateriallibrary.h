// QX::MaterialLibrary: the process-wide home of the global material
// parameters (values many materials share, such as the sun and sky lighting)
// and the maker of materials, from code or from a "material" XML element:
//
//   <material name="Lit">
//     <shader fs="lit.fs" vs="lit.vs"/>
//     <parameter name="u_tint" type="vec3" value="1 0.5 0"/>
//     <parameter name="u_sunDirection" type="vec3" value="0 0 1" global="true"/>
//   </material>
//
// Global offsets are handed out in registration order; a name registered a
// second time (by another material) gets the first registration's offset, so
// every material reads the one value. The library keeps no materials.
//
// OpenGL thread only; no locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxmaterials/qxparameter.h"

namespace pugi {
class xml_node;
}

namespace QX {

class Material;
class Shader;

class MaterialLibrary {
 public:
  static MaterialLibrary& GetInstance();

  MaterialLibrary(const MaterialLibrary&) = delete;
  MaterialLibrary& operator=(const MaterialLibrary&) = delete;

  std::shared_ptr<Material> NewMaterial(const std::string& name, Shader* shader);
  // The program comes from the shader cache ("shader" child, "fs" and "vs").
  std::shared_ptr<Material> LoadMaterial(const pugi::xml_node& element);

  // Gives the parameter its global offset and flag (registering the name on
  // first sight); its own location, type and size stay.
  void RegisterGlobal(const std::string& name, Parameter& parameter);
  Parameter* FindGlobal(const std::string& name);
  std::vector<float>& GetGlobalValues() { return m_globalValues; }

 private:
  MaterialLibrary() = default;

  std::vector<Parameter> m_globals;
  std::map<std::string, size_t> m_globalIndex;
  // One slot from the start, so the block is never empty.
  std::vector<float> m_globalValues{0.0f};
};

}  // namespace QX
