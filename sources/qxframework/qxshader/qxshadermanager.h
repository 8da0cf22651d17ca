// QX::ShaderManager: the process-wide cache of shader programs, keyed by the
// file names of their stages and the defines.
//
// Each distinct key is built once from the files below the shader directory;
// the same QX::Shader is handed out for the rest of the session, also when it
// failed to build (the failure is reported once).
//
// Programs belong to the GL context that built them. The session that ends
// (vxApplication::Free, its context still current) releases them; a request
// made while another context is current than the one the cached programs
// were built in starts a fresh cache for that context (the old programs are
// neither deleted, since their context is not current, nor handed out again).
// Returned pointers stay valid until process exit; after ReleasePrograms a
// pointer handed out before names no program. OpenGL thread only; no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxshader/qxshader.h"

namespace QX {

class ShaderManager {
 public:
  static ShaderManager& GetInstance();

  // The folder the stage names are relative to ("shaders/" in the application).
  void SetDirectory(const std::string& directory) { m_directory = directory; }
  const std::string& GetDirectory() const { return m_directory; }

  // Note the order: fragment first. geometry may be empty.
  Shader* GetShader(const std::string& fragment, const std::string& vertex, const std::string& geometry = {});
  Shader* GetShaderWithDefines(const std::string& defines, const std::string& fragment,
                               const std::string& vertex, const std::string& geometry = {});
  Shader* GetComputeShader(const std::string& compute);
  Shader* GetComputeShaderWithDefines(const std::string& defines, const std::string& compute);

  // "FS:<f>;VS:<v>;GS:<g>;D:<defines>" and "CS:<c>;D:<defines>".
  static std::string GraphicsKey(const std::string& defines, const std::string& fragment,
                                 const std::string& vertex, const std::string& geometry);
  static std::string ComputeKey(const std::string& defines, const std::string& compute);

  // Deletes every cached program (the context that built them must be
  // current) and empties the cache; the next request builds anew.
  void ReleasePrograms();
  size_t GetProgramCount() const { return m_programs.size(); }

 private:
  ShaderManager() = default;
  // Starts a fresh cache when the current context is not the cache's.
  void FollowCurrentContext();
  Shader* Cache(const std::string& key, std::unique_ptr<Shader> shader);

  std::string m_directory;
  std::map<std::string, std::unique_ptr<Shader>> m_programs;
  // The context the cached programs were built in; null before the first.
  void* m_context = nullptr;
  // Programs of contexts no longer current: kept, so that pointers handed out
  // stay valid objects, but never handed out again.
  std::vector<std::unique_ptr<Shader>> m_retired;
};

}  // namespace QX
