/*
 * Shows the position of the controller's tip on the controller's own screen, in world or project
 * coordinates, and marks the tip with a point. Each Update fetches the project's unit, computes
 * the readout, lays out the text and then queues the point; Render draws the screen afterwards.
 * The touchpad switches the coordinate system, and the trigger moves the project's crosshair to
 * the tip.
 */
#include "toolchain/components/coordinatetool/coordinatereaderscene.h"

#include <cstdio>
#include <vector>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/crosshair.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/textengine.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

const char* const kFont = "Small";
const char* const kMarkLeft = "\xE2\x80\xB9";  // U+2039, in place of "<"
const glm::vec2 kFirstLine(10.0f, 20.0f);
const glm::vec2 kSecondLine(10.0f, 40.0f);
// A unit is never longer than this many bytes, whatever the screen shows.
constexpr size_t kMaxUnitBytes = 64;
const glm::ivec4 kTipColour(255, 0, 0, 255);

std::string FirstLine(const std::string& system, const std::string& unit) {
  return "CoordSys: <c#a0a010ff>" + system + " / " + unit + "</c>";
}

// Drops the last UTF-8 character of text.
void DropLastCharacter(std::string& text) {
  // Continuation bytes have the form 10xxxxxx. They are removed until a byte of another form, the
  // character's first, has gone too.
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((last & 0xC0) != 0x80) return;
  }
}

}  // namespace

// Makes the unit fit for a line of mark-up: each "<" is replaced, the byte limit is applied, and
// characters are dropped from the end until the whole first line fits. The limit also bounds the
// number of measurements. Without loaded text styles nothing can be measured, so only the first
// two steps apply.
std::string CoordinateReaderScene::ShownUnit(const std::string& system, const std::string& unit) {
  std::string shown;
  for (const char c : unit) {
    if (c == '<') {
      shown += kMarkLeft;
    } else {
      shown += c;
    }
  }
  if (shown.size() > kMaxUnitBytes) {
    // Cut before the first byte past the limit, at a character's start.
    size_t end = kMaxUnitBytes;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
    // If a three-byte character starts at byte 63, byte 64 is a continuation, so end moves back to
    // 63 and the whole character goes.
    shown.resize(end);
  }
  TextEngine& engine = TextEngine::GetInstance();
  if (engine.GetStyles().empty()) return shown;
  engine.SetDPI(72, 72);
  const int style = engine.GetStyleIndex(kFont);
  const int room = ControllerReadout::kWidth - static_cast<int>(kFirstLine.x);
  // The full line is measured, since the system's name takes room too. An empty unit ends the loop
  // even if the rest is too wide.
  while (!shown.empty() && engine.MeasureText(FirstLine(system, shown), glm::ivec4(255), style).x > room)
    DropLastCharacter(shown);
  return shown;
}

void CoordinateReaderScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_tablet.Init();
  m_tablet.SetStyle(kFont);
  m_coordinateSystem = kWorld;
  m_unit = "m";
}

void CoordinateReaderScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  QX::SceneNode* root = GetModel().root.get();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The screen is drawn on its own, with the readout on it.
  if (m_displayNode) m_displayNode->m_visible = false;
}

// The trigger returns false even after moving the crosshair, so only the touchpad's release is
// reported as used.
bool CoordinateReaderScene::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Touchpad) {
    m_coordinateSystem = m_coordinateSystem == kWorld ? kObject : kWorld;
    return true;
  }
  if (button == Button::Trigger) {
    Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
    VoxelProject* volume = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
    const std::shared_ptr<Crosshair> crosshair = volume ? volume->GetCrosshair() : nullptr;
    if (crosshair) crosshair->SetPosition(GetControllerTipPositionInProject(GetTool()->GetController()));
  }
  return false;
}

// Reads m_projectUnit, so Update must fetch that first. Without a project transformation the world
// position is shown unchanged.
void CoordinateReaderScene::ComputeReadout() {
  m_tip = GetControllerTipPosition(GetTool()->GetController());
  if (m_coordinateSystem == kWorld) {
    m_unit = "m";
    m_readout = m_tip;
    return;
  }
  m_unit = m_projectUnit;
  const Core* core = GetTool()->GetCore();
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  m_readout = placement ? placement->WorldToLocal(m_tip) : m_tip;
}

void CoordinateReaderScene::RenderTablet() {
  char numbers[192];
  // The buffer holds even the largest floats: 43 characters each with sign and decimals, 129 in
  // all, plus 54 of mark-up and the terminator make 184 of 192.
  std::snprintf(numbers, sizeof numbers, "<c#a0a010ff>%.2f</c><n><c#a0a010ff>%.2f</c><n><c#a0a010ff>%.2f</c>",
                double(m_readout.x), double(m_readout.y), double(m_readout.z));
  // The first line carries the project's unit: taken as UTF-8, never as mark-up.
  m_tablet.SetLines({{FirstLine(m_coordinateSystem, ShownUnit(m_coordinateSystem, m_unit)), kFirstLine},
                     {numbers, kSecondLine}},
                    {false, true});
}

void CoordinateReaderScene::Update(float) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  m_projectUnit = project->GetProjectUnit();
  ComputeReadout();
  RenderTablet();

  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  // While key frames are captured the tablet is still updated, but the red point is left out.
  if (keyFrames && keyFrames->GetIsCapturing()) return;
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  if (!renderer || !sync) return;
  renderer->AddVertex(m_tip, kTipPointSize, kTipColour);
  sync->RecordPoints();
  renderer->CommitPoints();
}

void CoordinateReaderScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_tablet.Show(m_displayNode, queue, camera);
}
