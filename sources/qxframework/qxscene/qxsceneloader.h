// QX::SceneLoader: reads a scene model file (".bdae") into a tree of
// QX::SceneNode. The file is four binary tables (a string map, the material
// table, the material binding map, the geometry table with ready vertex and
// index arrays) and then an XML document with the node hierarchy; see
// docs/scene_model_format.md for the layout.
//
// A loader is short-lived: construct, SetMaterialFactory, Load, keep the
// root. The tables stay with the loader; the meshes are shared with the
// proxies and outlive it. Nothing is uploaded here (UpdateProxies does that).
//
// Damaged files: every read is checked, and counts and lengths are checked
// against the bytes left before anything is allocated for them; both throw
// the stream's std::runtime_error out of Load.
//
// Main thread; Load makes no GL calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxscene/qxscenematerial.h"

namespace QX {

class Mesh;
class SceneNode;

class SceneLoader {
 public:
  struct GeometryPart {
    std::shared_ptr<Mesh> mesh;
    std::string materialSymbol;
  };

  SceneLoader() = default;

  void SetMaterialFactory(IMaterialFactory* factory) { m_factory = factory; }

  // The file's tree under a new root named "root" (the caller owns it). A
  // missing file gives null and a log line; a damaged one throws.
  SceneNode* Load(const char* path, bool uploadFlag);

  const std::map<std::string, std::vector<GeometryPart>>& GetGeometries() const { return m_geometries; }
  const std::map<std::string, SceneMaterial>& GetMaterials() const { return m_materials; }
  const std::map<std::string, std::string>& GetStrings() const { return m_strings; }
  const std::map<std::string, std::string>& GetBindings() const { return m_bindings; }

  // Reads up to count numbers of a transform text with the scene format's
  // number syntax; the ones the text lacks (or cannot start) stay 0.
  static void ParseNumbers(const char* text, float* values, int count);

 private:
  std::map<std::string, std::vector<GeometryPart>> m_geometries;
  std::map<std::string, SceneMaterial> m_materials;
  std::map<std::string, std::string> m_strings;
  std::map<std::string, std::string> m_bindings;
  IMaterialFactory* m_factory = nullptr;
};

// The model loaded with the factory, its state pushed to its render proxies.
// Null when the file is missing or damaged, logged as "No scene model <path>:
// <consequence>" or "Damaged scene model <path>: <reason>".
std::unique_ptr<SceneNode> LoadSceneModel(const char* path, IMaterialFactory* factory, const char* consequence);

}  // namespace QX
