// Widget: the base of every GUI element of menus, tablets and tool panels. A
// rectangle in GUI units (y up; the root spans -h·a..h·a by -h..h of the
// screen) placed by layout constraints against its parent's rectangle, drawn
// as one render proxy (the unit quad with a material), owning its children
// and one GUIActor that may animate it.
//
// Once per frame the owner calls Update (screen, dt, true) on the root, then
// Draw. Input-capable widgets (InputWidget) receive pointer events from the
// EventManager given to RegisterInput and answer with GUI events there.
//
// Ownership: a widget owns its children and its actor; RemoveChild and
// RemoveChildByName hand a detached child back to the caller. Clone copies
// the child list and actor as pointers (shared), so it is only used through
// DeepClone.
//
// Main (GL) thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxscene/qxrenderproxy.h"

namespace QX {
class EventManager;
}

// One layout rule: which edge, size or centre it fixes, in which unit.
struct LayoutConstraint {
  enum Kind : int {
    NONE = 0,
    LEFT = 1,
    RIGHT = 2,
    WIDTH = 3,
    TOP = 4,
    BOTTOM = 5,
    HEIGHT = 6,
    CONST_ASPECT = 7,
    CLEFT = 8,
    CRIGHT = 9,
    CBOTTOM = 10,
    CTOP = 11,
  };
  // ABS: GUI units; REL: percent of the parent's width (x) or height (y);
  // PT: points, turned into GUI units through the screen's pixel sizes.
  enum Unit : int { ABS = 0, REL = 1, PT = 2 };

  int kind = NONE;
  int unit = ABS;
  float value = 0.0f;
};

// The screen the root is laid out on, given by the owner every frame.
struct GUIScreenInfo {
  float halfHeight = 1.0f;  // GUI units
  float aspect = 1.0f;      // width / height
  int widthPx = 0;
  int heightPx = 0;
  float pointsPerPixelX = 1.0f;
  float pointsPerPixelY = 1.0f;

  // A panel of width x height pixels at dpi (72 where a dpi is not positive).
  static GUIScreenInfo ForPixels(int width, int height, const glm::ivec2& dpi);
};

// left, top, right, bottom in GUI units; top > bottom.
struct GUIRect {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

// The animation object of a widget. Update may change the half size and
// centre the layout just computed; they are recomputed from the constraints
// every frame, so a change lasts one frame.
class GUIActor {
 public:
  virtual ~GUIActor() = default;
  virtual void Update(float dt, QX::RenderProxy* proxy, glm::vec2* halfSize, glm::vec2* centre, bool hovered,
                      bool pressed) = 0;
  // A new actor of the same class, enabled.
  virtual GUIActor* Clone() const = 0;
  virtual void SetEnabled(bool enabled) { m_enabled = enabled; }
  virtual bool IsEnabled() const { return m_enabled; }

 protected:
  bool m_enabled = true;
};

class DefaultGUIActor : public GUIActor {
 public:
  void Update(float, QX::RenderProxy*, glm::vec2*, glm::vec2*, bool, bool) override {}
  GUIActor* Clone() const override { return new DefaultGUIActor(); }
};

class Widget {
 public:
  Widget();
  virtual ~Widget();
  Widget& operator=(const Widget&) = delete;

  // Draws this widget (and with recurse its subtree) unless it is invisible
  // or lies wholly outside its clip rectangle.
  virtual void Draw(const glm::mat4& viewProjection, bool recurse);
  virtual void RegisterInput(QX::EventManager* manager, uint8_t mask);
  virtual void UnregisterInput();
  // Lays the widget (and with recurse its subtree) out. A screen without
  // pixels or with no points per pixel (a minimised window) keeps the last
  // layout.
  virtual void Update(const GUIScreenInfo& screen, float dt, bool recurse);
  virtual void SetEnabled(bool enabled);
  // A copy of every field; children and actor are shared with this widget.
  virtual Widget* Clone() const;

  // Takes ownership of the child and appends it.
  void AddChild(Widget* child);
  // Detaches the first match (children first, then depth first) and returns
  // it to the caller, who owns it then; null when absent.
  Widget* RemoveChild(Widget* child);
  // As FindByName below this widget (never the widget itself), detached.
  Widget* RemoveChildByName(const std::string& name);
  // This widget when its name matches, else the first match depth first.
  Widget* FindByName(const std::string& name);
  Widget* GetChildByName(const std::string& name) { return FindByName(name); }
  void DeleteChildren();
  // Iterates over a copy of the child list: the function may add or remove children.
  void ForEachChild(const std::function<void(Widget*)>& function);
  // The caller keeps index within the child list.
  void VisitChild(int index, const std::function<void(Widget*)>& function);
  // A copy with its own actor and its own deep copies of the children.
  Widget* DeepClone() const;

