/*
 * Lays out and draws a tree of rectangular widgets in GUI units, with y pointing up and the
 * screen's centre at the origin. Update works from the root down: each widget turns its
 * constraints into a centre and half size, and that rectangle becomes the parent rectangle of its
 * children. Draw reads those stored values, so Update has to come first. A parent owns the
 * children in its list; removing one hands it to the caller.
 */
#include "qxframework/qxgui/widget.h"

#include <algorithm>
#include <cmath>

#include <epoxy/gl.h>

#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

// The order must match ParameterSlot: SetProxy stores the indices by position here and Draw reads
// them by slot.
const char* const kParameterNames[4] = {"u_local2dTransform", "u_focus", "u_texture", "u_texture2"};
enum ParameterSlot { kLocal2dTransform = 0, kFocus = 1, kTexture = 2, kTexture2 = 3 };

bool Finite(float value) { return std::isfinite(value); }

// A constraint's value in GUI units along an axis whose parent extent is given.
float ToUnits(const LayoutConstraint& c, float extent, float pointsPerPixel, float unitsPerPixel) {
  switch (c.unit) {
    case LayoutConstraint::REL:
      return extent * c.value * 0.01f;
    case LayoutConstraint::PT:
      // Points become pixels, then GUI units: at 0.75 points per pixel and 0.002 units per pixel,
      // 15 points are 20 pixels or 0.04 units.
      return c.value / pointsPerPixel * unitsPerPixel;
    default:
      return c.value;
  }
}

}  // namespace

Widget::Widget() = default;

Widget::~Widget() {
  for (Widget* child : m_children) delete child;
  delete m_actor;
}

// Update and ToUnits divide by some of these, so zero, negative and NaN values are refused. The
// last test catches a width that overflows although aspect and half height are each finite.
bool Widget::IsUsableScreen(const GUIScreenInfo& screen) {
  return screen.widthPx > 0 && screen.heightPx > 0 && Finite(screen.halfHeight) && Finite(screen.aspect) &&
         screen.halfHeight > 0.0f && screen.aspect > 0.0f &&
         Finite(screen.pointsPerPixelX) && Finite(screen.pointsPerPixelY) && screen.pointsPerPixelX > 0.0f &&
         screen.pointsPerPixelY > 0.0f && Finite(2.0f * screen.aspect * screen.halfHeight);
}

void Widget::Update(const GUIScreenInfo& screen, float dt, bool recurse) {
  if (!IsUsableScreen(screen)) return;
  const float h = screen.halfHeight;
  const float a = screen.aspect;
  if (m_isRoot) {
    m_parentRect = {-h * a, h, h * a, -h};
    m_clipRect = m_parentRect;
  }
  m_unitsPerPixel = {2.0f * a * h / static_cast<float>(screen.widthPx), 2.0f * h / static_cast<float>(screen.heightPx)};
  m_pointsPerPixel = {screen.pointsPerPixelX, screen.pointsPerPixelY};

  Layout();
  // The actor runs between Layout and the steps that use the rectangle, so a change it makes to
  // size or centre reaches the offset and the children.
  if (m_actor) m_actor->Update(dt, &m_proxy, &m_halfSize, &m_centre, m_hovered[0] || m_hovered[1], m_pressed);
  m_time += dt;
  m_proxy.SetTime(m_time);
  // Measured from the screen's top left corner, rightwards to the widget's left edge and downwards
  // to its bottom edge.
  m_screenOffset = {h * a + (m_centre.x - m_halfSize.x), h - (m_centre.y - m_halfSize.y)};

  if (!recurse) return;
  UpdateChildren(screen, dt,
                 {m_centre.x - m_halfSize.x, m_centre.y + m_halfSize.y, m_centre.x + m_halfSize.x,
                  m_centre.y - m_halfSize.y});
}

// The rectangles go in before the child's Update because its Layout reads them. A clip set on a
// child by SetClipRect is replaced here by the parent's.
void Widget::UpdateChildren(const GUIScreenInfo& screen, float dt, const GUIRect& parentRect) {
  for (Widget* child : m_children) {
    child->m_parentRect = parentRect;
    child->m_clipRect = m_clipRect;
    child->Update(screen, dt, true);
  }
}

