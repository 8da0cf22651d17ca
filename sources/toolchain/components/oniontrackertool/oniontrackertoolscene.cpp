/*
 * Turns dial steps into frame loads and draws the readout and the tip marker. Update needs a
 * project and a usable frame time; it asks TurnDial for a step, loads the frame SteppedFrame
 * finds, and rewrites the readout whether or not the dial moved. The frame skip and the colour are
 * set through the public setters: the skip is the distance of a dial step, the colour picks the
 * marker that Render adds after the base class has drawn.
 */
#include "toolchain/components/oniontrackertool/oniontrackertoolscene.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "toolchain/components/oniontrackertool/oniontrackertoollogic.h"
#include "toolchain/crossmarker.h"
#include "toolchain/tool.h"

OnionTrackerToolScene::~OnionTrackerToolScene() = default;

VoxelProject* OnionTrackerToolScene::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

void OnionTrackerToolScene::Initialise(const pugi::xml_node& element) {
  DisplayDialToolScene::Initialise(element);
  m_frameSkip = 1;
  m_colour = 0;
  m_previousColour = 0;
}

int OnionTrackerToolScene::SetColour(int index) {
  if (index < 0 || index > kEraser) {
    LOG_WITH_POSITION(LOG_WARNING, "The onion colour %d is none of 0 to 7; the colour stays", index);
    return m_colour;
  }
  const int old = m_colour;
  m_colour = index;
  // The eraser is never stored as the colour to return to. Choosing 3, then 7, then 7 again leaves
  // 3 here, because the last call finds the eraser as the old colour.
  if (old != kEraser) m_previousColour = old;
  return old;
}

int OnionTrackerToolScene::SteppedFrame(int current, int skip, bool down, int count) {
  // 64-bit: a skip near the int range must not wrap around into the project.
  const int64_t target = int64_t(current) + (down ? int64_t(skip) : -int64_t(skip));
  // With 12 frames and a skip of 10, down from frame 5 aims at 15 and gives -1, while up from
  // frame 11 gives 1. A count of 0 gives -1 for every input.
  return target >= 0 && target < count ? static_cast<int>(target) : -1;
}

void OnionTrackerToolScene::Update(float dt) {
  VoxelProject* project = Project();
  if (!project) return;
  // Written as a negated comparison so that NaN is refused along with zero and negative times. The
  // flag limits the log to one line for each run of bad times; the next good one rearms it.
  if (!(dt > 0.0f) || !std::isfinite(dt)) {
    if (!m_badDtLogged)
      LOG_WITH_POSITION(LOG_WARNING, "A frame time of %g s is ignored by the onion dial", double(dt));
    m_badDtLogged = true;
    return;
  }
  m_badDtLogged = false;
  const int step = TurnDial(dt);
  if (step != 0) {
    const int count = project->GetFrameCount();
    // Only the sign of the step counts, so a larger turn within one update still moves by a single
    // frame skip.
    const int frame = SteppedFrame(project->GetCurrentFrameId(), m_frameSkip, step > 0, count);
    if (frame >= 0) project->LoadFrame(frame, true);
  }
  DrawReadout();
}

void OnionTrackerToolScene::DrawReadout() {
  const VoxelProject* project = Project();
  const int frame = project ? project->GetCurrentFrameId() : 0;
  char text[160];
  // Widened before adding 1, so the frame number counted from 1 cannot overflow an int.
  std::snprintf(text, sizeof text, "Frame: <c#a0a010ff>%lld</c><n>Frame Skip: <c#a0a010ff>%d</c>",
                static_cast<long long>(frame) + 1, m_frameSkip);
  m_readout.SetLines({{text, {10.0f, 25.0f}}});
}

void OnionTrackerToolScene::DrawTipMarker() {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  UserGeometrySync* sync = core ? core->GetUserGeometrySync() : nullptr;
  if (!renderer || !sync) return;
  const glm::vec3 tip = GetControllerTipPosition(tool->GetController());
  // The eraser leaves here, so the palette lookup below only sees colours 0 to 6.
  if (m_colour == kEraser) {
    DrawCrossMarker(*renderer, *sync, tip, kCrossHalfLength, kCrossSize, glm::ivec4(255, 0, 0, 255));
    return;
  }
  const OnionTrackerToolLogic* logic = tool->GetOnionTrackerToolLogic();
  const bool series = logic && logic->GetColourSeriesMode();
  const float size =
      (series ? kSeriesPointSize : kPointSize) * ConfigManager::GetVariable<float>("radiusMultiplier");
  renderer->AddVertex(tip, size, glm::ivec4(GetOnionColorValue(m_colour), 255));
  // Recording and committing must use the same shape in both calls, or the shared marker would
  // differ from the one drawn here.
  if (series) {
    sync->RecordSpheres();
    renderer->CommitSWCSpheres();
  } else {
    sync->RecordPoints();
    renderer->CommitPoints();
  }
}

void OnionTrackerToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  DisplayDialToolScene::Render(queue, camera);
  DrawTipMarker();
}
