/*
 * Passes the label's text, style and anchor to the shared text engine on each Draw, without using
 * the view matrix or drawing children.
 */
#include "qxframework/qxgui/label.h"

#include "qxframework/qxtextengine/textengine.h"

void Label::Draw(const glm::mat4&, bool) {
  if (!m_visible) return;
  // A style never set is drawn with the first style rather than nothing.
  const int style = m_styleIndex < 0 ? 0 : m_styleIndex;
  TextEngine::GetInstance().DrawText(m_text, m_colour, style, GetAnchor(), m_alignment, m_convert);
}

void Label::SetText(const std::string& text, bool convert) {
  m_text = text;
  m_convert = convert;
}

void Label::SetTextAndStyle(const std::string& text, int styleIndex, bool convert) {
  m_text = text;
  m_styleIndex = styleIndex;
  m_convert = convert;
}

glm::vec2 Label::GetAnchor() const {
  // Converts units to pixels, then pixels to points: an offset of 100 with 2 units per pixel and
  // 0.5 points per pixel gives 25.
  return {m_screenOffset.x / m_unitsPerPixel.x * m_pointsPerPixel.x,
          m_screenOffset.y / m_unitsPerPixel.y * m_pointsPerPixel.y};
}
