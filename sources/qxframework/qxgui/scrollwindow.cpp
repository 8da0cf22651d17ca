#include "qxframework/qxgui/scrollwindow.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "qxframework/qxtextengine/textengine.h"

namespace {

constexpr float kMaxStep = 0.1f;        // seconds of physics per frame at most
constexpr float kScrollHold = 0.075f;   // seconds a scroll step holds the content
constexpr float kEndMargin = 0.7f;      // of the half extent, at the strip's end
constexpr float kSpring = 60.0f;        // pull back from either end
constexpr float kSnapSpring = 200.0f;   // pull towards the nearest snap multiple
constexpr float kMaxScrollVelocity = 15.0f;

}  // namespace

float ScrollWindow::UnitsPerPoint() const {
  return Axis({m_unitsPerPixel.x / m_pointsPerPixel.x, m_unitsPerPixel.y / m_pointsPerPixel.y});
}

void ScrollWindow::UnregisterInput() {
  ScrollInputWidget::UnregisterInput();
  m_held = false;
  m_locked = false;
}

void ScrollWindow::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  if (m_locked) return;
  const int p = event.pointer;
  m_previous[p] = m_current[p];
  // Vertical: the height above the top edge; horizontal: the distance to the right edge.
  m_current[p] = Axis({m_halfSize.x - (event.x - m_centre.x), (event.y - m_centre.y) - m_halfSize.y});
  m_inside[p] = false;
  const bool outside =
      std::fabs(m_centre.x - event.x) >= m_halfSize.x || std::fabs(m_centre.y - event.y) >= m_halfSize.y;
  if (outside && !m_held) return;
  m_inside[p] = true;
  // Within one frame no time has passed to measure a velocity over.
  const float elapsed = m_totalTime - m_lastTime;
  if (!m_held || m_grabPointer != p || !(elapsed > 0.0f)) return;
  const float delta = m_current[p] - m_previous[p];
  if (std::fabs(m_pressStart[p] - m_current[p]) > m_scrollFactor * Axis(m_halfSize) || m_childrenDisabled) {
    if (!m_childrenDisabled) {
      // A drag that began on a button must not press it.
      m_childrenDisabled = true;
      SetEnabled(false);
    }
    m_velocity = delta / elapsed;
    m_lastTime = m_totalTime;
    m_position += delta;
  }
}

void ScrollWindow::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_inside[p]) {
    m_pressed = false;
    return;
  }
  m_holdTimer = 0.0f;
  if (event.pressed) {
    m_childrenDisabled = false;
    SetEnabled(true);
    m_pressed = true;
    m_held = true;
    m_grabPointer = p;
    m_velocity = 0.0f;
    m_previous[p] = m_pressStart[p] = m_current[p];
    m_lastTime = m_totalTime;
  } else {
    m_held = false;
    m_pressed = false;
  }
}

void ScrollWindow::OnScroll(const QX::BasicEvents::OnScrollEvent& event) {
  if (event.fromPointer && !m_inside[event.pointer]) return;
  const float s = std::clamp(-0.15f * event.delta, -0.2f, 0.2f);
  const float len = m_contentLength * UnitsPerPoint();
  const float m = kEndMargin * Axis(m_halfSize);
  if ((m_position < 0.0f && s < 0.0f) || (m_position > len - m && s > 0.0f)) return;
  m_held = true;
  m_holdTimer = kScrollHold;
  m_position += s;
  // Two steps in one frame have no time between them: take the limit of
  // s / elapsed (the fastest scroll speed) instead of dividing by zero.
  const float elapsed = m_totalTime - m_lastTime;
  if (elapsed > 0.0f) {
    m_velocity = std::clamp(s / elapsed, -kMaxScrollVelocity, kMaxScrollVelocity);
  } else {
    m_velocity = s > 0.0f ? kMaxScrollVelocity : s < 0.0f ? -kMaxScrollVelocity : 0.0f;
  }
  m_lastTime = m_totalTime;
}

