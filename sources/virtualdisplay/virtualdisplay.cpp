/*
 * Shows the application's menus as textured panels in VR, or flat on the screen, and turns
 * controller rays into pointer events for them. Menu code draws each view into its own off-screen
 * surface between Bind and UnBind; Draw then maps those surfaces onto one shared grid mesh that
 * the curved shader bends into cylinder patches. The ray tests use the same patch sizes and
 * matrices as the drawing, so the two must change together. They also store the cursor state per
 * view and hand that the Cursor methods and DrawCursor read. Init must run before the rest.
 */
#include "virtualdisplay/virtualdisplay.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat3x3.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kStripHalfHeight = 0.135f;
// The strip spans 1.07 times the main panel's angle. ResizeSurfaces, the ray test and Draw share
// this factor; using another value in one of them would shift the cursor against the picture.
constexpr float kStripAngleFactor = 1.07f;
constexpr const char* kHandleModelPath = "models/VirtualDisplayHandle/handle.bdae";

bool ValidView(int view) { return view >= 0 && view < VirtualDisplay::kViewCount; }
bool ValidHand(int hand) { return hand == 0 || hand == 1; }
// Flat index into the per-view, per-hand arrays: with two hands, view 2 and hand 1 give 5. It does
// no range check, so callers test the view and the hand first.
int Slot(int view, int hand) { return view * VirtualDisplay::kHandCount + hand; }

uint64_t SystemClock() { return static_cast<uint64_t>(GetTimeMs()); }

// Without a context (a session built without a window) the surfaces stay empty.
void InitSurface(QX::FBO& surface, int width, int height) {
  if (Platform::HasCurrentGLContext()) surface.Init(width, height, false, true, true, false);
}

// The side panel lowers and widens as the display becomes dedicated.
float SideHalfHeight(float t) { return 0.4f + (0.25f - 0.4f) * t; }
// Linear blend over the transition progress t: 0.8 at t = 0, 0.9 at t = 1, 0.85 half way. The
// result multiplies the main panel's half-angle.
float SideAngleFactor(float t) { return 0.8f + (0.9f - 0.8f) * t; }

}  // namespace

const glm::vec4 VirtualDisplay::kMarkerColor{0.235f, 0.235f, 0.235f, 0.275f};
const glm::vec4 VirtualDisplay::kSelectedMarkerColor{0.3f, 0.61f, 0.74f, 0.4f};

VirtualDisplay::VirtualDisplay() = default;

VirtualDisplay::~VirtualDisplay() {
  // Without a context the GL objects die with it; the C++ owners still go.
  m_grid.Release();
  for (auto& surface : m_surfaces) surface.reset();
  m_handleModel.reset();
  m_cursorQuad.reset();
}