// Works in passes whose order matters: edges, sizes, aspect, centring. In a parent from x = -2 to
// 2, LEFT at 25 % gives x0 = -1, and WIDTH at 50 % then gives x1 = 1. Returns false when the
// result is not finite.
bool Widget::Layout() {
  const float L = m_parentRect.left;
  const float T = m_parentRect.top;
  const float R = m_parentRect.right;
  const float B = m_parentRect.bottom;
  auto convX = [&](const LayoutConstraint& c) { return ToUnits(c, R - L, m_pointsPerPixel.x, m_unitsPerPixel.x); };
  auto convY = [&](const LayoutConstraint& c) { return ToUnits(c, T - B, m_pointsPerPixel.y, m_unitsPerPixel.y); };

  float x0 = 0.0f, x1 = 0.0f, y0 = 0.0f, y1 = 0.0f;
  bool hasLeft = false, hasRight = false, hasTop = false, hasBottom = false;

  // Edges.
  for (const LayoutConstraint& c : m_constraints) {
    switch (c.kind) {
      case LayoutConstraint::LEFT:
        x0 = L + convX(c);
        hasLeft = true;
        break;
      case LayoutConstraint::RIGHT:
        x1 = R - convX(c);
        hasRight = true;
        break;
      case LayoutConstraint::TOP:
        y1 = T - convY(c);
        hasTop = true;
        break;
      case LayoutConstraint::BOTTOM:
        y0 = B + convY(c);
        hasBottom = true;
        break;
      default:
        break;
    }
  }
  // Sizes: only fill edges that are still free.
  for (const LayoutConstraint& c : m_constraints) {
    if (c.kind == LayoutConstraint::WIDTH) {
      const float w = convX(c);
      if (hasLeft && !hasRight) {
        x1 = x0 + w;
      } else if (hasRight && !hasLeft) {
        x0 = x1 - w;
      } else if (!hasLeft && !hasRight) {
        x0 = L;
        x1 = L + w;
      }
      // Marks the width as settled, so a second WIDTH has no effect and the aspect pass does not
      // derive it again.
      hasLeft = hasRight = true;
    } else if (c.kind == LayoutConstraint::HEIGHT) {
      const float e = convY(c);
      if (hasTop && !hasBottom) {
        y0 = y1 - e;
      } else if (hasBottom && !hasTop) {
        y1 = y0 + e;
      } else if (!hasTop && !hasBottom) {
        y1 = T;
        y0 = T - e;
      }
      hasTop = hasBottom = true;
    }
  }
  // Fixed aspect: the free vertical edge follows from the width, else the
  // width follows from the height.
  for (const LayoutConstraint& c : m_constraints) {
    if (c.kind != LayoutConstraint::CONST_ASPECT) continue;
    const float r = c.value;
    // r is width over height: a width of 2 with r = 4 and only the top set gives a height of 0.5.
    // Otherwise the width is derived, unless both side edges are already fixed.
    if (hasTop != hasBottom) {
      if (hasTop) {
        y0 = y1 - (x1 - x0) / r;
      } else {
        y1 = y0 + (x1 - x0) / r;
      }
    } else if (hasLeft && !hasRight) {
      x1 = x0 + (y1 - y0) * r;
    } else if (hasRight && !hasLeft) {
      x0 = x1 - (y1 - y0) * r;
    } else if (!hasLeft && !hasRight) {
      x0 = 0.0f;
      x1 = (y1 - y0) * r;
    }
  }
  // Centring keeps the size.
  for (const LayoutConstraint& c : m_constraints) {
    const float w = x1 - x0;
    const float e = y1 - y0;
    switch (c.kind) {
      case LayoutConstraint::CLEFT:
        // The offset places the centre: a box 1 wide with CLEFT at 50 % in a parent from -2 to 2
        // spans -0.5 to 0.5.
        x0 = L + convX(c) - w / 2.0f;
        x1 = x0 + w;
        break;
      case LayoutConstraint::CRIGHT:
        x1 = R - convX(c) + w / 2.0f;
        x0 = x1 - w;
        break;
      case LayoutConstraint::CBOTTOM:
        y0 = B + convY(c) - e / 2.0f;
        y1 = y0 + e;
        break;
      case LayoutConstraint::CTOP:
        y1 = T - convY(c) + e / 2.0f;
        y0 = y1 - e;
        break;
      default:
        break;
    }
  }

  // An aspect of 0 or a degenerate parent must not put infinities or NaN
  // into the tree: keep the last rectangle.
  const glm::vec2 halfSize((x1 - x0) / 2.0f, (y1 - y0) / 2.0f);
  const glm::vec2 centre((x1 + x0) / 2.0f, (y1 + y0) / 2.0f);
  if (!Finite(halfSize.x) || !Finite(halfSize.y) || !Finite(centre.x) || !Finite(centre.y)) return false;
  m_halfSize = halfSize;
  m_centre = centre;
  return true;
}

