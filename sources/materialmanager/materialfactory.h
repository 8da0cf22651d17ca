// MaterialFactory: the application's maker of material instances for scene
// models. It holds the named materials of the material list "Materials.xml"
// (read once by LoadMaterials) and turns each model material into an
// instance of one of five of them, with the model's textures attached:
//
//   GlassDisplay        channel 8 of kind 1 with value 4 above 0.8
//   LitColor            channel 2 not of kind 2 (no texture)
//   UnlitTexture        channel 1 texture on unit 0
//   LitTextureLightmap  channel 2 texture on unit 0, channel 0 on unit 1
//   LitTexture          channel 2 texture on unit 0
//
// The first line that holds decides. A model's texture "wall.png" is read as
// "wall.pvr" from the texture folder; names that would leave that folder
// ("..", absolute, drive letters) are refused and leave their unit empty.
// A material the list lacks gives an empty instance pointer (logged).
//
// Owned by Core; main (GL) thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qxframework/qxscene/qxscenematerial.h"

namespace QX {
class Material;
}

class MaterialFactory : public QX::IMaterialFactory {
 public:
  MaterialFactory() = default;

  // Reads "Materials.xml" from the resources into the map; a later material
  // of the same name replaces the earlier one.
  void LoadMaterials();

  // The symbol is not used.
  std::shared_ptr<QX::MaterialInstance> CreateMaterial(const QX::SceneMaterial& material, std::string symbol) override;

  const std::map<std::string, std::shared_ptr<QX::Material>>& GetMaterials() const { return m_materials; }

  // The texture file of a model's texture name: the name normalised, its
  // last three characters replaced by "pvr". Empty (logged) when refused.
  static std::string TextureFileName(const std::string& name);

 private:
  std::map<std::string, std::shared_ptr<QX::Material>> m_materials;
};