// size.x is the cylinder's radius and size.y its half height; halfAngle is in radians, since the
// ray test compares it with an atan2 result. The geometry and state are set up even without a GL
// context, so placing and ray tests still work while nothing can be drawn.
void VirtualDisplay::Init(Core* core, QX::IMaterialFactory* materials, int columns, int rows, glm::vec2 size,
                          float halfAngle, glm::ivec2 dpi) {
  m_core = core;
  m_panelRadius = size.x;
  m_panelHalfHeight = size.y;
  m_panelHalfAngle = halfAngle;
  m_wristRadius = 0.08f;
  m_wristHalfHeight = 0.02f;
  m_wristHalfAngle = 0.667f;
  m_viewAspect[3] = 3.5f;
  m_viewAspect[4] = m_viewAspect[5] = 1.0f;

  // The translation is applied first and the rotation after it. Turning (0, -0.25, 0.05) by -90
  // degrees about X gives (0, 0.05, 0.25), so the wrist patch's axis sits slightly above the
  // controller and behind it, as controllers point along -Z.
  m_viewTransforms[3] = glm::translate(glm::rotate(glm::mat4(1.0f), -kPi / 2.0f, glm::vec3(1.0f, 0.0f, 0.0f)),
                                       glm::vec3(0.0f, -0.25f, 0.05f));
  // Points are scaled by 3 first and then moved by 2.4. The discs are drawn with radius 0.8, and 3
  // * 0.8 = 2.4, so the middle of the patch, at -Z by the ray test's convention, lands on the
  // origin of the radial transform. Both discs use this matrix.
  m_viewTransforms[4] = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 2.4f)), glm::vec3(3.0f));

  // -1 means the hand has not pointed at a view yet. CursorMove then takes the first view without
  // sending releases.
  m_previousView = {-1, -1};
  for (auto& surface : m_surfaces) surface = std::make_unique<QX::FBO>();
  m_cursorDown.fill(false);
  m_cursorHidden.fill(true);

  // Needs the panel sizes, the fixed aspects of views 3 to 5 and the surface objects set above; it
  // returns at once while the first surface is missing.
  ResizeSurfaces();
  m_mode = 1;
  m_baseDPI = m_dpi = dpi;

  const bool gl = Platform::HasCurrentGLContext();
  if (!gl) LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the menu display draws nothing.");
  QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
  if (gl) {
    m_curvedShader = shaders.GetShader("VirtualDisplay.fs", "VirtualDisplayCurved.vs");
    m_screenSpaceShader = shaders.GetShader("VirtualDisplay.fs", "VirtualDisplayScreenSpace.vs");
    m_cursorShader = shaders.GetShader("SpriteTextured.fs", "SpriteTextured.vs");
  }
  if (m_curvedShader) {
    m_sizeUniform = m_curvedShader->GetUniform("u_size");
    m_angleUniform = m_curvedShader->GetUniform("u_angle");
  }

  m_cursorQuad = std::make_unique<QX::QuadMesh>();
  if (gl) m_cursorQuad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  m_resetRequested = true;
  if (gl) m_laserPointerTexture = QX::TextureManager::GetInstance().GetTexture("LaserPointer.pvr", false);

  // At least two columns and rows, because the coordinates below are divided by cols - 1 and rws -
  // 1. With one column that would be a division by zero.
  const int cols = std::max(columns, 2);
  const int rws = std::max(rows, 2);
  std::vector<glm::vec2> vertices;
  vertices.reserve(static_cast<size_t>(cols) * rws);
  // Vertices run row by row and carry just a 0..1 coordinate pair. The shader shapes them, which
  // lets one mesh serve panels of different size and curvature.
  for (int row = 0; row < rws; ++row)
    for (int column = 0; column < cols; ++column)
      vertices.emplace_back(static_cast<float>(column) / static_cast<float>(cols - 1),
                            static_cast<float>(row) / static_cast<float>(rws - 1));
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(6) * (cols - 1) * (rws - 1));
  for (int row = 0; row + 1 < rws; ++row) {
    for (int column = 0; column + 1 < cols; ++column) {
      // b is the cell's first corner and c the step to the next row. With 3 columns, row 1 and
      // column 0 give b = 3 and the triangles 3, 4, 6 and 4, 7, 6, which share the edge from 4 to
      // 6.
      const uint32_t b = static_cast<uint32_t>(row * cols + column);
      const uint32_t c = static_cast<uint32_t>(cols);
      indices.insert(indices.end(), {b, b + 1, b + c, b + 1, b + c + 1, b + c});
    }
  }
  m_indexCount = static_cast<int>(indices.size());
  if (gl) {
    m_grid.Recreate();
    m_grid.Upload(vertices.data(), static_cast<int>(vertices.size()), static_cast<int>(sizeof(glm::vec2)),
                  indices.data(), m_indexCount, 4);
  }

  // Places the handle 0.2 lower than the panel and strip heights added together, at 0.6 of the
  // radius in front of the viewer. The matrix below turns the model half way round about Y, tilts
  // it by 7.5 degrees (0.1309 rad) about X and then moves it here.
  m_handleOffset = glm::vec3(0.0f, -(m_panelHalfHeight + kStripHalfHeight + 0.2f), -0.6f * m_panelRadius);
  m_handleLocal = glm::rotate(glm::rotate(glm::translate(glm::mat4(1.0f), m_handleOffset), -0.1308997f,
                                          glm::vec3(1.0f, 0.0f, 0.0f)),
                              kPi, glm::vec3(0.0f, 1.0f, 0.0f));
  // Kept so that the panel's pose can be worked out from the handle's: panel = handle * inverse.
  // SetHandleObjectTransform and PlacePanel both rely on it, so it must be recomputed whenever
  // m_handleLocal changes.
  m_handleLocalInverse = glm::inverse(m_handleLocal);

  if (gl) {
    QX::SceneLoader loader;
    loader.SetMaterialFactory(materials);
    // A model that cannot be parsed costs just the handle's picture: the pointer stays null, Draw
    // skips it, and the panels go on working.
    try {
      m_handleModel.reset(loader.Load(kHandleModelPath, true));
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_ERROR, "Damaged scene model %s: %s", kHandleModelPath, error.what());
      m_handleModel.reset();
    }
    if (m_handleModel) {
      m_handleModel->UpdateProxies(true);
      m_glowNode = m_handleModel->FindNode("glow");
      // The glow starts hidden. Once something makes it visible, Draw adds it in a separate
      // blended pass.
      if (m_glowNode) m_glowNode->m_visible = false;
    }
  }
  UpdateViewTransforms();
}

void VirtualDisplay::ResizeSurfaces() {
  if (!m_surfaces[0]) return;
  // The aspect is the patch's arc length over its height. Radius 2, half-angle 0.6 and half height
  // 0.6 give 2.0, hence a surface of 2048 x 1024. CursorMove scales x by this stored value, so it
  // has to be updated along with the surface.
  const float aspect0 = m_panelRadius * m_panelHalfAngle / m_panelHalfHeight;
  const int width0 = static_cast<int>(aspect0 * 1024.0f);
  m_viewAspect[0] = aspect0;
  InitSurface(*m_surfaces[0], width0, 1024);

  // Dividing the strip's width by its own aspect gives it the main panel's pixel density. In the
  // example of radius 2, half-angle 0.6 and half height 0.6, the strip becomes 2191 x 230.
  const float aspect1 = kStripAngleFactor * m_panelRadius * m_panelHalfAngle / kStripHalfHeight;
  m_viewAspect[1] = aspect1;
  InitSurface(*m_surfaces[1], static_cast<int>(static_cast<float>(width0) * kStripAngleFactor),
              static_cast<int>(static_cast<float>(width0) * kStripAngleFactor / aspect1));

  const float t = m_transitionProgress;
  const float aspect2 = SideAngleFactor(t) * m_panelRadius * m_panelHalfAngle / SideHalfHeight(t);
  m_viewAspect[2] = aspect2;
  // The side panel's pixel height shrinks more slowly than its real height: sqrt(1.6) is about
  // 1.265, so it runs from 1295 at t = 0 to 1024 at t = 1, while the half height drops from 0.4 to
  // 0.25.
  const float root = std::sqrt(0.4f / 0.25f);
  const int height2 = static_cast<int>((root + (1.0f - root) * t) * 1024.0f);
  InitSurface(*m_surfaces[2], static_cast<int>(static_cast<float>(height2) * aspect2), height2);

  // Uses the stored aspect, not the constant 3.5, so a width set through
  // ChangeWristMenuWidthHeight survives later resizes.
  InitSurface(*m_surfaces[3], static_cast<int>(50.0f * m_viewAspect[3]), 50);
  for (int i : {4, 5}) InitSurface(*m_surfaces[i], static_cast<int>(400.0f * m_viewAspect[i]), 400);
}

