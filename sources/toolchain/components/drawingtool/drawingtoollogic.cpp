/*
 * Records freehand strokes from the controller tip, erases strokes near it and draws the brush
 * cursor. The button handlers mostly set state: the trigger sets m_isDrawing, and the grip swaps
 * the hand's colour index for the eraser's and back. Update does the work, gathering m_points in
 * project space, drawing the unfinished stroke and sending points to the multiplayer client.
 * CommitStroke hands the points to the DrawingManager, from OnRelease or from Update, whichever
 * sees the end of the stroke first. Sizes are world lengths and are divided by the project's scale
 * when stored.
 */
#include "toolchain/components/drawingtool/drawingtoollogic.h"

#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

constexpr int kUp = 0;
constexpr int kDown = 1;
constexpr int kLeft = 2;
constexpr int kRight = 3;
constexpr int kEraser = DrawingManager::kEraserColorIndex;
constexpr int kStrokePoint = 1;
constexpr int kErasePoint = 2;
constexpr uint16_t kEraseStrokeId = 0xFFFF;  // -1 as a 16-bit id

// Left squared to avoid a square root, so callers compare it with a squared limit.
float DistanceSquared(const glm::vec3& a, const glm::vec3& b) {
  const glm::vec3 d = a - b;
  return glm::dot(d, d);
}

}  // namespace

DrawingToolLogic::DrawingToolLogic(Tool* tool) : ToolComponent(tool) {}

std::size_t DrawingToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

DrawingManager* DrawingToolLogic::Drawings() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project ? project->GetDrawingManager() : nullptr;
}

// The manager and the hand are looked up when the callback runs, not when it is made, so a radial
// entry acts on the project current at that time and does nothing without one. The callback holds
// this component's pointer and must not be run after the component is gone.
std::function<void()> DrawingToolLogic::OnDrawings(std::function<void(DrawingManager&, bool)> action) {
  return [this, action = std::move(action)] {
    if (DrawingManager* drawings = Drawings()) action(*drawings, GetTool()->IsRight());
  };
}

void DrawingToolLogic::SetRadialButton(int section, const std::shared_ptr<QX::Texture>& icon,
                                       const std::function<void()>& action, const char* label) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(section, icon);
  radial->SetButtonCallback(section, RadialMenuComponent::Select, action);
  radial->SetButtonLabel(section, label);
}

void DrawingToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_clearIcon = textures.GetTexture("x.pvr", true);
  m_planeIcon = textures.GetTexture("stopIcon.pvr", true);
  m_cubeIcon = textures.GetTexture("singleVolume.pvr", true);

  m_undo = OnDrawings([](DrawingManager& d, bool) { d.Undo(); });
  m_redo = OnDrawings([](DrawingManager& d, bool) { d.Redo(); });
  m_clear = OnDrawings([](DrawingManager& d, bool) { d.Clear(false); });
  // Mode 0 becomes 1 and any other mode becomes 0.
  m_swapBrush = OnDrawings([](DrawingManager& d, bool hand) { d.SetBrushMode(d.GetBrushMode(hand) != 0 ? 0 : 1, hand); });
  m_nextColor = OnDrawings([](DrawingManager& d, bool hand) { d.SetColorIndex(d.GetColorIndex(hand) + 1, hand); });
  m_prevColor = OnDrawings([](DrawingManager& d, bool hand) { d.SetColorIndex(d.GetColorIndex(hand) - 1, hand); });

  SetRadialButton(kUp, m_planeIcon, m_swapBrush, "Swap Brush");
  SetRadialButton(kLeft, m_previousIcon, m_undo, "Undo");
  SetRadialButton(kRight, m_nextIcon, m_redo, "Redo");
  SetRadialButton(kDown, m_clearIcon, m_clear, "Clear");

  m_dial.m_detentCount = kDetentCount;
  m_dial.m_inertia = false;
  m_dial.m_wrap = false;
  m_dial.m_velocity = 0.0f;
  // Turning the dial must not also start a swipe gesture.
  m_dial.m_onDetentChanged = [this] {
    if (SwipeControlComponent* swipe = GetTool() ? GetTool()->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
  m_lastDetent = 0;
}

bool DrawingToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Trigger) {
    m_isDrawing = true;
    return true;
  }
  if (button == Button::Grip) {
    if (DrawingManager* drawings = Drawings()) {
      const bool hand = GetTool()->IsRight();
      // The colour has to be saved before the eraser index overwrites it; OnRelease and Update
      // both restore it from there.
      drawings->SetSavedColorIndex(drawings->GetColorIndex(hand), hand);
      drawings->SetColorIndexUnchecked(kEraser, hand);
    }
    return true;
  }
  return false;
}

