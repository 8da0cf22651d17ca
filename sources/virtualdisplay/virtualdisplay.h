// VirtualDisplay: the menus' render surfaces ("views") carried into the
// scene. Eight views, one per menu location:
//   0 the open menu (a curved panel before the user; full-window in mode 1),
//   1 the toolbar strip under it, 2 the tool menu at its side,
//   3 the band round controller 0's wrist,
//   4 / 5 the secondary / primary radial discs, 6 / 7 their section markers.
// Every curved view is a patch of a vertical cylinder round its local origin:
// the surface point (nx, ny) in [-1, 1]^2 sits at angle nx x halfAngle from
// -Z towards +X, at (r sin a, ny x halfHeight, -r cos a). The drawing shader
// and the ray test place points on the same cylinder.
//
// Controller rays become GUI pointer events on the session's EventManager,
// each view with its own send mask (GetMask). Controller 0 and 1 (the two
// given to SetControllers) are hands 0 and 1 of the per-hand state.
//
// Mode 1 shows view 0 on the monitor, mode 0 in a headset. Transition states:
// 0 normal, 1 dedicated, 2 going to dedicated, 3 going back (0.5 s each way).
//
// Main (GL) thread only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxscene/qxmeshbuffer.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscreenbuffersizes.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxvr/qxvr.h"

class Core;
class InteractivePoint;
class TextEngine;

namespace QX {
class Camera;
class FBO;
class IMaterialFactory;
class QuadMesh;
class SceneNode;
class Texture;
}  // namespace QX

// What widget layout needs to know of a render surface.
struct GUISurface {
  float scale = 1.0f;
  float aspect = 1.0f;  // width / height
  int width = 0;
  int height = 0;
  glm::vec2 pointsPerPixel{1.0f};  // 72 / dpi per axis
};

// A ray's hit on a menu surface.
struct MenuViewIntersection {
  static constexpr float kMiss = -std::numeric_limits<float>::max();

  float distance = 0.0f;               // kMiss when the ray misses the display
  glm::vec2 normalizedPosition{0.0f};  // [-1, 1], y up
  int view = 0;                        // 0-7 the display's views, 9 the tablet
  int id = 0;                          // hand: 0 controller 0, 1 controller 1
};

class VirtualDisplay {
 public:
  static constexpr int kViewCount = 8;
  static constexpr int kHandCount = 2;
  enum TransitionState : int { Normal = 0, Dedicated = 1, ToDedicated = 2, ToNormal = 3 };
  // Panel fade and radial grow-in, milliseconds.
  static constexpr uint64_t kFadeMs = 500;
  static constexpr uint64_t kGrowMs = 200;
  static const glm::vec4 kMarkerColor;
  static const glm::vec4 kSelectedMarkerColor;

  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // size is (panel radius, panel half-height).
  void Init(Core* core, QX::IMaterialFactory* materials, int columns, int rows, glm::vec2 size, float halfAngle,
            glm::ivec2 dpi);
  bool IsInitialised() const { return m_core != nullptr; }

  void SetMode(int mode);
  int GetMode() const { return m_mode; }
  void SetScreenSize(const QX::ScreenBufferSizes& sizes) { m_screenSizes = sizes; }
  glm::ivec2 GetDPI() const { return m_dpi; }

  void Update(float dt);
  void StartTransitionToDedicatedMode() { m_transitionState = ToDedicated; }
  void StartTransitionToNormalMode() { m_transitionState = ToNormal; }
  int GetTransitionState() const { return m_transitionState; }
  float GetTransitionProgress() const { return m_transitionProgress; }

  GUISurface GetSurface(int view);
  QX::FBO* GetFrameBuffer(int view) const;
  glm::mat4 GetProjectionMatrix(int view) const;
  // Draws of menu states go between Bind and UnBind.
  TextEngine& Bind(int view);
  void UnBind();

  void ChangeWristMenuWidthHeight(float k);
  void SetViewVisible(int view, bool visible);
  bool IsViewVisible(int view) const;
  bool HasHandleMenu() const;

