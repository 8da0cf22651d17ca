#include "qxframework/qxshader/qxshadermanager.h"

#include "qxframework/qxshader/resourcefiles.h"

namespace QX {

ShaderManager& ShaderManager::GetInstance() {
  static ShaderManager instance;
  return instance;
}

std::string ShaderManager::GraphicsKey(const std::string& defines, const std::string& fragment,
                                       const std::string& vertex, const std::string& geometry) {
  return "FS:" + fragment + ";VS:" + vertex + ";GS:" + geometry + ";D:" + defines;
}

std::string ShaderManager::ComputeKey(const std::string& defines, const std::string& compute) {
  return "CS:" + compute + ";D:" + defines;
}

Shader* ShaderManager::GetShader(const std::string& fragment, const std::string& vertex,
                                 const std::string& geometry) {
  return GetShaderWithDefines(std::string(), fragment, vertex, geometry);
}

Shader* ShaderManager::GetShaderWithDefines(const std::string& defines, const std::string& fragment,
                                            const std::string& vertex, const std::string& geometry) {
  const std::string key = GraphicsKey(defines, fragment, vertex, geometry);
  auto found = m_programs.find(key);
  if (found != m_programs.end()) return found->second.get();

  auto shader = std::make_unique<Shader>();
  const FileHandle vertexFile = OpenResourceFile(JoinResourcePath(m_directory, vertex));
  const FileHandle fragmentFile = OpenResourceFile(JoinResourcePath(m_directory, fragment));
  FileHandle geometryFile;
  if (!geometry.empty()) geometryFile = OpenResourceFile(JoinResourcePath(m_directory, geometry));
  shader->Load(defines, key, vertexFile, fragmentFile, geometryFile);
  return m_programs.emplace(key, std::move(shader)).first->second.get();
}

Shader* ShaderManager::GetComputeShader(const std::string& compute) {
  return GetComputeShaderWithDefines(std::string(), compute);
}

Shader* ShaderManager::GetComputeShaderWithDefines(const std::string& defines, const std::string& compute) {
  const std::string key = ComputeKey(defines, compute);
  auto found = m_programs.find(key);
  if (found != m_programs.end()) return found->second.get();

  auto shader = std::make_unique<Shader>();
  shader->LoadCompute(defines, key, OpenResourceFile(JoinResourcePath(m_directory, compute)));
  return m_programs.emplace(key, std::move(shader)).first->second.get();
}

}  // namespace QX
