/*
 * Draws the shape in progress and runs the dial that sets its size. DecoratorToolLogic feeds it
 * the start point, the scale at the first click and the idle and selecting flags, and reads back
 * GetSize and GetColor when it places a shape. Update refreshes the tip, draws the preview from
 * that state and then advances the dial. The preview's points are in project space, while the
 * dial's size is a world length, so lengths are converted on the way to the renderer.
 */
#include "toolchain/components/decoratortool/decoratortoolscene.h"

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr float kSizeStep = 0.0004f;
constexpr int32_t kSizeDetents = 50;
// The centre of channel 1's detent 25: (25 + 0.5) * 2 pi / 50.
constexpr float kStartAngle = 160.22124f / 50.0f;
const glm::ivec4 kCrossColour(255, 0, 0, 100);

// The decorator's own colours, in the order of the tool colour names.
const glm::ivec3 kColours[7] = {{240, 0, 15},   {255, 127, 0}, {255, 240, 15}, {0, 240, 15},
                                {0, 255, 255}, {0, 0, 255},   {139, 0, 139}};

}  // namespace

DecoratorToolScene::DecoratorToolScene(Tool* tool) : ToolScene(tool) {
  m_sizeDial.m_inertia[0] = true;
  m_sizeDial.m_inertia[1] = true;
  m_sizeDial.m_wrap = true;
}

bool DecoratorToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  m_touch.OnTouch(controller, button);
  return false;
}

bool DecoratorToolScene::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  m_touch.OnUntouch(m_sizeDial, button);
  return false;
}

void DecoratorToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  ClearPlacement();
  m_sizeDial.m_detentCount[0] = 4;
  m_sizeDial.m_detentCount[1] = kSizeDetents;
  // Starts in the middle of the detent, half a step from either neighbour, so a small first
  // movement does not change the size. Detent 25 means a size of 26 x 0.0004 = 0.0104.
  m_sizeDial.m_angle[1] = kStartAngle;
  m_sizeDial.m_inertia[0] = true;
  m_sizeDial.m_inertia[1] = false;
  m_sizeDial.m_wrap = false;
  m_sizeDial.m_velocity[0] = m_sizeDial.m_velocity[1] = 0.0f;
  // Asks for the channel that is not active now: 0 gives 1, and 1 gives 0.
  m_sizeDial.m_targetChannel = (m_sizeDial.m_activeChannel + 1) % 2;
  // Turning the dial must not also teleport or turn the user. The swipe
  // control may be built after the scene, so it is looked up at each tick.
  Tool* tool = GetTool();
  m_sizeDial.m_onDetentChanged = [tool] {
    if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
  m_colorIndex = 0;
  m_color = glm::ivec4(kColours[0], 255);
  m_previewColor = glm::ivec4(kColours[0], 100);
}

void DecoratorToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  m_dialNodes.Find(GetModelRoot().get());
}

void DecoratorToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) {
  m_dialNodes.Apply(m_sizeDial);
  ToolScene::UpdateModel(model, queue, std::move(controller));
}

// Sets both flags, so the two shapes exclude each other and the logic can switch from box to arrow
// in the middle of a placement.
void DecoratorToolScene::SetArrowStart(const glm::vec4& point) {
  m_isPlacingArrow = true;
  m_isPlacingBox = false;
  m_start = point;
}

void DecoratorToolScene::SetBoxStart(const glm::vec4& point) {
  m_isPlacingArrow = false;
  m_isPlacingBox = true;
  m_start = point;
}

void DecoratorToolScene::ClearPlacement() {
  m_isPlacingArrow = false;
  m_isPlacingBox = false;
}

void DecoratorToolScene::SetColorIndex(int index) {
  m_colorIndex = index;
  if (index < 0 || index > 6) return;
  // The same table entry serves twice: opaque for the placed shape, alpha 100 for the preview.
  m_color = glm::ivec4(kColours[index], 255);
  m_previewColor = glm::ivec4(kColours[index], 100);
}

// Adding 1 keeps the smallest size above zero: detent 0 gives 0.0004 and detent 49 gives 0.02.
float DecoratorToolScene::GetSize() const { return static_cast<float>(m_sizeDial.m_detent[1] + 1) * kSizeStep; }

void DecoratorToolScene::Update(float dt) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  m_currentPoint = glm::vec4(GetControllerTipPositionInProject(tool->GetController()), 1.0f);
  // Drawn before the dial moves, so a turn made in this frame shows in the next frame's preview.
  DrawPreview();
  m_touch.Step(m_sizeDial, dt);
  m_sizeDial.Update(tool->GetController(), dt);
}

// Needs a tool, a core and a current project, which Update has checked before the call.
void DecoratorToolScene::DrawPreview() {
  Core* core = GetTool()->GetCore();
  VoxelProject* project = core->GetCurrentProject();
  GeometryRenderer* g = project->GetGrFront();
  const ITransformation* t = project->GetTransformation();
  if (!g || !t) return;
  // A local substitute when the core has no sync object, so the drawing code below can use the
  // pointer without testing it. It lives until the function returns.
  UserGeometrySync unshared;
  UserGeometrySync* sync = core->GetUserGeometrySync() ? core->GetUserGeometrySync() : &unshared;
  // The preview lives in the project's space; the others see it in the world.
  sync->SetSource(g, t->GetCorrectedTransform());
  const float s = t->GetScale();
  const float startScale = m_startScale > 0.0f ? m_startScale : 1.0f;
  // Scales the dial's size by how much the project has grown since the first click: 0.0104 started
  // at scale 1 and seen at scale 2 gives 0.0208.
  const float r = GetSize() / startScale * s;
  const glm::vec3 current(m_currentPoint);
  const glm::vec3 start(m_start);

  if (m_isPlacingArrow) {
    g->AddDashedLine(sync, current, start, t->WorldToLocalLength(0.02f), 0.001f, m_color);
    // A cone from the head's point at the first click to a third of the way,
    // then the shaft to the tip.
    const glm::vec3 m = start + 0.33f * (current - start);
    g->AddVertex(start, s * 0.001f, m_previewColor);
    // The same point goes in twice with two radii, which makes the step from the wide end of the
    // cone to the thinner shaft. The four vertices form one strip, so their order matters.
    g->AddVertex(m, 1.75f * r, m_previewColor);
    g->AddVertex(m, r, m_previewColor);
    g->AddVertex(current, r, m_previewColor);
    sync->RecordCylinders();
    g->CommitCylinderStrip();
  } else if (m_isPlacingBox) {
    g->AddWireBox(sync, current, start, glm::mat4(1.0f), t->WorldToLocalLength(5.0f * r), 0.5f * r, m_previewColor);
  } else if (m_isIdle) {
    g->AddVertex(current, 0.003f, m_previewColor);
    sync->RecordPoints();
    g->CommitPoints();
  } else if (m_isSelecting) {
    // The cross is built around a project-space point, so its arm of 0.01 world units is converted
    // first and keeps its apparent size at any project scale.
    const float h = t->WorldToLocalLength(0.01f);
    for (int axis = 0; axis < 3; ++axis) {
      glm::vec3 e(0.0f);
      e[axis] = h;
      g->AddVertex(current - e, 0.001f, kCrossColour);
      g->AddVertex(current + e, 0.001f, kCrossColour);
      sync->RecordLines();
      g->CommitLineStrip();
    }
  }
  sync->SetSource(nullptr);
}