void ScrollWindow::Update(const GUIScreenInfo& screen, float dt, bool recurse) {
  // A negative or non-finite step would run the springs backwards or poison the position.
  if (!std::isfinite(dt) || dt < 0.0f) dt = 0.0f;
  m_totalTime += dt;
  if (m_held && m_holdTimer > 0.0f) {
    m_holdTimer -= dt;
    if (!(m_holdTimer > 0.0f)) m_held = false;
  }
  const float h = std::min(dt, kMaxStep);
  const float u = UnitsPerPoint();
  const float e = Axis(m_halfSize);
  float len = m_contentLength * u;
  const float snap = m_snapInterval * u;
  // An interval of 0, or one too large for GUI units, would make fmod NaN.
  const bool snaps = std::isfinite(snap) && snap != 0.0f;

  if (len < 2.0f * e) {
    // Without the velocity too, a drag's speed would move the content on
    // after every reset.
    len = 2.0f * e;
    m_position = 0.0f;
    m_velocity = 0.0f;
  }
  if (!m_held) {
    const float m = snaps ? kEndMargin * e - std::fmod(kEndMargin * e, snap) : 0.0f;
    float k = 0.0f;
    if (m_position < 0.0f) {
      m_velocity -= kSpring * m_position * h;
      k = 10.0f;
    } else if (m_position > len - m) {
      m_velocity += kSpring * (len - m - m_position) * h;
      k = 10.0f;
    } else {
      const float half = snap / 2.0f;
      const float offset = snaps ? std::fmod(half + m_position, snap) - half : 0.0f;
      m_velocity -= kSnapSpring * offset * h;
      k = std::fabs(offset) < 0.3f * snap && std::fabs(m_velocity) < 0.1f ? 20.0f : 5.0f;
    }
    m_velocity -= m_velocity * h * k;
    m_position += m_velocity * h;
    if (m_childrenDisabled) {
      m_childrenDisabled = false;
      SetEnabled(true);
    }
  }

  Widget::Update(screen, h, false);
  const float L = m_centre.x - m_halfSize.x;
  const float T = m_centre.y + m_halfSize.y;
  const float R = m_centre.x + m_halfSize.x;
  const float B = m_centre.y - m_halfSize.y;
  GUIRect content{L, T, R, B};
  if (m_horizontal) {
    content.left = L - m_position;
    content.right = content.left + len;
  } else {
    content.top = T + m_position;
    content.bottom = content.top - len;
  }
  if (recurse) UpdateChildren(screen, h, content);
  SetClipRect({L, T}, {R, B});
}

void ScrollWindow::Draw(const glm::mat4& viewProjection, bool recurse) {
  TextEngine& text = TextEngine::GetInstance();
  text.Render();
  // The matrix maps the root rectangle to clip space: 1 / its scale is the
  // distance from the screen's left (bottom) edge to the origin.
  const float toLeft = viewProjection[0][0] != 0.0f ? 1.0f / viewProjection[0][0] : 0.0f;
  const float toBottom = viewProjection[1][1] != 0.0f ? 1.0f / viewProjection[1][1] : 0.0f;
  const auto pixels = [](float units, float unitsPerPixel) {
    const float p = unitsPerPixel > 0.0f ? std::trunc(units / unitsPerPixel) : 0.0f;
    return std::isfinite(p) ? static_cast<GLint>(std::clamp(p, -1.0e9f, 1.0e9f)) : 0;
  };
  glEnable(GL_SCISSOR_TEST);
  glScissor(pixels(m_centre.x - m_halfSize.x + toLeft, m_unitsPerPixel.x),
            pixels(m_centre.y - m_halfSize.y + toBottom, m_unitsPerPixel.y),
            std::max(0, pixels(2.0f * m_halfSize.x, m_unitsPerPixel.x)),
            std::max(0, pixels(2.0f * m_halfSize.y, m_unitsPerPixel.y)));
  Widget::Draw(viewProjection, recurse);
  text.Render();
  glDisable(GL_SCISSOR_TEST);
}