void VirtualDisplay::UpdateViewTransforms() {
  const float t = m_transitionProgress;
  // t serves directly as an angle in radians: the main panel swings up to one radian to the
  // viewer's left while Draw fades it out by 1 - t.
  m_viewTransforms[0] = glm::rotate(glm::mat4(1.0f), t, glm::vec3(0.0f, 1.0f, 0.0f));
  // The tilt of 0.2 rad lowers the front of the cylinder by about 0.2 times the radius. At radius
  // 1 this cancels the 0.2 added here, and the strip's top edge comes to lie near the panel's
  // bottom edge.
  m_viewTransforms[1] =
      glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.2f - (kStripHalfHeight + m_panelHalfHeight), 0.0f)),
                  0.2f, glm::vec3(-1.0f, 0.0f, 0.0f));
  // At t = 0 the side panel stands 0.93 rad to the right at the main panel's height. At t = 1 it
  // is in the middle with its centre at 0.25 - m_panelHalfHeight; its half height is then 0.25, so
  // its bottom edge is level with the main panel's.
  m_viewTransforms[2] =
      glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, (0.25f - m_panelHalfHeight) * t, 0.0f)),
                  -0.93f * (1.0f - t), glm::vec3(0.0f, 1.0f, 0.0f));
}

void VirtualDisplay::SetMode(int mode) {
  if (mode == m_mode) return;
  m_mode = mode;
  if (mode == 1) {
    m_dpi = m_baseDPI;
  } else {
    // In mode 1 GetSurface may have given surface 0 the size of the window. Going back to the
    // curved panels needs the size that follows from their geometry.
    ResizeSurfaces();
    m_dpi = glm::ivec2(72, 72);
  }
}

void VirtualDisplay::Update(float dt) {
  // Progress moves by 2 * dt, so a dt total of 0.5 covers the whole transition. The end value is
  // clamped and the state advanced in the same step; the surfaces are resized each step because
  // the side panel's shape depends on the progress.
  if (m_transitionState == ToDedicated) {
    m_transitionProgress += 2.0f * dt;
    if (m_transitionProgress > 1.0f) {
      m_transitionProgress = 1.0f;
      m_transitionState = Dedicated;
    }
    ResizeSurfaces();
  } else if (m_transitionState == ToNormal) {
    m_transitionProgress -= 2.0f * dt;
    if (m_transitionProgress < 0.0f) {
      m_transitionProgress = 0.0f;
      m_transitionState = Normal;
    }
    ResizeSurfaces();
  }
  // Must follow the progress change, so that the matrices and the patch sizes derived from the
  // same progress agree in the next Draw and ray test.
  UpdateViewTransforms();
}

GUISurface VirtualDisplay::GetSurface(int view) {
  GUISurface surface;
  if (!ValidView(view) || !m_surfaces[view]) return surface;
  QX::FBO& fbo = *m_surfaces[view];
  int width = 0;
  int height = 0;
  fbo.GetSize(width, height);
  // On the flat screen, view 0 follows the window's framebuffer. This getter may therefore
  // re-create the surface, so ask for it before drawing into it. A zero width or height is ignored
  // and the old size stays.
  if (m_mode == 1 && view == 0) {
    const int w = m_screenSizes.m_framebufferWidth;
    const int h = m_screenSizes.m_framebufferHeight;
    if (w != 0 && h != 0 && (w != width || h != height)) {
      InitSurface(fbo, w, h);
      fbo.GetSize(width, height);
    }
  }
  surface.width = width;
  surface.height = height;
  surface.aspect = height != 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
  // A point is 1/72 inch: 72 dpi gives 1 point per pixel, 144 dpi gives 0.5. A dpi below 1 counts
  // as 1 to avoid dividing by zero.
  surface.pointsPerPixel = glm::vec2(72.0f / static_cast<float>(std::max(m_dpi.x, 1)),
                                     72.0f / static_cast<float>(std::max(m_dpi.y, 1)));
  return surface;
}

QX::FBO* VirtualDisplay::GetFrameBuffer(int view) const { return ValidView(view) ? m_surfaces[view].get() : nullptr; }

glm::mat4 VirtualDisplay::GetProjectionMatrix(int view) const {
  glm::mat4 projection(1.0f);
  if (!ValidView(view) || !m_surfaces[view]) return projection;
  int width = 0;
  int height = 0;
  m_surfaces[view]->GetSize(width, height);
  // Squeezes x so that content may range from -aspect to +aspect: a 2048 x 1024 surface gets 0.5,
  // and x = 2 lands on the right edge. CursorMove reports pointer positions in the same
  // coordinates.
  if (width > 0) projection[0][0] = static_cast<float>(height) / static_cast<float>(width);
  return projection;
}

TextEngine& VirtualDisplay::Bind(int view) {
  TextEngine& engine = TextEngine::GetInstance();
  glDisable(GL_CULL_FACE);
  // Saved before the view is checked, so that UnBind restores the right framebuffer even after a
  // call with a bad view. There is one saved value, so Bind and UnBind pairs must not be nested.
  // The viewport and the culling state are not put back by UnBind.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_savedFramebuffer);
  if (!ValidView(view) || !m_surfaces[view]) return engine;
  int width = 0;
  int height = 0;
  m_surfaces[view]->GetSize(width, height);
  m_surfaces[view]->Bind();
  glViewport(0, 0, width, height);
  glClear(GL_COLOR_BUFFER_BIT);
  engine.SetViewportSize(glm::ivec2(width, height));
  engine.SetDPI(m_dpi.x, m_dpi.y);
  return engine;
}

void VirtualDisplay::UnBind() {
  // The text has to be rendered while the view's surface is still bound; after the switch below it
  // would go to the caller's framebuffer.
  TextEngine::GetInstance().Render();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(m_savedFramebuffer));
}

void VirtualDisplay::ChangeWristMenuWidthHeight(float k) {
  // The aspect, the half-angle and the pixel width all scale by k from fixed base values, so the
  // picture is not stretched and repeated calls do not add up. k = 2 gives an aspect of 7 and a
  // surface of 350 x 50.
  m_viewAspect[3] = 3.5f * k;
  m_wristHalfAngle = 0.667f * k;
  m_wristRadius = 0.08f;
  m_wristHalfHeight = 0.02f;
  if (m_surfaces[3]) InitSurface(*m_surfaces[3], static_cast<int>(50.0f * 3.5f * k), 50);
}