bool DrawingToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Trigger) {
    DrawingManager* drawings = Drawings();
    // With the eraser active the points are kept, not committed. Update commits them once the
    // colour is back and the trigger is up.
    if (drawings && drawings->GetColorIndex(GetTool()->IsRight()) != kEraser && !m_points.empty())
      CommitStroke(*drawings);
    m_isDrawing = false;
    return true;
  }
  if (button == Button::Grip) {
    if (DrawingManager* drawings = Drawings()) {
      const bool hand = GetTool()->IsRight();
      drawings->SetColorIndexUnchecked(drawings->GetSavedColorIndex(hand), hand);
    }
    return true;
  }
  return false;
}

bool DrawingToolLogic::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button != Button::Touchpad) return false;
  m_dial.TouchStart(controller);
  // Compared with the dial's detent in Update, which also asks for m_moved, so resetting this to 0
  // does not by itself change the brush size.
  m_lastDetent = 0;
  return true;
}

bool DrawingToolLogic::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != Button::Touchpad) return false;
  m_dial.TouchEnd();
  m_lastDetent = 0;
  return true;
}

// Clearing the points is what stops a second commit: OnRelease and Update both test for an empty
// list first. The id moves on afterwards, so points sent for the next stroke carry a different
// one.
void DrawingToolLogic::CommitStroke(DrawingManager& drawings) {
  drawings.AddStroke(m_points);
  m_points.clear();
  m_strokeId = static_cast<uint16_t>(m_strokeId + 1);
}

int DrawingToolLogic::EraseStrokesNear(DrawingManager& drawings, const glm::vec3& p, float r) {
  const float r2 = r * r;
  int erased = 0;
  // A deletion shifts the later strokes down and stores the list: the list
  // is read again each time and the stroke now at i is the next to test.
  for (size_t i = 0; i < drawings.GetStrokes().size();) {
    bool near = false;
    for (const DrawingManager::DrawingNode& node : drawings.GetStrokes()[i]) {
      if (DistanceSquared(node.position, p) < r2) {
        near = true;
        break;
      }
    }
    if (near) {
      // The index stays put here: after stroke 1 of 0, 1, 2 is deleted, the old stroke 2 is at
      // index 1 and is tested next.
      drawings.DeleteStroke(static_cast<int>(i));
      ++erased;
    } else {
      ++i;
    }
  }
  return erased;
}

