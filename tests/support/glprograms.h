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