void VirtualDisplay::SetViewVisible(int view, bool visible) {
  if (ValidView(view)) m_viewHidden[view] = !visible;
}

// Repeats the conditions under which Draw shows each view, so a change to one needs the other too.
// View 3 is attached to controller 0 and needs both controllers; views 4 and 6 need controller 1,
// and 5 and 7 need controller 0.
bool VirtualDisplay::IsViewVisible(int view) const {
  if (!ValidView(view) || m_viewHidden[view]) return false;
  const bool c0 = m_controllers[0] != nullptr;
  const bool c1 = m_controllers[1] != nullptr;
  switch (view) {
    case 0:
      return m_transitionState != Dedicated || m_mode == 1;
    case 1:
    case 2:
      return m_mode == 0;
    case 3:
      return c0 && c1 && m_mode == 0;
    case 4:
    case 6:
      return c1;
    default:
      return c0;
  }
}

bool VirtualDisplay::HasHandleMenu() const {
  const bool c0 = m_controllers[0] != nullptr;
  const bool c1 = m_controllers[1] != nullptr;
  return (!m_viewHidden[3] && c0 && c1 && m_mode == 0) || (!m_viewHidden[4] && c1) || (!m_viewHidden[5] && c0);
}

void VirtualDisplay::SetControllers(QX::VR::IControllerPtr c0, QX::VR::IControllerPtr c1) {
  m_controllers[0] = std::move(c0);
  m_controllers[1] = std::move(c1);
}

void VirtualDisplay::SetHandleObject(std::shared_ptr<InteractivePoint> handle) {
  m_handleObject = std::move(handle);
  if (!m_handleObject) return;
  m_handleObject->SetRadius(0.1f);
  // Stays disabled until PlacePanel has put it at the panel, or SetEnabled turns it on.
  m_handleObject->enabled = false;
}

void VirtualDisplay::SetHandleObjectTransform(const glm::mat4& transform) {
  // With a handle object the panel follows it at the next PlacePanel; without one the panel's pose
  // is computed here. Clearing the request afterwards matters: a pending reset would replace this
  // pose with the camera's in the next Draw.
  if (m_handleObject) {
    m_handleObject->SetTransform(transform);
  } else {
    m_panelTransform = transform * m_handleLocalInverse;
  }
  m_resetRequested = false;
}

glm::mat4 VirtualDisplay::GetHandleObjectTransfrom() const {
  return m_handleObject ? m_handleObject->GetTransform() : m_panelTransform * m_handleLocal;
}

bool VirtualDisplay::ResetPosition() {
  // Placing is put off until Draw, where the camera is known. With the location locked the call
  // returns false and also drops a request that was still waiting.
  m_resetRequested = !m_locationLocked;
  return m_resetRequested;
}

void VirtualDisplay::SetEnabled(bool enabled) {
  m_enabled = enabled;
  if (m_handleObject) m_handleObject->enabled = enabled;
}

void VirtualDisplay::SetRadialTransform(const glm::mat4& transform, bool primary) {
  (primary ? m_primaryRadialTransform : m_secondaryRadialTransform) = transform;
}

glm::mat4 VirtualDisplay::GetRadialTransform(bool primary) const {
  return primary ? m_primaryRadialTransform : m_secondaryRadialTransform;
}

uint64_t VirtualDisplay::Now() const { return m_clock ? m_clock() : SystemClock(); }

void VirtualDisplay::StartScaleTimer(bool primary) {
  const int i = primary ? 0 : 1;
  // Restarts the growth from scale 0. Index 0 is the primary side and 1 the secondary, the same
  // slots that Draw uses.
  m_radialElapsed[i] = 0;
  m_radialStart[i] = Now();
}

// From this moment Draw counts the panels' opacity up from 0, so they vanish at once and then fade
// back in.
void VirtualDisplay::TrigerFadeOut() { m_fadeStart = Now(); }

// ---------------------------------------------------------------------------
// Pointer rays and cursor events

uint8_t VirtualDisplay::GetMask(int view) {
  // Views 0, 1 and 3 have one bit each and view 2 has three (28 = 4 + 8 + 16), with no bit shared
  // between views. Views 4 to 7 get mask 0.
  switch (view) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 28;
    case 3:
      return 32;
    default:
      return 0;
  }
}

float VirtualDisplay::IntersectCurvedPanel(float halfAngle, float radius, float halfHeight, const glm::mat4& model,
                                           const glm::vec3& origin, const glm::vec3& direction,
                                           glm::vec2& position) {
  // The ray is taken into the patch's own space, where the cylinder stands around the Y axis and
  // the problem becomes a line and a circle in the XZ plane. Both points and directions go through
  // the same matrix, so the ray parameter keeps its meaning and distances to differently placed
  // patches can be compared.
  const glm::mat4 inverse = glm::inverse(model);
  const glm::vec3 o = glm::vec3(inverse * glm::vec4(origin, 1.0f));
  const glm::vec3 d = glm::vec3(inverse * glm::vec4(direction, 0.0f));
  const float length = std::sqrt(d.x * d.x + d.z * d.z);
  // A ray along the cylinder's axis never meets its wall.
  if (!(length > 0.0f) || !std::isfinite(length)) return MenuViewIntersection::kMiss;
  const float ux = d.x / length;
  const float uz = d.z / length;
  const float b = 2.0f * (o.x * ux + o.z * uz);
  const float c = o.x * o.x + o.z * o.z - radius * radius;
  const float a = ux * ux + uz * uz;
  const float discriminant = b * b - 4.0f * a * c;
  // Written as a negated comparison so that a NaN counts as a miss too.
  if (!(discriminant >= 0.0f)) return MenuViewIntersection::kMiss;
  // The far root: the viewer sits inside the cylinder.
  const float s = (std::sqrt(discriminant) - b) * 0.5f / a;
  // s was measured along the normalised horizontal direction; dividing by its length turns it back
  // into a multiple of the caller's direction. From the axis of a cylinder of radius 2, looking
  // level along -Z, b = 0 and c = -4 give s = 2 and a distance of 2.
  const float distance = s / length;
  const float y = o.y + distance * d.y;
  if (y > halfHeight || y < -halfHeight) return MenuViewIntersection::kMiss;
  // The angle is 0 straight ahead at -Z and grows towards +X. An angle of 0.25 with a half-angle
  // of 0.5 yields x = 0.5, so a hit always lies within -1..1 on both axes.
  const float angle = std::atan2(o.x + distance * d.x, -(o.z + distance * d.z));
  if (angle > halfAngle || angle < -halfAngle) return MenuViewIntersection::kMiss;
  position = glm::vec2(angle / halfAngle, y / halfHeight);
  return distance;
}

