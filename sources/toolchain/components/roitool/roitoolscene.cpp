/*
 * Drives the controller side of the region tool: a touchpad dial that sets the brush size and a
 * small readout of the current mask and its volume. Touching the pad starts the dial while the
 * manager is locked, and Update then advances it and hands the detent to the tool's logic. The
 * readout is redrawn through a dirty flag, which RequestReadoutRefresh sets here and, if asked, in
 * the other hand's scene. Drawing goes to the display node found when the controller model is
 * loaded.
 */
#include "toolchain/components/roitool/roitoolscene.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

namespace {

// Any missing link gives null, so callers need a single check.
VoxelProject* RoiSceneProject(const Tool* tool) {
  const Core* core = tool ? tool->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

ROIManager* RoiSceneManager(const Tool* tool) {
  VoxelProject* project = RoiSceneProject(tool);
  return project ? project->GetROIManager() : nullptr;
}

}  // namespace

// Cycles through entries 1 to 16: id 16 gives 16 and id 17 gives 1 again.
int RoiToolScene::MaskPaletteIndex(int maskId) {
  // The remainder keeps the dividend's sign: id 0 gives entry 0.
  return ((maskId - 1) % 16) + 1;
}

// Returns four lines: mask, volume, exponent and unit. Their order must match the two tables in
// RenderReadout, which are paired with them by position.
std::vector<ControllerReadout::Line> RoiToolScene::ReadoutLines(int maskId, float volume,
                                                                const std::string& unit) {
  // Large enough for any finite float: 16 characters of markup plus at most 42 for the number.
  char text[64];
  std::vector<ControllerReadout::Line> lines;
  lines.emplace_back("<c#" + GetPaletteColorHexString(MaskPaletteIndex(maskId)) + ">\u25A0</c>  Mask #<b>" +
                         std::to_string(maskId) + "</b>",
                     glm::vec2(15.0f, 35.0f));
  std::snprintf(text, sizeof text, "<c#888888ff>%1.1f</c>", static_cast<double>(volume));
  lines.emplace_back(text, glm::vec2(15.0f, 55.0f));
  // The exponent is a line of its own so that it can sit slightly above the unit.
  lines.emplace_back("<c#888888ff>3</c>", glm::vec2(135.0f, 50.0f));
  const std::string shown = unit.empty() || unit == "??" ? "units" : unit;
  lines.emplace_back("<c#888888ff>" + shown + "</c>", glm::vec2(130.0f, 55.0f));
  return lines;
}

void RoiToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial = TouchpadDial();
  m_dial.m_detentCount = kDetents;
  m_dial.m_angle = kStartAngle;
  // The detent the angle lies in, so the first update ticks nothing.
  m_dial.m_detent = kDetents - 1;
  Tool* tool = GetTool();
  // The swipe control may be built after the scene: looked up at each step.
  m_dial.m_onDetentChanged = [tool] {
    if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
  m_readout.Init();
  // Makes the first Update draw the readout.
  m_readoutDirty = true;
}

// The node belongs to the loaded model, so it is looked up again after every load and may be null.
void RoiToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  QX::SceneNode* root = GetModel().root.get();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  if (m_displayNode) m_displayNode->m_visible = false;
}

void RoiToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_readout.Show(m_displayNode, queue, camera);
}

bool RoiToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  ToolScene::OnTouch(controller, other, button);
  const ROIManager* roi = RoiSceneManager(GetTool());
  if (button != QX::VR::IController::Touchpad || !roi || !roi->GetLocked()) return false;
  m_dial.TouchStart(controller);
  return true;
}

// Unlike OnTouch, this does not ask for the lock, so a dial started before an unlock still ends.
bool RoiToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  ToolScene::OnUntouch(controller, other, button);
  if (button != QX::VR::IController::Touchpad) return false;
  m_dial.TouchEnd();
  return true;
}

void RoiToolScene::Update(float dt) {
  Tool* tool = GetTool();
  VoxelProject* project = RoiSceneProject(tool);
  const ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) {
    // Blank now; whatever opens next is drawn afresh.
    RenderReadout();
    // RenderReadout has just cleared the flag, so it is set again here.
    m_readoutDirty = true;
    return;
  }
  // While locked, the readout is drawn only on request: a changed mask id or volume needs
  // RequestReadoutRefresh to show up.
  if (m_readoutDirty || !roi->GetLocked()) RenderReadout();

  const QX::VR::IControllerPtr& controller = tool->GetController();
  // The dial sets the brush size in edit mode 0 alone.
  if (!controller || roi->GetMaskEditMode() != 0) return;
  const std::vector<int>& buttons = controller->GetButtons();
  // Pressed down, the touchpad is a button: the dial stays where it is.
  if (buttons.size() > QX::VR::IController::Touchpad && buttons[QX::VR::IController::Touchpad] >= 2) return;
  m_dial.Update(controller, dt);
  if (!m_dial.m_moved) return;
  // The scale runs backwards: the starting detent, kDetents - 1, gives 1 step and detent 0 gives
  // kDetents.
  if (RoiToolLogic* logic = tool->GetRoiToolLogic())
    logic->SetBrushSizeSteps(std::abs(m_dial.m_detent - kDetents));
}

void RoiToolScene::RequestReadoutRefresh(bool masksShown, bool propagate) {
  m_readoutDirty = true;
  m_masksShown = masksShown;
  if (!propagate) return;
  Tool* tool = GetTool();
  const std::shared_ptr<Toolchain> chain = tool ? tool->GetToolchain() : nullptr;
  const DefaultToolDevices* devices = tool ? tool->GetDevices() : nullptr;
  if (!chain || !devices) return;
  const QX::VR::IControllerPtr other = devices->GetOtherController(tool->GetController());
  if (!other) return;
  const std::shared_ptr<Tool> otherTool = chain->GetActiveTool(other);
  if (!otherTool || otherTool.get() == tool || !otherTool->GetRoiToolLogic()) return;
  if (auto* scene = dynamic_cast<RoiToolScene*>(otherTool->GetScene()))
    scene->RequestReadoutRefresh(masksShown, false);
}

void RoiToolScene::RenderReadout() {
  // Remembered before the flag is cleared, since it decides further down whether to force a
  // redraw.
  const bool requested = m_readoutDirty;
  m_readoutDirty = false;
  VoxelProject* project = RoiSceneProject(GetTool());
  const ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi || !roi->GetLocked() || !m_masksShown) {
    // A blank already on the screen is not drawn again.
    m_readout.SetLines({});
    return;
  }
  // A request draws even when the text reads the same.
  if (requested) m_readout.Invalidate();
  const int id = roi->GetMaskID();
  const float volume = project->GetOctree()->GetMaskedVolumeByID(id);
  // One entry per line of ReadoutLines, in the same order; adding a line there means extending
  // both tables.
  static const std::vector<bool> kConvert = {false, true, true, false};
  static const std::vector<ControllerReadout::LineLook> kLooks = {{"Regular", 0},
                                                                  {"Small", GlyphBatch::LEFT},
                                                                  {"Small", GlyphBatch::RIGHT},
                                                                  {"Small", GlyphBatch::RIGHT}};
  m_readout.SetLines(ReadoutLines(id, volume, project->GetProjectUnit()), kConvert, kLooks);
}
