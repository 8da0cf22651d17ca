// Small helpers for drawing tests: programs built from GLSL text held in the
// test, an off-screen RGBA target and its read-back. Need the shared context.
#pragma once

#include <epoxy/gl.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/vec4.hpp>

#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxshader/qxshader.h"

namespace vxtest {

// GLSL of the drawing tests. A quad's a_pos and a_uv passed on as v_uv.
inline const char* const kQuadVertexGlsl =
    "#version 330 compatibility\n"
    "in vec2 a_pos;\n"
    "in vec2 a_uv;\n"
    "out vec2 v_uv;\n"
    "void main() { v_uv = a_uv; gl_Position = vec4(a_pos, 0.0, 1.0); }\n";
// Writes the flat colour v_color.
inline const char* const kFlatColourFragmentGlsl =
    "#version 330 compatibility\n"
    "flat in vec4 v_color;\n"
    "out vec4 o_color;\n"
    "void main() { o_color = v_color; }\n";
// Declarations for a vertex stage: InstanceModelMatrix() reads this
// instance's four texels from u_model_matrix_tbo.
inline const char* const kInstanceMatrixGlsl =
    "uniform samplerBuffer u_model_matrix_tbo;\n"
    "mat4 InstanceModelMatrix() {\n"
    "  int base = gl_InstanceID * 4;\n"
    "  return mat4(texelFetch(u_model_matrix_tbo, base), texelFetch(u_model_matrix_tbo, base + 1),\n"
    "              texelFetch(u_model_matrix_tbo, base + 2), texelFetch(u_model_matrix_tbo, base + 3));\n"
    "}\n";

inline QX::FileHandle TextFile(const std::string& text, const std::string& path = "mem") {
  return QX::FileHandle(new QX::MemoryFile(text.data(), text.size()), path);
}

// A program of two stages; check IsLinked.
inline std::unique_ptr<QX::Shader> BuildProgram(const std::string& vertex, const std::string& fragment,
                                                const std::string& label = "test") {
  auto shader = std::make_unique<QX::Shader>();
  shader->Load("", label, TextFile(vertex), TextFile(fragment), QX::FileHandle());
  return shader;
}

// An RGBA8 target (no depth) bound for drawing, cleared to the colour, with
// the viewport over it.
class OffscreenTarget {
 public:
  OffscreenTarget(int width, int height, const glm::vec4& clear = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f))
      : m_width(width), m_height(height) {
    m_complete = m_fbo.Init(width, height, false, false, true, false) == 0;
    m_fbo.Bind();
    glViewport(0, 0, width, height);
    glClearColor(clear.r, clear.g, clear.b, clear.a);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  ~OffscreenTarget() { QX::FBO::BindDefault(); }

  bool IsComplete() const { return m_complete; }
  // Rows bottom-up, as glReadPixels gives them.
  std::vector<unsigned char> Read() {
    std::vector<unsigned char> pixels(static_cast<size_t>(m_width) * m_height * 4);
    m_fbo.BindForReading();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

 private:
  QX::FBO m_fbo;
  int m_width;
  int m_height;
  bool m_complete = false;
};

}  // namespace vxtest