void Widget::Draw(const glm::mat4& viewProjection, bool recurse) {
  if (!m_visible) return;
  const float cx = (m_clipRect.left + m_clipRect.right) / 2.0f;
  const float cy = (m_clipRect.top + m_clipRect.bottom) / 2.0f;
  const float chx = (m_clipRect.right - m_clipRect.left) / 2.0f;
  const float chy = (m_clipRect.top - m_clipRect.bottom) / 2.0f;
  // Leaves out the children as well, even those that reach beyond this widget's rectangle.
  if (std::fabs(cx - m_centre.x) > chx + m_halfSize.x || std::fabs(cy - m_centre.y) > chy + m_halfSize.y) return;

  const float cosA = m_rotation.x;
  const float sinA = m_rotation.y;
  // The columns are the rotated, scaled axes and the centre, mapping the square from -1 to 1 onto
  // the rectangle: unrotated, with half size (0.5, 0.2) and centre (1, 0), corner (1, 1) lands on
  // (1.5, 0.2).
  m_transform2D = glm::mat3(glm::vec3(m_halfSize.x * cosA, m_halfSize.x * sinA, 0.0f),
                            glm::vec3(-m_halfSize.y * sinA, m_halfSize.y * cosA, 0.0f),
                            glm::vec3(m_centre.x, m_centre.y, 1.0f));

  const std::shared_ptr<QX::MaterialInstance>& material = m_proxy.GetMaterial();
  if (m_proxy.GetMesh() && material && material->GetMaterial()) {
    QX::Material& definition = *material->GetMaterial();
    std::vector<float>& values = material->GetValues();
    // The indices were looked up by SetProxy; a material swapped in since
    // through GetProxy may have fewer parameters.
    const int count = static_cast<int>(definition.GetParameters().size());
    auto parameter = [&](int slot) -> const QX::Parameter* {
      const int index = m_parameterIndices[slot];
      return index >= 0 && index < count ? definition.GetParameter(index) : nullptr;
    };
    if (const QX::Parameter* p = parameter(kLocal2dTransform)) p->SetMat3(values, m_transform2D);
    if (const QX::Parameter* p = parameter(kFocus)) p->SetFloat(values, 1.0f);
    if (const QX::Parameter* p = parameter(kTexture)) p->SetInt(values, 0);
    if (const QX::Parameter* p = parameter(kTexture2)) p->SetInt(values, 1);
    m_proxy.Draw(viewProjection, glm::vec3(0.0f));
  }

  if (!recurse) return;
  for (Widget* child : m_children) child->Draw(viewProjection, true);
}

// A plain widget registers nothing for itself and only passes the call down to its children;
// UnregisterInput and SetEnabled work the same way.
void Widget::RegisterInput(QX::EventManager* manager, uint8_t mask) {
  for (Widget* child : m_children) child->RegisterInput(manager, mask);
}

void Widget::UnregisterInput() {
  for (Widget* child : m_children) child->UnregisterInput();
}

void Widget::SetEnabled(bool enabled) {
  for (Widget* child : m_children) child->SetEnabled(enabled);
}

Widget* Widget::Clone() const { return new Widget(*this); }

// Takes ownership, so the child must not be in any widget's list already, or it would be deleted
// twice. Clearing m_isRoot makes Update keep the parent's rectangle instead of taking the screen.
void Widget::AddChild(Widget* child) {
  if (!child) return;
  m_children.push_back(child);
  child->m_isRoot = false;
}

// Searches the direct children first, then each subtree. The removed child belongs to the caller
// and keeps m_isRoot false.
Widget* Widget::RemoveChild(Widget* child) {
  const auto found = std::find(m_children.begin(), m_children.end(), child);
  if (found != m_children.end()) {
    m_children.erase(found);
    return child;
  }
  for (Widget* own : m_children) {
    if (Widget* removed = own->RemoveChild(child)) return removed;
  }
  return nullptr;
}

// Depth first, a child before its own descendants; the first match wins. parent receives the
// direct owner, whose list RemoveChildByName erases from, and is left alone when nothing matches.
Widget* Widget::FindBelow(const std::string& name, Widget** parent) {
  for (Widget* child : m_children) {
    if (child->m_name == name) {
      *parent = this;
      return child;
    }
    if (Widget* found = child->FindBelow(name, parent)) return found;
  }
  return nullptr;
}

Widget* Widget::RemoveChildByName(const std::string& name) {
  Widget* parent = nullptr;
  Widget* found = FindBelow(name, &parent);
  if (!found) return nullptr;
  parent->m_children.erase(std::find(parent->m_children.begin(), parent->m_children.end(), found));
  return found;
}

Widget* Widget::FindByName(const std::string& name) {
  if (m_name == name) return this;
  Widget* parent = nullptr;
  return FindBelow(name, &parent);
}

void Widget::DeleteChildren() {
  for (Widget* child : m_children) delete child;
  m_children.clear();
}

void Widget::ForEachChild(const std::function<void(Widget*)>& function) {
  // The copy lets the callback add or remove children during the walk. It must not delete one
  // still to come, whose pointer the copy holds.
  const std::vector<Widget*> children = m_children;
  for (Widget* child : children) function(child);
}