VirtualDisplay::Patch VirtualDisplay::SidePatch() const {
  const float t = m_transitionProgress;
  return {SideAngleFactor(t) * m_panelHalfAngle, m_panelRadius, SideHalfHeight(t)};
}

MenuViewIntersection VirtualDisplay::GetIntersection(const glm::vec3& origin, const glm::vec3& direction, int id) {
  MenuViewIntersection result;
  result.distance = MenuViewIntersection::kMiss;
  result.view = 3;
  result.id = id;
  // Only the two hands have per-hand entries to write.
  if (!ValidHand(id)) return result;

  auto test = [&](int view, const Patch& patch, const glm::mat4& model) {
    glm::vec2 position(0.0f);
    const float distance =
        IntersectCurvedPanel(patch.halfAngle, patch.radius, patch.halfHeight, model, origin, direction, position);
    // Recorded for each view tested, not just for the nearest one. CursorMove and DrawCursor read
    // these entries later, so a ray test must come before them.
    m_cursorHidden[Slot(view, id)] = !(distance >= 0.0f);
    m_cursorPositions[Slot(view, id)] = position;
    MenuViewIntersection hit;
    hit.distance = distance;
    hit.normalizedPosition = position;
    hit.view = view;
    hit.id = id;
    return hit;
  };
  auto offer = [&](const MenuViewIntersection& candidate) {
    // Takes a nearer hit in front of the ray's origin, or anything at all while the current result
    // is a miss. If every test misses, the result is the last candidate, a miss that carries view
    // 3.
    if ((candidate.distance < result.distance && candidate.distance > 0.0f) || !(result.distance >= 0.0f)) {
      result = candidate;
      if (candidate.view == 3) {
        for (int view : {0, 1, 2, 4, 5}) m_cursorHidden[Slot(view, 1)] = true;
      }
    }
  };

  result = test(1, {kStripAngleFactor * m_panelHalfAngle, m_panelRadius, kStripHalfHeight},
                m_panelTransform * m_viewTransforms[1]);
  offer(test(2, SidePatch(), m_panelTransform * m_viewTransforms[2]));
  // Past the middle of the transition the main panel is more than half faded and no longer takes
  // the ray.
  if (m_transitionProgress < 0.5f)
    offer(test(0, {m_panelHalfAngle, m_panelRadius, m_panelHalfHeight}, m_panelTransform * m_viewTransforms[0]));
  // The wrist patch is tested at the controller pose that Draw last stored, so its position is as
  // old as the last Draw with both controllers present.
  offer(test(3, {m_wristHalfAngle, m_wristRadius, m_wristHalfHeight}, m_controller0Pose * m_viewTransforms[3]));
  return result;
}

MenuViewIntersection VirtualDisplay::GetIntersection(const QX::VR::IControllerPtr& controller, bool allViews) {
  const int id = GetControllerId(controller);
  // Leaves before the controller is dereferenced below: a null or unknown pointer has the id -1.
  if (!ValidHand(id)) {
    MenuViewIntersection miss;
    miss.distance = MenuViewIntersection::kMiss;
    miss.view = 3;
    miss.id = id;
    return miss;
  }
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  const glm::vec3 tip = controller->GetTipPosition();
  const glm::vec3 origin = world ? world->ToWorld(tip) : tip;
  const glm::mat4 rotation = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
  // The controller points along its negative Z axis, and the third column of the rotation is that
  // Z axis in world space.
  const glm::vec3 direction = -glm::vec3(rotation[2]);
  if (allViews) return GetIntersection(origin, direction, id);

  glm::vec2 position(0.0f);
  MenuViewIntersection hit;
  hit.distance = IntersectCurvedPanel(m_wristHalfAngle, m_wristRadius, m_wristHalfHeight,
                                      m_controller0Pose * m_viewTransforms[3], origin, direction, position);
  hit.normalizedPosition = position;
  hit.view = 3;
  hit.id = id;
  m_cursorHidden[Slot(3, id)] = !(hit.distance >= 0.0f);
  m_cursorPositions[Slot(3, id)] = position;
  return hit;
}

int VirtualDisplay::GetControllerId(const QX::VR::IControllerPtr& controller) const {
  if (controller && controller == m_controllers[0]) return 0;
  if (controller && controller == m_controllers[1]) return 1;
  VXASSERT(false, "[VirtualDisplay] Uknown controller");
  return -1;
}

void VirtualDisplay::SendRelease(int view, int hand) {
  // The flag is cleared before the event goes out, and also when there is no event manager, so a
  // listener that asks IsCursorDown already gets false.
  m_cursorDown[Slot(view, hand)] = false;
  if (!m_core || !m_core->GetEventManager()) return;
  QX::GUIPointerButtonEvent event;
  event.pressed = false;
  event.pointer = hand;
  m_core->GetEventManager()->SendEvent(event, GetMask(view));
}

