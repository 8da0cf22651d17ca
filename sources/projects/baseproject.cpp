/*
 * Owns one project's tool managers, its placement in the room and the geometry it draws each
 * frame. Update is the per-frame entry: it first settles which of two geometry renderers is the
 * front one, then lets the managers draw into it while a worker task refills the other. A ready
 * flag paces these rebuilds, and a shared mutex and cancel flag keep a task from touching a
 * project that is being destroyed. A project built without a core gets no managers or renderers
 * from the constructor, and Update skips those steps.
 */
#include "projects/baseproject.h"

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/voxels/dvidgrabber.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "molecules/pdbmanager.h"
#include "projects/cutplanemanager.h"
#include "projects/headslabmanager.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

// An attached project stands this far to the side of the main one.
constexpr float kAttachedOffset = 1.42f;
// Continuous rotation, radians per second (negative sense about the axis).
constexpr float kRotationSpeed = -0.5f;

bool MirrorModeOn(Core* core) {
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  return world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
}

// The atomic increment keeps serials unique even when projects are built on several threads; the
// first one is 1.
uint64_t NextProjectSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

const glm::ivec4 BaseProject::kDefaultBoundingBoxColor(76, 157, 189, 100);

BaseProject::BaseProject(Core* core, bool isAttached)
    : m_serial(NextProjectSerial()), m_core(core), m_isAttached(isAttached) {
  if (core) {
    m_swcManager = std::make_shared<SWCManager>();
    m_countingPointManager = std::make_shared<CountingPointManager>();
    m_countingPointManager->InjectCore(core);
    m_meshReviewPointManager = std::make_shared<MeshReviewPointManager>();
    m_countProofreader = std::make_shared<CountProofreader>();
    m_meshManager = std::make_shared<MeshManager>();
    // Every opening starts mesh creation from its off state.
    MeshManager::ResetCreationSettings();
    m_meshManager->SetCore(core);
    m_roiManager = std::make_shared<ROIManager>(core, isAttached);
    m_rayCaster = std::make_shared<RayCaster>(core);
    m_decoratorToolManager = std::make_shared<DecoratorToolManager>();
    m_decoratorToolManager->InjectCore(core);
    m_drawingManager = std::make_shared<DrawingManager>(core);
    m_cutPlaneManager = std::make_shared<CutPlaneManager>(core);
    m_slabManager = std::make_shared<HeadSlabManager>();
    m_measuringToolManager = std::make_shared<MeasuringToolManager>();
    m_measuringToolManager->InjectCore(core);
    m_labelManager = std::make_shared<LabelManager>(core);
    m_pointTraceManager = std::make_shared<PointTraceManager>();
    m_onionTrackingManager = std::make_shared<OnionTrackingManager>();
    m_onionTrackingManager->InjectCore(core);
    m_pdbManager = std::make_shared<PDBManager>(core);
    if (QX::EventManager* events = core->GetEventManager()) events->Subscribe<VoiceCmd::VoiceCommandEvent>(this, 255);
  }
  // The bits of the index give the signs: bit 0 is x, bit 1 is y, bit 2 is z. Corner 5 (binary
  // 101) is (1, -1, 1). RenderFrustum's edge lists rely on this order.
  m_frustumCorners = {glm::vec3(-1, -1, -1), glm::vec3(1, -1, -1), glm::vec3(-1, 1, -1), glm::vec3(1, 1, -1),
                      glm::vec3(-1, -1, 1),  glm::vec3(1, -1, 1),  glm::vec3(-1, 1, 1),  glm::vec3(1, 1, 1)};
  // Stored inverted because RenderFrustum goes from the corners of the clip cube back to view
  // space.
  m_projection = glm::inverse(glm::perspective(glm::radians(60.0f), 1.777f, 0.15f, 100.0f));
  if (core) {
    m_geometryA = std::make_shared<GeometryRenderer>(10);
    m_geometryB = std::make_shared<GeometryRenderer>(10);
    m_geometryA->LoadShaders();
    m_geometryB->LoadShaders();
    m_grFront = m_geometryB;
    m_grBack = m_geometryA;
    // Starts true so that the first Update queues a rebuild at once.
    m_geometryReady = std::make_shared<std::atomic<bool>>(true);
    m_dvidGrabber = DVIDGrabber::Create();
  }
  // Shared rather than plain members: a queued task holds its own references and may still lock
  // the mutex and read the flag after the project is gone.
  m_taskMutex = std::make_shared<std::mutex>();
  m_cancelTasks = std::make_shared<std::atomic<bool>>(false);
}