  void SetName(const std::string& name) { m_name = name; }
  const std::string& GetName() const { return m_name; }
  // Takes the actor; null means a DefaultGUIActor.
  void SetNameAndActor(const std::string& name, GUIActor* actor);
  GUIActor* GetActor() const { return m_actor; }

  void AddLayoutConstraint(int kind, int unit, float value);
  // Changes the first constraint of that kind; nothing when there is none.
  void SetLayoutConstraint(int kind, int unit, float value);
  void ClearLayoutConstraints() { m_constraints.clear(); }
  const std::vector<LayoutConstraint>& GetLayoutConstraints() const { return m_constraints; }

  // Copies the proxy and finds the widget's parameters in its material.
  void SetProxy(const QX::RenderProxy& proxy);
  QX::RenderProxy& GetProxy() { return m_proxy; }

  // Sets the clip rectangle of this widget and all its descendants.
  void SetClipRect(const glm::vec2& leftTop, const glm::vec2& rightBottom);
  const GUIRect& GetClipRect() const { return m_clipRect; }
  // Hides (solo) or shows every direct child not named so; this widget's
  // colour becomes transparent (solo) or the given colour.
  void ShowOnlyChild(const std::string& name, bool solo, const glm::vec4& colour);

  void SetVisible(bool visible) { m_visible = visible; }
  bool IsVisible() const { return m_visible; }
  bool IsRoot() const { return m_isRoot; }
  bool IsHovered(int pointer) const { return pointer >= 0 && pointer < 2 && m_hovered[pointer]; }
  bool IsPressed() const { return m_pressed; }
  uint8_t GetInputMask() const { return m_inputMask; }
  void SetRotation(float angleRadians);

  const std::vector<Widget*>& GetChildren() const { return m_children; }
  const glm::vec2& GetHalfSize() const { return m_halfSize; }
  const glm::vec2& GetCentre() const { return m_centre; }
  const glm::vec2& GetScreenOffset() const { return m_screenOffset; }
  const GUIRect& GetParentRect() const { return m_parentRect; }
  const glm::vec2& GetUnitsPerPixel() const { return m_unitsPerPixel; }
  const glm::vec2& GetPointsPerPixel() const { return m_pointsPerPixel; }
  float GetTime() const { return m_time; }
  const glm::mat3& GetTransform2D() const { return m_transform2D; }

  // Whether the screen can be laid out on: pixels, points per pixel and
  // sizes that give finite GUI units.
  static bool IsUsableScreen(const GUIScreenInfo& screen);

 protected:
  // For Clone: copies every field, sharing children and actor.
  Widget(const Widget& other) = default;

  // Lays every child out against parentRect, with this widget's clip rectangle.
  void UpdateChildren(const GUIScreenInfo& screen, float dt, const GUIRect& parentRect);

  // Whether (x, y) lies inside the clip rectangle (open bounds).
  bool InsideClip(float x, float y) const;
  // Whether (x, y) lies on the rectangle of that centre and the widget's
  // half size (open bounds) and inside the clip rectangle.
  bool HitTest(const glm::vec2& centre, float x, float y) const;

  QX::RenderProxy m_proxy;
  glm::vec2 m_unitsPerPixel{0.01f, 0.01f};
  glm::vec2 m_pointsPerPixel{1.0f, 1.0f};
  std::string m_name;
  bool m_hovered[2] = {false, false};
  bool m_pressed = false;
  float m_time = 0.0f;
  GUIRect m_parentRect;
  glm::vec2 m_halfSize{0.0f, 0.0f};
  glm::vec2 m_centre{0.0f, 0.0f};
  glm::vec2 m_screenOffset{0.0f, 0.0f};
  std::vector<LayoutConstraint> m_constraints;
  std::vector<Widget*> m_children;
  glm::mat3 m_transform2D{1.0f};
  glm::vec2 m_rotation{1.0f, 0.0f};  // cos, sin
  GUIActor* m_actor = nullptr;
  // Indices in the material of u_local2dTransform, u_focus, u_texture, u_texture2.
  int m_parameterIndices[4] = {-1, -1, -1, -1};
  GUIRect m_clipRect;
  bool m_isRoot = true;
  uint8_t m_inputMask = 0xFF;
  bool m_visible = true;

 private:
  // The four layout passes against m_parentRect; false (nothing changed)
  // when the result is not finite.
  bool Layout();
  Widget* FindBelow(const std::string& name, Widget** parent);
};

// Draws root into the bound target of width x height pixels at dpi: cleared,
// widgets, then overlay (may be empty), then the text of the frame.
void DrawPanel(Widget& root, int width, int height, const glm::ivec2& dpi,
               const std::function<void()>& overlay = {});