void VirtualDisplay::CursorDown(const MenuViewIntersection& hit) {
  // The distance is not checked here. A miss can carry view 3, so call this for real hits;
  // otherwise a press is recorded and sent for the wrist menu.
  if (!ValidView(hit.view) || !ValidHand(hit.id)) return;
  m_cursorDown[Slot(hit.view, hit.id)] = true;
  if (!m_core || !m_core->GetEventManager()) return;
  QX::GUIPointerButtonEvent event;
  event.pressed = true;
  event.pointer = hit.id;
  m_core->GetEventManager()->SendEvent(event, GetMask(hit.view));
}

void VirtualDisplay::CursorUp(const MenuViewIntersection& hit) {
  if (!ValidView(hit.view) || !ValidHand(hit.id)) return;
  SendRelease(hit.view, hit.id);
}

void VirtualDisplay::CursorMove(const MenuViewIntersection& hit) {
  const int hand = hit.id;
  const int view = hit.view;
  if (!ValidView(view) || !ValidHand(hand)) return;
  if (hit.distance > 0.0f) {
    if (m_previousView[hand] == -1) {
      m_previousView[hand] = view;
    } else if (m_previousView[hand] != view) {
      // The ray has moved to another view. Whatever the hand still holds down is released first,
      // so that no button stays pressed in a view that gets no further events from this hand.
      for (int i = 0; i < kViewCount; ++i)
        if (m_cursorDown[Slot(i, hand)]) SendRelease(i, hand);
      m_previousView[hand] = view;
    }
    if (m_core && m_core->GetEventManager()) {
      QX::GUIPointerMoveEvent event;
      // The position comes from the stored cursor entry, not from the hit passed in. x is widened
      // to the view's aspect: 0.5 on a view of aspect 2 is sent as 1.0, while y stays within
      // -1..1.
      event.x = m_viewAspect[view] * m_cursorPositions[Slot(view, hand)].x;
      event.y = m_cursorPositions[Slot(view, hand)].y;
      event.pointer = hand;
      m_core->GetEventManager()->SendEvent(event, GetMask(view));
    }
  }
  // Pointing at nothing releases held buttons but keeps the previous view; ReleaseCursor is what
  // forgets it.
  if (!(hit.distance >= 0.0f)) {
    for (int i = 0; i < kViewCount; ++i)
      if (m_cursorDown[Slot(i, hand)]) SendRelease(i, hand);
  }
}

void VirtualDisplay::ReleaseCursor(int hand) {
  if (!ValidHand(hand)) return;
  for (int i = 0; i < kViewCount; ++i)
    if (m_cursorDown[Slot(i, hand)]) SendRelease(i, hand);
  m_previousView[hand] = -1;
}

void VirtualDisplay::HideCursor(int hand) {
  if (!ValidHand(hand)) return;
  // Touches just the visibility: pressed buttons stay pressed, and the next ray test that hits a
  // view shows its cursor again.
  for (int i = 0; i < kViewCount; ++i) m_cursorHidden[Slot(i, hand)] = true;
}

int VirtualDisplay::GetPrevIntersection(int hand) const { return ValidHand(hand) ? m_previousView[hand] : -1; }

bool VirtualDisplay::IsCursorHidden(int view, int hand) const {
  return !ValidView(view) || !ValidHand(hand) || m_cursorHidden[Slot(view, hand)];
}

bool VirtualDisplay::IsCursorDown(int view, int hand) const {
  return ValidView(view) && ValidHand(hand) && m_cursorDown[Slot(view, hand)];
}

glm::vec2 VirtualDisplay::GetCursorPosition(int view, int hand) const {
  return ValidView(view) && ValidHand(hand) ? m_cursorPositions[Slot(view, hand)] : glm::vec2(0.0f);
}

// ---------------------------------------------------------------------------
// Drawing

void VirtualDisplay::PlacePanel(const QX::Camera& camera) {
  // The inverse of the view matrix is the camera's pose in the world, so the panel is centred on
  // the viewer. The handle is moved along with it before the last step reads it back; otherwise
  // the panel would jump to the handle's old place.
  if (m_resetRequested) {
    m_panelTransform = glm::inverse(camera.GetViewMatrix());
    m_resetRequested = false;
    if (m_handleObject) {
      m_handleObject->SetTransform(m_panelTransform * m_handleLocal);
      m_handleObject->enabled = true;
    }
  }
  // Once there is a handle object it leads and the panel follows, which is how moving the handle
  // drags the menu.
  if (m_handleObject) m_panelTransform = m_handleObject->GetTransform() * m_handleLocalInverse;
}