// May be called ahead of the destructor, which calls it again; the flag keeps the second call from
// locking a non-recursive mutex twice. The destructor unlocks, so the caller must be on the thread
// that destroys the project.
void BaseProject::LockBackgroundTasks() {
  if (m_taskLockHeld) return;
  m_taskMutex->lock();
  m_taskLockHeld = true;
}

BaseProject::~BaseProject() {
  // The user's key frames belong to the main project's database.
  if (m_core && !m_isAttached) {
    if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) keyFrames->ResetUserKeyFrames();
  }
  // Taking the mutex waits for a running task to finish. A task still queued gets the mutex only
  // after the cancel flag is set, and then skips its work.
  LockBackgroundTasks();
  m_cancelTasks->store(true);
  m_taskLockHeld = false;
  m_taskMutex->unlock();
}

// Setting any one of position, rotation and scale makes ResetPositionInRoom apply all three, the
// others with whatever value they have at that time.
void BaseProject::SetProjectDefaultPosition(const glm::vec3& position) {
  m_defaultPosition = position;
  m_hasDefaultPlacement = true;
}

void BaseProject::SetProjectDefaultRotation(const glm::quat& rotation) {
  m_defaultRotation = rotation;
  m_hasDefaultPlacement = true;
}

void BaseProject::SetProjectDefaultScale(const glm::vec3& scale) {
  m_defaultScale = scale;
  m_hasDefaultPlacement = true;
}

void BaseProject::ResetPositionInRoom() {
  if (!m_transformation) return;
  if (m_hasDefaultPlacement) {
    m_transformation->SetPosition(m_defaultPosition);
    m_transformation->SetRotation(glm::mat4_cast(m_defaultRotation));
    // Only x is used, so a default scale of (2, 3, 4) scales the project by 2.
    m_transformation->SetScale(m_defaultScale.x);
  } else {
    m_transformation->Reset();
    // The sideways shift belongs to this branch alone: an attached project with a default
    // placement goes exactly where that placement says.
    if (m_isAttached) {
      m_transformation->SetPosition(m_transformation->GetPosition() + glm::vec3(kAttachedOffset, 0.0f, 0.0f));
    }
  }
  // Mirror mode puts the project before the chair once seats exist; until
  // then it keeps the anchor of no seat.
  m_transformation->SetAnchorTransform(glm::mat4(1.0f));
  m_isTransformationDirty = true;
}

void BaseProject::SetBoundingBoxEnabled(bool enabled, const glm::ivec4& color) {
  if (m_boundingBoxFading) {
    // A request to hide does not cut a running fade short; the fade hides the box itself. A
    // request to show ends the fade and sets the colour afresh.
    if (!enabled) return;
    m_boundingBoxFading = false;
  }
  m_boundingBoxEnabled = enabled;
  m_boundingBoxColor = color;
}

void BaseProject::FadeBoundingBox() {
  m_boundingBoxEnabled = true;
  m_boundingBoxFading = true;
  // The frustum's alpha is computed from the same clock, so this restarts its fade as well.
  m_fadeTimeMs = 0;
}

void BaseProject::StopFadingBoundingBox() {
  m_boundingBoxEnabled = false;
  m_boundingBoxFading = false;
}

void BaseProject::SetFrustum(const glm::vec3& position, const glm::mat4& orientation) {
  m_frustumPosition = position;
  m_frustumMatrix = orientation;
  m_frustumVisible = true;
}

