// ControllerReadout: the small screen on a controller model that shows a
// tool's readout (colour and count, coordinates, a length). Lines of
// marked-up text are drawn by the text engine at 72 DPI into a 150 x 75
// colour-only framebuffer, which the model's "display" node shows through
// the program "TabletScreenShader". The text is drawn again only when it
// changed.
//
// Ownership: owns its framebuffer; the program belongs to the shader cache
// and the node to the controller model.
// Threads: the frame thread, with the GL context current.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "qxframework/qxfbo.h"

namespace QX {
class Camera;
class RenderQueue;
class SceneNode;
class Shader;
}  // namespace QX

class ControllerReadout {
 public:
  static constexpr int kWidth = 150;
  static constexpr int kHeight = 75;
  // One line of text and its top-left position in points.
  using Line = std::pair<std::string, glm::vec2>;
  // A line's own text-engine style (empty: the readout's style) and its
  // alignment flags (GlyphBatch::Alignment, 0: from the position onwards).
  struct LineLook {
    std::string style;
    int alignment = 0;
    bool operator==(const LineLook& other) const = default;
  };

  // The framebuffer and the program; without a GL context the readout stays
  // empty and shows nothing.
  void Init();
  bool IsReady() const { return m_shader != nullptr && m_framebuffer.IsComplete(); }

  // Draws the lines in the readout's style, white; line i is taken in the
  // local code page when convert[i] is true or absent, else as UTF-8. The
  // framebuffer and viewport bound before are bound again.
  // looks[i], when present, gives line i its own style and alignment.
  void SetLines(const std::vector<Line>& lines, const std::vector<bool>& convert = {},
                const std::vector<LineLook>& looks = {});
  // The text-engine style of the lines, "Regular" until set; a new style is
  // drawn at the next SetLines.
  void SetStyle(const std::string& style) {
    if (style != m_style) m_drawn = false;
    m_style = style;
  }
  const std::string& GetStyle() const { return m_style; }
  const std::vector<Line>& GetLines() const { return m_lines; }
  // Forgets the lines shown, so the next SetLines draws whatever it gets.
  void Invalidate() { m_drawn = false; }

  // Draws node alone with the readout on it, then hides the node again.
  void Show(QX::SceneNode* node, QX::RenderQueue& queue, const QX::Camera& camera) const;

  QX::FBO& GetFramebuffer() { return m_framebuffer; }
  QX::Shader* GetShader() const { return m_shader; }

 private:
  QX::FBO m_framebuffer;
  QX::Shader* m_shader = nullptr;
  std::vector<Line> m_lines;
  std::vector<bool> m_convert;
  std::vector<LineLook> m_looks;
  std::string m_style = "Regular";
  bool m_drawn = false;
};
