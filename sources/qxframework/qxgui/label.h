// Label: a widget that shows marked-up text. It draws no quad: Draw queues the
// text into the text engine's batch anchored at the label's left and bottom
// edges, and the owner of the GUI flushes the batch (TextEngine::Render).
// The alignment flags (GlyphBatch::Alignment) place the text against that
// point: with RIGHT it ends at the left edge, with HCENTER it is centred on
// it. Children are not drawn. A label whose style was never set draws with
// style 0.
//
// Main (GL) thread only.
#pragma once

#include <string>

#include <glm/vec4.hpp>

#include "qxframework/qxgui/widget.h"

class Label : public Widget {
 public:
  Label() = default;

  void Draw(const glm::mat4& viewProjection, bool recurse) override;
  Widget* Clone() const override { return new Label(*this); }

  // convert: the text is in the system's code page and is turned into UTF-8.
  void SetText(const std::string& text, bool convert);
  void SetTextAndStyle(const std::string& text, int styleIndex, bool convert);
  const std::string& GetText() const { return m_text; }
  int GetStyleIndex() const { return m_styleIndex; }
  void SetStyleIndex(int styleIndex) { m_styleIndex = styleIndex; }
  bool GetConvert() const { return m_convert; }
  // 0-255 per channel; colour tags in the text override it.
  void SetColour(const glm::ivec4& colour) { m_colour = colour; }
  const glm::ivec4& GetColour() const { return m_colour; }
  void SetAlignment(int alignment) { m_alignment = alignment; }
  int GetAlignment() const { return m_alignment; }

  // The anchor in points from the screen's top-left corner: the label's left
  // edge and bottom edge.
  glm::vec2 GetAnchor() const;

 protected:
  Label(const Label& other) = default;

  std::string m_text;
  int m_styleIndex = -1;
  bool m_convert = true;
  glm::ivec4 m_colour{255, 255, 255, 255};
  int m_alignment = 0;
};