void BaseProject::RenderFrustum() {
  if (!m_frustumVisible) return;
  glm::ivec4 color = kDefaultBoundingBoxColor;
  const float alpha = 255.0f - static_cast<float>(m_fadeTimeMs) * kFadePerMs;
  color.a = static_cast<int>(alpha);
  // The test uses the float, since the cast has already cut -0.5 to 0. This last pass still draws,
  // with alpha 0, and the next call returns at the top.
  if (alpha < 0.0f) {
    color.a = 0;
    m_frustumVisible = false;
  }
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!renderer) return;
  const glm::mat4 m = glm::translate(glm::mat4(1.0f), m_frustumPosition) * m_frustumMatrix;
  std::array<glm::vec3, 8> p;
  for (size_t i = 0; i < 8; ++i) {
    // Unprojecting leaves a w other than 1, so the point is divided by it before the frustum's own
    // rotation and translation are applied.
    const glm::vec4 v = m_projection * glm::vec4(m_frustumCorners[i], 1.0f);
    p[i] = glm::vec3(m * glm::vec4(glm::vec3(v) / v.w, 1.0f));
  }
  constexpr float kSize = 0.001f;
  // Corners 2 and 3 are swapped to walk around the z = -1 face; plain index order would cross it
  // diagonally. The opposite face gets no outline, only the four edges leading to it.
  for (size_t i : {0, 1, 3, 2, 0}) renderer->AddVertex(p[i], kSize, color);
  renderer->CommitLineStrip();
  for (auto [a, b] : {std::pair{0, 4}, {1, 5}, {3, 7}, {2, 6}}) {
    renderer->AddVertex(p[size_t(a)], kSize, color);
    renderer->AddVertex(p[size_t(b)], kSize, color);
    renderer->CommitLineStrip();
  }
}

void BaseProject::UpdateAlpha(float alpha) {
  // Squared, so 0.5 becomes 0.25. Both renderers get it because they trade places with every
  // rebuild.
  if (m_geometryA) m_geometryA->SetSWCAlpha(alpha * alpha);
  if (m_geometryB) m_geometryB->SetSWCAlpha(alpha * alpha);
}

// The back renderer is rebuilt on a worker while the frame draws the front
// one; the task sees only what it holds, so it outlives the project safely.
void BaseProject::QueueBackgroundGeometry() {
  // Stays false until the task ends, so Update cannot queue a second rebuild into a renderer that
  // is still being filled.
  m_geometryReady->store(false, std::memory_order_relaxed);
  // The renderer just filled becomes the front one. From the constructor's state (front B, back A)
  // the first call gives front A, back B.
  m_grFront = m_grFront != m_geometryA ? m_geometryA : m_geometryB;
  m_grBack = m_grFront == m_geometryA ? m_geometryB : m_geometryA;
  // The project is alive while the task holds the mutex and is not cancelled:
  // its destructor takes the mutex and cancels first. What the drawing reads
  // of the project and the world is copied here, since the frame goes on
  // moving them while the task runs.
  SWCManager::ProjectView swcView;
  if (m_swcManager) swcView = SWCManager::ViewOf(this);
  PDBManager::ProjectView pdbView;
  if (PDBManager* pdb = GetPDBManager()) pdbView = pdb->ViewOf(this);
  // The renderer, flags and SWC manager are held by shared pointers, but `project` is a bare
  // pointer. It may be used only under the mutex and after the cancel check.
  auto work = [back = m_grBack, ready = m_geometryReady, mutex = m_taskMutex, cancel = m_cancelTasks,
               swc = m_swcManager, project = this, swcView = std::move(swcView),
               pdbView](std::function<void()>&) {
    std::lock_guard<std::mutex> lock(*mutex);
    if (!cancel->load()) {
      back->Clear(false);
      if (swc) swc->Update(*back, swcView);
      if (PDBManager* pdb = project->GetPDBManager()) pdb->Update(back.get(), pdbView);
    }
    // Set even when cancelled. The release pairs with the acquire load in Update, so the frame
    // that sees true also sees the finished geometry.
    ready->store(true, std::memory_order_release);
  };
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(std::move(work)));
  UpdateAlpha(m_swcAlpha);
}