void Widget::VisitChild(int index, const std::function<void(Widget*)>& function) {
  function(m_children[static_cast<size_t>(index)]);
}

// Clone makes an object of the right type, then the actor and children are replaced by copies of
// their own. The list is cleared without deleting, since pointers carried over by Clone belong to
// the source.
Widget* Widget::DeepClone() const {
  Widget* copy = Clone();
  copy->m_actor = m_actor ? m_actor->Clone() : nullptr;
  copy->m_children.clear();
  for (const Widget* child : m_children) copy->m_children.push_back(child->DeepClone());
  return copy;
}

// Takes ownership of the actor. Passing the current one again keeps it, and null installs a
// DefaultGUIActor, so an actor is present afterwards either way.
void Widget::SetNameAndActor(const std::string& name, GUIActor* actor) {
  m_name = name;
  if (actor != m_actor) delete m_actor;
  m_actor = actor ? actor : new DefaultGUIActor();
}

void Widget::AddLayoutConstraint(int kind, int unit, float value) { m_constraints.push_back({kind, unit, value}); }

void Widget::SetLayoutConstraint(int kind, int unit, float value) {
  for (LayoutConstraint& c : m_constraints) {
    if (c.kind == kind) {
      c.unit = unit;
      c.value = value;
      return;
    }
  }
}

void Widget::SetProxy(const QX::RenderProxy& proxy) {
  m_proxy = proxy;
  const std::shared_ptr<QX::MaterialInstance>& material = m_proxy.GetMaterial();
  if (!material) return;
  for (int i = 0; i < 4; ++i) m_parameterIndices[i] = material->GetParameterIndex(kParameterNames[i]);
}

void Widget::SetClipRect(const glm::vec2& leftTop, const glm::vec2& rightBottom) {
  m_clipRect = {leftTop.x, leftTop.y, rightBottom.x, rightBottom.y};
  for (Widget* child : m_children) child->SetClipRect(leftTop, rightBottom);
}

// The named child's own visibility stays as it was. Solo hides the other children and makes this
// widget's colour transparent; without solo they are shown and the given colour is set.
void Widget::ShowOnlyChild(const std::string& name, bool solo, const glm::vec4& colour) {
  for (Widget* child : m_children) {
    if (child->m_name != name) child->m_visible = !solo;
  }
  m_proxy.SetColor(solo ? glm::vec4(0.0f) : colour);
}

// Draw reads x as the cosine and y as the sine. Only this widget's quad turns; the children's
// rectangles do not.
void Widget::SetRotation(float angleRadians) { m_rotation = {std::cos(angleRadians), std::sin(angleRadians)}; }

bool Widget::InsideClip(float x, float y) const {
  return std::fabs((m_clipRect.left + m_clipRect.right) / 2.0f - x) < (m_clipRect.right - m_clipRect.left) / 2.0f &&
         std::fabs((m_clipRect.top + m_clipRect.bottom) / 2.0f - y) < (m_clipRect.top - m_clipRect.bottom) / 2.0f;
}

// The centre is the caller's, so a box of this widget's size can be tested away from m_centre. A
// point on the border counts as outside.
bool Widget::HitTest(const glm::vec2& centre, float x, float y) const {
  return std::fabs(centre.x - x) < m_halfSize.x && std::fabs(centre.y - y) < m_halfSize.y && InsideClip(x, y);
}

// For 1920 x 1080 at 96 dpi the aspect is about 1.78 with 0.75 points per pixel. A height of 0
// gets aspect 1 to avoid the division, but IsUsableScreen still rejects it.
GUIScreenInfo GUIScreenInfo::ForPixels(int width, int height, const glm::ivec2& dpi) {
  GUIScreenInfo screen;
  screen.widthPx = width;
  screen.heightPx = height;
  screen.aspect = height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
  screen.pointsPerPixelX = dpi.x > 0 ? 72.0f / static_cast<float>(dpi.x) : 1.0f;
  screen.pointsPerPixelY = dpi.y > 0 ? 72.0f / static_cast<float>(dpi.y) : 1.0f;
  return screen;
}

void DrawPanel(Widget& root, int width, int height, const glm::ivec2& dpi, const std::function<void()>& overlay) {
  if (width <= 0 || height <= 0) return;
  glViewport(0, 0, width, height);
  // Hidden widgets leave the panel transparent.
  glClear(GL_COLOR_BUFFER_BIT);
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetViewportSize(glm::ivec2(width, height));
  engine.SetDPI(dpi.x, dpi.y);
  glm::mat4 projection(1.0f);
  // Shrinks x by height over width, which fits a tree laid out with half height 1: at 1600 x 800
  // the right edge x = 2 lands on 1.
  projection[0][0] = static_cast<float>(height) / static_cast<float>(width);
  root.Draw(projection, true);
  if (overlay) overlay();
  engine.Render();
}