void VirtualDisplay::DrawGrid() {
  const QX::Shader* shader = m_mode == 1 ? m_screenSpaceShader : m_curvedShader;
  const int uv = shader ? shader->GetAttribute(QX::Shader::A_UV).location : -1;
  if (uv >= 0) {
    glEnableVertexAttribArray(static_cast<GLuint>(uv));
    // The null pointer is an offset into the bound vertex buffer, so the grid must be bound before
    // this call, as Draw does. The stride of 8 bytes is one pair of floats.
    glVertexAttribPointer(static_cast<GLuint>(uv), 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glVertexAttribDivisor(static_cast<GLuint>(uv), 0);
  }
  m_grid.Draw();
  if (uv >= 0) glDisableVertexAttribArray(static_cast<GLuint>(uv));
}

void VirtualDisplay::SetPatchUniforms(const glm::vec2& size, float angle) {
  // The screen-space shader lays the surface flat and takes neither.
  if (m_mode == 1) return;
  // glUniform writes to the program in use, so this works only after Draw has activated the
  // shader. A location of -1 means the shader has no such uniform.
  if (m_sizeUniform.location >= 0) glUniform2f(m_sizeUniform.location, size.x, size.y);
  if (m_angleUniform.location >= 0) glUniform1f(m_angleUniform.location, angle);
}

void VirtualDisplay::DrawMarkers(const glm::mat4& radial, const glm::mat3& axes, int slot, float yOffset,
                                 float selectedScale) {
  PrimativeMeshRenderer* spheres = m_core ? m_core->GetInstancedMeshRenderer() : nullptr;
  if (!spheres) return;
  const glm::vec3 origin(radial[3]);
  for (int i = 0; i < 4; ++i) {
    // One bit per section. Sections 0 and 1 lie at -0.1 and +0.1 along axes[2], sections 2 and 3
    // at -0.1 and +0.1 along axes[0]. A mask of 5 thus shows sections 0 and 2. The axes carry the
    // growth scale, so the markers move outwards as they grow.
    if (!(m_activeRadialSections[slot] & (1 << i))) continue;
    const float a = (i % 2 == 1) ? 0.1f : -0.1f;
    glm::vec3 position = origin + a * (i >= 2 ? axes[0] : axes[2]) + yOffset * axes[1];
    const bool selected = i == m_selectedRadial[slot];
    const float k = selected ? selectedScale : 1.0f;
    glm::mat4 matrix(glm::vec4(k * axes[0], 0.0f), glm::vec4(k * axes[1], 0.0f), glm::vec4(k * axes[2], 0.0f),
                     glm::vec4(position, 1.0f));
    spheres->AddInstance(matrix, selected ? kSelectedMarkerColor : kMarkerColor);
  }
}

void VirtualDisplay::Draw(QX::Camera* camera, bool drawPanels) {
  if (!camera || !IsInitialised()) return;
  QX::Shader* shader = m_mode == 1 ? m_screenSpaceShader : m_curvedShader;
  // Without a GL context the shaders were never loaded, so Draw ends here before it makes any GL
  // call.
  if (!shader || !shader->IsLinked()) return;
  const bool c0 = m_controllers[0] != nullptr;
  const bool c1 = m_controllers[1] != nullptr;

  // Stored in a member because the ray tests need this pose between draws. It keeps its last value
  // while either controller is missing.
  if (c0 && c1) {
    const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
    const QX::VR::IController& controller = *m_controllers[0];
    m_controller0Pose = world ? world->ToWorldPose(controller.m_orientation, controller.m_position)
                              : glm::translate(glm::mat4(1.0f), controller.m_position) * controller.m_orientation;
  }

  shader->Use();
  glDisable(GL_CULL_FACE);
  m_grid.Bind();

  const int wvp = shader->GetSlot(QX::Shader::U_WVP).location;
  const int color = shader->GetSlot(QX::Shader::U_COLOR).location;
  const int texture = shader->GetSlot(QX::Shader::U_TEXTURE).location;
  auto setWVP = [wvp](const glm::mat4& m) {
    if (wvp >= 0) glUniformMatrix4fv(wvp, 1, GL_FALSE, glm::value_ptr(m));
  };
  auto setColor = [color](const glm::vec4& c) {
    if (color >= 0) glUniform4f(color, c.r, c.g, c.b, c.a);
  };
  auto bindSurface = [this](int view) {
    if (m_surfaces[view]) m_surfaces[view]->BindColorTexture(0);
  };

  const glm::mat4 pv = camera->GetProjectionMatrix() * camera->GetViewMatrix();
  const float t = m_transitionProgress;
  const uint64_t now = Now();

  auto rotated = [](const glm::mat4& radial) {
    glm::mat4 m = radial;
    // Removes the translation, since just the axes are wanted here; DrawMarkers takes the position
    // from the radial transform itself.
    m[3] = glm::vec4(0.0f);
    return m * glm::rotate(glm::mat4(1.0f), kPi / 2.0f, glm::vec3(1.0f, 0.0f, 0.0f));
  };
  glm::mat4 primaryRotated = rotated(m_primaryRadialTransform);
  glm::mat4 secondaryRotated = rotated(m_secondaryRadialTransform);

  if (drawPanels) {
    m_fadeElapsed = now - m_fadeStart;
    // Opacity rises by 0.002 per millisecond, for example 0.5 after 250 ms, and is 1 once kFadeMs
    // has passed.
    const float fade = m_fadeElapsed > kFadeMs ? 1.0f : static_cast<float>(m_fadeElapsed) * 0.002f;
    bindSurface(0);
    PlacePanel(*camera);
    setWVP(pv * m_panelTransform * m_viewTransforms[0]);
    if (texture >= 0) glUniform1i(texture, 0);
    const float b = ConfigManager::GetFloatVariable("menuBrightness");
    setColor(glm::vec4(b, b, b, (1.0f - t) * fade));
    if (!m_viewHidden[0] && (m_transitionState != Dedicated || m_mode == 1)) {
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      SetPatchUniforms(glm::vec2(m_panelRadius, m_panelHalfHeight), m_panelHalfAngle);
      DrawGrid();
    }
    // The strip and the side panel stay fully opaque during the transition; just the main panel is
    // faded by 1 - t.
    setColor(glm::vec4(b, b, b, fade));
    if (!m_viewHidden[1] && m_mode == 0) {
      setWVP(pv * m_panelTransform * m_viewTransforms[1]);
      bindSurface(1);
      SetPatchUniforms(glm::vec2(m_panelRadius, kStripHalfHeight), kStripAngleFactor * m_panelHalfAngle);
      DrawGrid();
    }
    if (!m_viewHidden[2] && m_mode == 0) {
      const Patch side = SidePatch();
      setWVP(pv * m_panelTransform * m_viewTransforms[2]);
      bindSurface(2);
      SetPatchUniforms(glm::vec2(side.radius, side.halfHeight), side.halfAngle);
      DrawGrid();
    }
  }

  if (!m_viewHidden[3] && c0 && c1 && m_mode == 0) {
    setWVP(pv * m_controller0Pose * m_viewTransforms[3]);
    const float b = ConfigManager::GetFloatVariable("menuBrightness");
    setColor(glm::vec4(b, b, b, 1.0f));
    bindSurface(3);
    SetPatchUniforms(glm::vec2(m_wristRadius, m_wristHalfHeight), m_wristHalfAngle);
    DrawGrid();
  }

  // Radial discs: slot 0 primary (controller 0), slot 1 secondary (controller 1).
  auto grow = [&](int slot) {
    // The scale rises by 0.005 per millisecond and stops growing at kGrowMs: 100 ms after
    // StartScaleTimer it is 0.5, provided the limit is not reached earlier.
    m_radialElapsed[slot] = now - m_radialStart[slot];
    return static_cast<float>(std::min<uint64_t>(m_radialElapsed[slot], kGrowMs)) * 0.005f;
  };
  auto drawDisc = [&](int view, int slot, glm::mat4& axes) {
    const float s = grow(slot);
    axes = axes * glm::scale(glm::mat4(1.0f), glm::vec3(s));
    const glm::mat4& radial = slot == 0 ? m_primaryRadialTransform : m_secondaryRadialTransform;
    setWVP(pv * (radial * glm::scale(glm::mat4(1.0f), glm::vec3(0.65f * s))) * m_viewTransforms[4]);
    setColor(glm::vec4(1.0f));
    bindSurface(view);
    // Radius 0.8 times half-angle 0.1 is 0.08, equal to the half height, so the patch is square
    // and fits the square surfaces of views 4 and 5.
    SetPatchUniforms(glm::vec2(0.8f, 0.08f), 0.1f);
    DrawGrid();
    DrawMarkers(radial, glm::mat3(axes), slot, 0.0f, 1.1f);
  };
  if (!m_viewHidden[4] && c1) drawDisc(4, 1, secondaryRotated);
  if (!m_viewHidden[5] && c0) drawDisc(5, 0, primaryRotated);
  // Views 6 and 7 show the markers alone, without a disc or a surface behind them.
  if (!m_viewHidden[6] && c1) {
    const float s = grow(1);
    secondaryRotated = secondaryRotated * glm::scale(glm::mat4(1.0f), glm::vec3(s));
    DrawMarkers(m_secondaryRadialTransform, glm::mat3(secondaryRotated), 1, -0.05f, 1.1f);
  }
  if (!m_viewHidden[7] && c0) {
    const float s = grow(0);
    primaryRotated = primaryRotated * glm::scale(glm::mat4(1.0f), glm::vec3(s));
    DrawMarkers(m_primaryRadialTransform, glm::mat3(primaryRotated), 0, 0.0f, 1.25f);
  }

  m_grid.Unbind();

  if (m_mode == 0 && drawPanels && m_handleModel) {
    glEnable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    // The handle's root matrix is overwritten at each draw so the model stays with the panel; the
    // node is marked dirty because its matrix was changed directly.
    m_handleModel->m_localMatrices[0] = m_panelTransform * m_handleLocal;
    m_handleModel->MarkDirty();
    m_handleQueue.AddNode(*m_handleModel);
    m_handleQueue.Draw(*camera);
    if (m_glowNode && m_glowNode->m_visible) {
      glDisable(GL_CULL_FACE);
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      // Additive blending brightens what is behind the glow. Depth writes are off so that the glow
      // does not hide things drawn later.
      glBlendFunc(GL_ONE, GL_ONE);
      glDepthMask(GL_FALSE);
      m_handleQueue.AddNode(*m_glowNode);
      m_handleQueue.Draw(*camera);
    }
  }

  // Leaves a fixed GL state for whatever draws next, whichever of the branches above ran. Depth
  // writes above all must come back on, or later drawing and depth clears would have no effect on
  // the depth buffer.
  glEnable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
}

void VirtualDisplay::DrawCursor(int view) {
  // The cursor goes into whichever framebuffer is bound, so call this between Bind and UnBind of
  // the same view. Mode 1 draws no cursor.
  if (!ValidView(view) || !m_surfaces[view] || m_mode != 0) return;
  if (!m_cursorShader || !m_cursorShader->IsLinked() || !m_cursorQuad) return;
  for (int hand = 0; hand < kHandCount; ++hand) {
    if (m_cursorHidden[Slot(view, hand)]) continue;
    m_cursorShader->Use();
    if (m_laserPointerTexture) m_laserPointerTexture->Bind(0);
    int width = 0;
    int height = 0;
    m_surfaces[view]->GetSize(width, height);
    const glm::vec2 at = m_cursorPositions[Slot(view, hand)];
    // Places the quad straight in clip space, where the stored -1..1 position fits without a
    // projection. The y scale is corrected by the aspect: on 2048 x 1024 it is 0.04 against 0.02
    // for x, about 20 pixels each way, so the cursor is not distorted.
    const glm::mat3 local(glm::vec3(0.02f, 0.0f, 0.0f),
                          glm::vec3(0.0f, height > 0 ? 0.02f * static_cast<float>(width) / static_cast<float>(height)
                                                     : 0.02f,
                                    0.0f),
                          glm::vec3(at, 1.0f));
    const QX::Shader& shader = *m_cursorShader;
    auto location = [&shader](QX::Shader::Slot slot) { return shader.GetSlot(slot).location; };
    if (location(QX::Shader::U_LOCAL_2D_TRANSFORM) >= 0)
      glUniformMatrix3fv(location(QX::Shader::U_LOCAL_2D_TRANSFORM), 1, GL_FALSE, glm::value_ptr(local));
    const glm::mat4 identity(1.0f);
    if (location(QX::Shader::U_WVP) >= 0)
      glUniformMatrix4fv(location(QX::Shader::U_WVP), 1, GL_FALSE, glm::value_ptr(identity));
    if (location(QX::Shader::U_COLOR) >= 0) glUniform4f(location(QX::Shader::U_COLOR), 1.0f, 1.0f, 1.0f, 1.0f);
    if (location(QX::Shader::U_TEXTURE) >= 0) glUniform1i(location(QX::Shader::U_TEXTURE), 0);
    if (location(QX::Shader::U_FOCUS) >= 0) glUniform1f(location(QX::Shader::U_FOCUS), 0.0f);
    m_cursorQuad->Draw(shader);
  }
}