void BaseProject::Update(float dt) {
  // Fractions of a millisecond are dropped each frame: a dt of 0.0167 adds 16.
  m_fadeTimeMs += static_cast<int32_t>(dt * 1000.0f);
  if (m_dvidGrabber) m_dvidGrabber->Update();
  if (m_meshManager) m_meshManager->Update();

  if (m_transformation) {
    const bool rotate[3] = {m_rotateX, m_rotateY, m_rotateZ};
    for (int axis = 0; axis < 3; ++axis) {
      // Each turn reads the transform afresh, so with several axes on the rotations build on one
      // another in the order x, y, z.
      if (!rotate[axis]) continue;
      glm::vec3 direction(0.0f);
      direction[axis] = 1.0f;
      glm::mat4 m = m_transformation->GetTransform();
      const glm::vec3 t(m[3]);
      // The translation is taken out and put back after the turn, so the project spins about its
      // own origin instead of circling the parent's. Multiplying from the left turns it about the
      // parent's axes. With dt 0.02 the step is -0.01 radians.
      m[3] = glm::vec4(0.0f, 0.0f, 0.0f, m[3].w);
      m_transformation->SetTransform(glm::translate(glm::mat4(1.0f), t) *
                                     glm::rotate(glm::mat4(1.0f), kRotationSpeed * dt, direction) * m);
      m_isTransformationDirty = true;
    }
  }

  if (m_geometryReady) {
    // This must come before the managers draw below: it may swap the renderers, and what they add
    // has to go to the new front one, not to the one handed to the worker.
    if (m_geometryReady->load(std::memory_order_acquire)) {
      QueueBackgroundGeometry();
    } else {
      m_grFront->Clear(true);
    }
  }

  // With the setting off the fade state is left alone while its clock runs on, so a fade that ran
  // out in the meantime ends on the first frame after the setting returns.
  if (m_boundingBoxEnabled && ConfigManager::GetVariable<bool>("showBoundingBox")) {
    if (m_boundingBoxFading) {
      const float alpha = 255.0f - static_cast<float>(m_fadeTimeMs) * kFadePerMs;
      m_boundingBoxColor.a = static_cast<int>(alpha);
      if (alpha < 0.0f) {
        m_boundingBoxColor.a = 0;
        m_boundingBoxEnabled = false;
        m_boundingBoxFading = false;
      }
    }
    if (m_transformation && m_grFront) m_transformation->DrawBoundingBox(*m_grFront, m_boundingBoxColor);
  }

  if (m_countingPointManager) {
    m_countingPointManager->Update(dt, m_grFront.get(), m_core ? m_core->GetRoom() : nullptr, this);
    if (m_countingPointManager->GetState() == 1 && m_countProofreader)
      m_countProofreader->Update(dt, m_grFront.get(), m_core ? m_core->GetRoom() : nullptr, this);
  }
  if (m_meshReviewPointManager) m_meshReviewPointManager->Update(m_grFront.get(), this);
  if (m_pdbManager) m_pdbManager->UpdateSynchronous(m_grFront.get(), this);
  if (m_decoratorToolManager) m_decoratorToolManager->Update(m_grFront.get(), this, dt);
  if (m_drawingManager) m_drawingManager->Update(dt);
  if (m_measuringToolManager) {
    m_measuringToolManager->Update(m_grFront.get(), this, m_core ? m_core->GetLabelTextureFactory() : nullptr);
  }
  if (m_roiManager) m_roiManager->Update(m_grFront.get(), this);
  // The constructor makes this manager only when there is a core, so m_core is used without a
  // check, as for onion tracking below.
  if (m_labelManager) m_labelManager->Update(this, m_grFront.get(), m_core->GetLabelTextureFactory());
  if (m_rayCaster) m_rayCaster->Update(dt);
  if (m_pointTraceManager) m_pointTraceManager->Update(m_grFront.get(), this);
  if (m_onionTrackingManager) {
    m_onionTrackingManager->Update(this, m_grFront.get(), m_core->GetLabelTextureFactory());
  }

  // SetMirrorMode is called for its effect inside the condition, so it has to stay last, after the
  // null checks. Only a true result marks the transformation dirty.
  if (m_transformation && m_core && m_core->GetWorldState() &&
      m_transformation->SetMirrorMode(MirrorModeOn(m_core))) {
    m_isTransformationDirty = true;
  }
  RenderFrustum();
}
