// QX::SceneMaterial: the material record of a scene model as its file stores
// it (ten channels of kind, five values and a texture name), and
// QX::IMaterialFactory, the application's maker of material instances from
// such records. The framework only carries the records; what kinds, values
// and textures mean is the factory's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QX {

class MaterialInstance;

struct SceneMaterialChannel {
  int32_t kind = 0;
  float values[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::string texture;
};

struct SceneMaterial {
  static constexpr int kChannelCount = 10;

  int32_t fileValue = 0;
  SceneMaterialChannel channels[kChannelCount];
  // Not stored in the file: the loader sets it to the node's upload flag.
  int32_t nodeFlag = 0;
};

class IMaterialFactory {
 public:
  virtual ~IMaterialFactory() = default;
  // May return an empty pointer; loaders and proxies then go without material.
  virtual std::shared_ptr<MaterialInstance> CreateMaterial(const SceneMaterial& material, std::string symbol) = 0;
};

}  // namespace QX