  void SetControllers(QX::VR::IControllerPtr c0, QX::VR::IControllerPtr c1);
  void SetHandleObject(std::shared_ptr<InteractivePoint> handle);
  void SetHandleObjectTransform(const glm::mat4& transform);
  glm::mat4 GetHandleObjectTransfrom() const;
  void SetIsLocationLocked(bool locked) { m_locationLocked = locked; }
  bool GetIsLocationLocked() const { return m_locationLocked; }
  bool ResetPosition();
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_enabled; }
  const glm::mat4& GetPanelTransform() const { return m_panelTransform; }

  void SetRadialTransform(const glm::mat4& transform, bool primary);
  glm::mat4 GetRadialTransform(bool primary) const;
  void SetActiveRadialSections(bool primary, int mask) { m_activeRadialSections[primary ? 0 : 1] = mask; }
  void SetSelectedRadial(int section, bool primary) { m_selectedRadial[primary ? 0 : 1] = section; }
  void StartScaleTimer(bool primary);
  void TrigerFadeOut();

  // Pointer rays and cursor events.
  static uint8_t GetMask(int view);
  MenuViewIntersection GetIntersection(const QX::VR::IControllerPtr& controller, bool allViews = true);
  MenuViewIntersection GetIntersection(const glm::vec3& origin, const glm::vec3& direction, int id);
  void CursorDown(const MenuViewIntersection& hit);
  void CursorUp(const MenuViewIntersection& hit);
  void CursorMove(const MenuViewIntersection& hit);
  void ReleaseCursor(int hand);
  void HideCursor(int hand);
  int GetPrevIntersection(int hand) const;
  int GetControllerId(const QX::VR::IControllerPtr& controller) const;
  bool IsCursorHidden(int view, int hand) const;
  bool IsCursorDown(int view, int hand) const;
  glm::vec2 GetCursorPosition(int view, int hand) const;

  void Draw(QX::Camera* camera, bool drawPanels);
  void DrawCursor(int view);

  // The panel grid shared by every curved view.
  QX::MeshBuffer& GetGrid() { return m_grid; }

  // The clock the timers read; GetTimeMs unless a test gives its own.
  using Clock = uint64_t (*)();
  void SetClock(Clock clock) { m_clock = clock; }

  // Cylinder patch test in the frame of model; the distance along the ray
  // (direction as given) or kMiss, and the normalised hit position.
  static float IntersectCurvedPanel(float halfAngle, float radius, float halfHeight, const glm::mat4& model,
                                    const glm::vec3& origin, const glm::vec3& direction, glm::vec2& position);

 private:
  struct Patch {
    float halfAngle;
    float radius;
    float halfHeight;
  };

  void ResizeSurfaces();
  void UpdateViewTransforms();
  void PlacePanel(const QX::Camera& camera);
  void SendRelease(int view, int hand);
  uint64_t Now() const;
  // The patch of views 1, 2 and 0 at the current transition.
  Patch SidePatch() const;
  void DrawGrid();
  void SetPatchUniforms(const glm::vec2& size, float angle);
  void DrawMarkers(const glm::mat4& radial, const glm::mat3& axes, int slot, float yOffset, float selectedScale);

  QX::MeshBuffer m_grid;
  int m_indexCount = 0;
  QX::Shader* m_curvedShader = nullptr;
  QX::Shader* m_screenSpaceShader = nullptr;
  std::array<std::unique_ptr<QX::FBO>, kViewCount> m_surfaces;
  std::array<bool, kViewCount> m_viewHidden{false, false, false, true, true, true, true, true};
  std::array<float, kViewCount> m_viewAspect{};
  int32_t m_savedFramebuffer = 0;
  bool m_resetRequested = false;
  glm::mat4 m_panelTransform{1.0f};
  glm::mat4 m_controller0Pose{1.0f};
  std::shared_ptr<QX::Texture> m_laserPointerTexture;
  std::array<glm::mat4, 5> m_viewTransforms{glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f),
                                            glm::mat4(1.0f)};
  std::array<glm::vec2, kViewCount * kHandCount> m_cursorPositions{};
  QX::Shader* m_cursorShader = nullptr;
  std::unique_ptr<QX::QuadMesh> m_cursorQuad;
  float m_panelRadius = 0.0f;
  float m_panelHalfHeight = 0.0f;
  float m_panelHalfAngle = 0.0f;
  float m_wristRadius = 0.08f;
  float m_wristHalfHeight = 0.02f;
  float m_wristHalfAngle = 0.667f;
  int m_mode = 0;
  glm::ivec2 m_baseDPI{72};
  glm::ivec2 m_dpi{72};
  QX::ScreenBufferSizes m_screenSizes;
  // [0] primary, [1] secondary.
  std::array<uint64_t, 2> m_radialElapsed{};
  std::array<uint64_t, 2> m_radialStart{};
  uint64_t m_fadeElapsed = 0;
  uint64_t m_fadeStart = 0;
  glm::vec3 m_handleOffset{0.0f};
  glm::mat4 m_handleLocal{1.0f};
  glm::mat4 m_handleLocalInverse{1.0f};
  bool m_enabled = false;
  std::unique_ptr<QX::SceneNode> m_handleModel;
  QX::SceneNode* m_glowNode = nullptr;
  QX::RenderQueue m_handleQueue;
  std::shared_ptr<InteractivePoint> m_handleObject;
  std::array<bool, kViewCount * kHandCount> m_cursorHidden{};
  Core* m_core = nullptr;
  std::array<QX::VR::IControllerPtr, kHandCount> m_controllers;
  std::array<bool, kViewCount * kHandCount> m_cursorDown{};
  bool m_locationLocked = false;
  float m_transitionProgress = 0.0f;
  int m_transitionState = Normal;
  QX::Shader::UniformInfo m_sizeUniform;
  QX::Shader::UniformInfo m_angleUniform;
  std::array<int, kHandCount> m_previousView{-1, -1};
  glm::mat4 m_primaryRadialTransform{1.0f};
  glm::mat4 m_secondaryRadialTransform{1.0f};
  std::array<int, 2> m_selectedRadial{-1, -1};
  std::array<int, 2> m_activeRadialSections{0, 0};
  Clock m_clock = nullptr;
};
