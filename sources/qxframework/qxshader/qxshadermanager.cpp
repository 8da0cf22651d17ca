/*
 * Hands out shader programs by key: a request forms the key, looks it up in one map and, on a
 * miss, opens the stage files, builds a Shader and stores it. The current GL context is checked
 * before the lookup, because a program name from another context would mean nothing in this one.
 * Shader objects that leave the map move to a retired list instead of being destroyed, so pointers
 * held by callers still point at live objects.
 */
#include "qxframework/qxshader/qxshadermanager.h"

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"

namespace QX {

namespace {

FileHandle OpenStage(const std::string& directory, const std::string& name) {
  const std::string path = JoinResourcePath(directory, name);
  FileHandle file = OpenResourceFile(path);
  if (!file.Valid()) LOG_WITH_POSITION(LOG_ERROR, "Shader file '%s' can not be found.", path.c_str());
  return file;
}

}  // namespace

ShaderManager& ShaderManager::GetInstance() {
  static ShaderManager instance;
  return instance;
}

// The FS and CS prefixes keep graphics and compute entries apart in the shared map. Fragment
// "a.fs" with vertex "a.vs" and nothing else gives "FS:a.fs;VS:a.vs;GS:;D:".
std::string ShaderManager::GraphicsKey(const std::string& defines, const std::string& fragment,
                                       const std::string& vertex, const std::string& geometry) {
  return "FS:" + fragment + ";VS:" + vertex + ";GS:" + geometry + ";D:" + defines;
}

std::string ShaderManager::ComputeKey(const std::string& defines, const std::string& compute) {
  return "CS:" + compute + ";D:" + defines;
}

void ShaderManager::FollowCurrentContext() {
  void* context = Platform::CurrentGLContext();
  // Without a current context the cache stays as it is. On the first request m_context is null and
  // takes the current one.
  if (!context || context == m_context) return;
  if (!m_programs.empty()) {
    LogMessage(LOG_INFO, "Another GL context is current: %d cached programs are built again in it.",
               static_cast<int>(m_programs.size()));
  }
  for (auto& entry : m_programs) m_retired.push_back(std::move(entry.second));
  m_programs.clear();
  m_context = context;
  // The program bound last belongs to the other context.
  Shader::s_currentProgram = Shader::kNoProgram;
}

// Both callers have just missed on this key, so emplace inserts. The pointer names the heap
// object, which stays put while the map grows.
Shader* ShaderManager::Cache(const std::string& key, std::unique_ptr<Shader> shader) {
  return m_programs.emplace(key, std::move(shader)).first->second.get();
}

void ShaderManager::ReleasePrograms() {
  // Only the current context's programs can be deleted; others are forgotten.
  const bool own = m_context && m_context == Platform::CurrentGLContext();
  for (auto& entry : m_programs) {
    if (own) entry.second->Release();
    m_retired.push_back(std::move(entry.second));
  }
  m_programs.clear();
  m_context = nullptr;
  // GL may give a deleted program's name to a new one, and Use would then skip making it current.
  Shader::s_currentProgram = Shader::kNoProgram;
}

Shader* ShaderManager::GetShader(const std::string& fragment, const std::string& vertex,
                                 const std::string& geometry) {
  return GetShaderWithDefines(std::string(), fragment, vertex, geometry);
}

Shader* ShaderManager::GetShaderWithDefines(const std::string& defines, const std::string& fragment,
                                            const std::string& vertex, const std::string& geometry) {
  FollowCurrentContext();
  const std::string key = GraphicsKey(defines, fragment, vertex, geometry);
  auto found = m_programs.find(key);
  if (found != m_programs.end()) return found->second.get();

  auto shader = std::make_unique<Shader>();
  const FileHandle vertexFile = OpenStage(m_directory, vertex);
  const FileHandle fragmentFile = OpenStage(m_directory, fragment);
  FileHandle geometryFile;
  // A stage that was not asked for is not opened, which avoids a missing-file error for it.
  if (!geometry.empty()) geometryFile = OpenStage(m_directory, geometry);
  shader->Load(defines, key, vertexFile, fragmentFile, geometryFile);
  return Cache(key, std::move(shader));
}

Shader* ShaderManager::GetComputeShader(const std::string& compute) {
  return GetComputeShaderWithDefines(std::string(), compute);
}

Shader* ShaderManager::GetComputeShaderWithDefines(const std::string& defines, const std::string& compute) {
  FollowCurrentContext();
  const std::string key = ComputeKey(defines, compute);
  auto found = m_programs.find(key);
  if (found != m_programs.end()) return found->second.get();

  auto shader = std::make_unique<Shader>();
  shader->LoadCompute(defines, key, OpenStage(m_directory, compute));
  return Cache(key, std::move(shader));
}

}  // namespace QX
