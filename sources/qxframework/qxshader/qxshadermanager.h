// QX::ShaderManager: the process-wide cache of shader programs, keyed by the
// file names of their stages and the defines.
//
// Each distinct key is built once from the files below the shader directory;
// the same QX::Shader is handed out for the rest of the run, also when it
// failed to build (the failure is reported once). Returned pointers stay valid
// until process exit. OpenGL thread only; no lock.
#pragma once

#include <map>
#include <memory>
#include <string>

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

 private:
  ShaderManager() = default;

  std::string m_directory;
  std::map<std::string, std::unique_ptr<Shader>> m_programs;
};

}  // namespace QX