void DrawingToolLogic::Update(float dt) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  DrawingManager* drawings = project ? project->GetDrawingManager() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  // The conditional yields a temporary pointer, and binding it to a const reference keeps it alive
  // to the end of Update. Without a tool it is empty and the test below returns.
  const QX::VR::IControllerPtr& controller = tool ? tool->GetController() : QX::VR::IControllerPtr();
  if (!drawings || !placement || !controller) return;
  const bool hand = tool->IsRight();

  // Restores the colour if the eraser is still set although the grip is up, as when its release
  // did not reach OnRelease.
  if (!QX::VR::IController::IsPressed(controller, Button::Grip) && drawings->GetColorIndex(hand) == kEraser)
    drawings->SetColorIndexUnchecked(drawings->GetSavedColorIndex(hand), hand);

  m_dial.Update(controller, dt);

  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::mat4 orientation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  const glm::vec3 p = GetControllerTipPositionInProject(controller);
  // Column 2 is the controller's z axis, turned into project space. It is stored as the node's
  // normal and brought back to the world by the matrix used for drawing below.
  const glm::vec3 axis = glm::vec3((placement->GetInverseCorrectedTransform() * orientation)[2]);
  const float scale = placement->GetScale();

  const int32_t detent = m_dial.m_detent;
  // Detent 0 gives one kDetentSize and detent 4 gives five, so the brush never shrinks to nothing.
  // The cursor takes the same size and shows what will be drawn.
  if (detent != m_lastDetent && m_dial.m_moved) m_brushSize = m_cursorSize = static_cast<float>(detent + 1) * kDetentSize;
  m_lastDetent = detent;

  const MultiplayerClient* client = core->GetMultiplayerClient();
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  const bool shared = (client && client->GetState() == MultiplayerClient::Connected) ||
                      (narration && narration->GetState() == NarrationPlayer::Recording);
  // Undo and redo give way to colour steps while connected or recording. The sections are set
  // again in each frame, so they change back as soon as neither holds.
  if (shared) {
    SetRadialButton(kLeft, m_previousIcon, m_prevColor, "Prev Color");
    SetRadialButton(kRight, m_nextIcon, m_nextColor, "Next Color");
  } else {
    SetRadialButton(kLeft, m_previousIcon, m_undo, "Undo");
    SetRadialButton(kRight, m_nextIcon, m_redo, "Redo");
  }

  const int32_t brushType = drawings->GetBrushMode(hand);
  // The icon follows the hand's brush mode and is replaced on a change, whether that came from the
  // radial menu or from elsewhere.
  if (brushType != m_lastBrushType) {
    m_lastBrushType = brushType;
    SetRadialButton(kUp, brushType == 0 ? m_planeIcon : m_cubeIcon, m_swapBrush, "Swap Brush");
  }

  if (m_isDrawing) {
    MultiplayerClient* sender = core->GetMultiplayerClient();
    DrawingManager::DrawingNode node;
    node.position = p;
    node.normal = axis;
    node.color = glm::vec3(drawings->GetColor(hand));
    node.brushMode = drawings->GetBrushMode(hand);
    if (drawings->GetColorIndex(hand) == kEraser) {
      const float r = m_brushSize / scale;
      // Erasing happens in each frame with the trigger held; the spacing test below limits just
      // the points that are sent.
      EraseStrokesNear(*drawings, p, r);
      // Measured in the world: the spacing is a world length.
      const glm::vec3 moved = glm::vec3(placement->GetCorrectedTransform() * glm::vec4(p - m_lastPosition, 0.0f));
      if (shared && glm::dot(moved, moved) > kEraseRecordSpacing * kEraseRecordSpacing) {
        node.width = r;
        node.strokeId = kEraseStrokeId;
        node.action = kErasePoint;
        if (sender) sender->UpdateDrawingPoints(node);
        m_lastPosition = p;
      }
    } else if (DistanceSquared(p, m_lastPosition) > 1.0f) {
      // Stored in project units and multiplied by the scale again when drawn: a brush of 0.02 at
      // scale 4 is stored as 0.005. At scale 8 the same point is drawn 0.04 wide, so the stroke
      // grows with the project.
      node.width = m_brushSize / scale;
      node.strokeId = m_strokeId;
      node.action = kStrokePoint;
      m_points.push_back(node);
      if (sender) sender->UpdateDrawingPoints(node);
      m_lastPosition = p;
    }

    // The unfinished stroke is not yet among the manager's strokes, so its points are submitted
    // again in each frame, in world space. It is hidden while the eraser is active.
    if (drawings->GetColorIndex(hand) != kEraser && !m_points.empty()) {
      const glm::mat4 toWorld = placement->GetCorrectedTransform();
      // The 3x3 part leaves out the translation, which must not affect a direction.
      const glm::mat3 turn(toWorld);
      for (const DrawingManager::DrawingNode& point : m_points) {
        drawings->AddVertex(glm::vec3(toWorld * glm::vec4(point.position, 1.0f)), point.width * scale,
                            glm::ivec3(point.color), turn * point.normal);
      }
      drawings->BuildIndices();
      // The whole stroke is drawn in the mode of its first point, even if the brush was swapped
      // later.
      drawings->AddBrushMode(m_points.front().brushMode);
    }
  }

  DrawCursor(*drawings, controller);

  // Catches a stroke that OnRelease did not commit, because the eraser was active or the release
  // did not arrive.
  if (!QX::VR::IController::IsPressed(controller, Button::Trigger) && !m_points.empty() && drawings->GetColorIndex(hand) != kEraser)
    CommitStroke(*drawings);
}

// Called from Update whether or not a stroke is being drawn, and dependent on its checks for the
// tool and core. It works in world space with the undivided m_cursorSize, so the project's scale
// does not come in. Modes other than 0 and 1 draw nothing.
void DrawingToolLogic::DrawCursor(DrawingManager& drawings, const QX::VR::IControllerPtr& controller) {
  const Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!renderer) return;
  const bool hand = GetTool()->IsRight();
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 q = GetControllerTipPosition(controller);
  const glm::mat4 r = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  const float s = m_cursorSize;
  switch (drawings.GetBrushMode(hand)) {
    case 0: {
      // 2s wide along the controller's x axis, s high along its y axis.
      const glm::ivec3 red(255, 0, 0);
      // With s = 0.02 the corners are (-0.02, 0.01), (0.02, 0.01) and (-0.02, -0.01), turned by
      // the controller's orientation and then moved to the tip.
      for (const glm::vec3& corner : {glm::vec3(-s, s / 2, 0.0f), glm::vec3(s, s / 2, 0.0f), glm::vec3(-s, -s / 2, 0.0f)})
        renderer->AddOpaqueVertex(q + glm::vec3(r * glm::vec4(corner, 1.0f)), s, red);
      renderer->SetTexture(drawings.GetColorTexture(hand), glm::ivec2(0), glm::ivec2(0));
      renderer->CommitUnlitTriangles();
      break;
    }
    case 1:
      // Read from right to left: the box is scaled, then turned, then moved to the tip. Another
      // order would swing it away from the tip or distort it.
      renderer->AddOpaqueBox(glm::translate(glm::mat4(1.0f), q) * r * glm::scale(glm::mat4(1.0f), glm::vec3(kCubeScale * s)),
                             drawings.GetColor(hand));
      renderer->CommitBoxes();
      break;
    default:
      break;
  }
}
