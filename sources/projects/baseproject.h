// BaseProject: what every project placed in the scene has regardless of its
// data: the per-project managers (built only with a Core), two overlay
// geometry renderers of which a background task fills one while the frame
// draws into the other, the default placement in the room, a bounding box
// that can fade out, an optional camera frustum, continuous rotation about
// the world axes and the project name. A project built with a Core hears the
// session's voice commands; the subclass answers the words it knows.
//
// The subclass sets the placement (m_transformation) and, in its destructor,
// locks the task mutex first; ~BaseProject sets the cancel flag and unlocks
// it, so a queued background task later does nothing. The task holds the
// back renderer, the trace manager and the three shared flags by shared
// reference, so it never touches freed memory.
//
// Threads: everything on the frame thread except the background task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxevents.h"
#include "sphinxvoicecontroller/voicecommandevent.h"

class Core;
class CountingPointManager;
class CountProofreader;
class CutPlaneManager;
class HeadSlabManager;
class DecoratorToolManager;
class DrawingManager;
class MeasuringToolManager;
class MeshReviewPointManager;
class DVIDGrabber;
class GeometryRenderer;
class ITransformation;
class LabelManager;
class OnionTrackingManager;
class PDBManager;
class PointTraceManager;
class MeshManager;
class RayCaster;
class ROIManager;
class SWCManager;
class VoxelProject;
namespace QX {
class Camera;
}

class BaseProject : public QX::EventReceiver<VoiceCmd::VoiceCommandEvent> {
 public:
  enum Type : int { kVoxelProject = 1 };

  static const glm::ivec4 kDefaultBoundingBoxColor;
  // The fade of the bounding box and the frustum, in alpha per millisecond.
  static constexpr float kFadePerMs = 0.051f;

  BaseProject(Core* core, bool isAttached);
  virtual ~BaseProject();
  BaseProject(const BaseProject&) = delete;
  BaseProject& operator=(const BaseProject&) = delete;

  virtual Type GetType() = 0;
  virtual void OnNonUIRender(int view, bool flag, QX::Camera* camera) = 0;
  // The per-frame update; dt in seconds.
  virtual void Update(float dt);
  // Re-reads the project database into the managers; nothing in the base.
  virtual void ReinjectDB() {}
  virtual std::string GetProjectUnit() const { return ""; }
  // Cut planes and the slab; a project without volume has none.
  virtual void SetCutPlaneObject(const glm::vec4& /*plane*/, bool /*share*/ = false) {}
  virtual void SetSlab(const glm::vec4& /*first*/, const glm::vec4& /*second*/, bool /*share*/ = false) {}
  virtual void ResetCutPlaneObject() {}
  virtual void NextCutplaneObject() {}
  virtual void PreviousCutplaneObject() {}
  // Tells the other users of the session how the project looks.
  virtual void ShareProjectSettings() {}

  // Null for a null project or one that is not a volume project.
  static VoxelProject* ToVoxelProject(BaseProject* project) {
    return project ? project->ToVoxelProject() : nullptr;
  }

  // Null when the project was built without a Core.
  SWCManager* GetSWCManager() const { return m_swcManager.get(); }
  MeshManager* GetMeshManager() const { return m_meshManager.get(); }
  ROIManager* GetROIManager() const { return m_roiManager.get(); }
  CountingPointManager* GetCountingPointManager() const { return m_countingPointManager.get(); }
  CountProofreader* GetCountProofreader() const { return m_countProofreader.get(); }
  MeshReviewPointManager* GetMeshReviewPointManager() const { return m_meshReviewPointManager.get(); }
  DecoratorToolManager* GetDecoratorToolManager() const { return m_decoratorToolManager.get(); }
  DrawingManager* GetDrawingManager() const { return m_drawingManager.get(); }
  CutPlaneManager* GetCutPlaneManager() const { return m_cutPlaneManager.get(); }
  HeadSlabManager* GetSlabManager() const { return m_slabManager.get(); }
  MeasuringToolManager* GetMeasuringToolManager() const { return m_measuringToolManager.get(); }
  LabelManager* GetLabelManager() const { return m_labelManager.get(); }
  PointTraceManager* GetPointTraceManager() const { return m_pointTraceManager.get(); }
  OnionTrackingManager* GetOnionTrackingManager() const { return m_onionTrackingManager.get(); }
  RayCaster* GetRayCaster() const { return m_rayCaster.get(); }
  PDBManager* GetPDBManager() const { return m_pdbManager.get(); }
  ITransformation* GetTransformation() const { return m_transformation; }
  GeometryRenderer* GetGrFront() const { return m_grFront.get(); }
  // The remote slice view; null when the project was built without a Core.
  DVIDGrabber* GetDVIDGrabber() const { return m_dvidGrabber.get(); }

  glm::mat4 GetProjection() const { return m_projection; }
  bool GetIsAttached() const { return m_isAttached; }
  // Never the same for two projects of a process: what holds on to a
  // project across frames keeps this, never the pointer.
  uint64_t GetSerial() const { return m_serial; }
  std::string GetProjectName() const { return m_projectName; }
  void SetProjectName(std::string name) { m_projectName = std::move(name); }
  bool GetIsTransformationDirty() const { return m_isTransformationDirty; }
  void SetIsTransformationDirty(bool dirty) { m_isTransformationDirty = dirty; }
  bool GetMoveMeshOnly() const { return m_moveMeshOnly; }
  void SetMoveMeshOnly(bool moveMeshOnly) { m_moveMeshOnly = moveMeshOnly; }
  void SetRotateX(bool rotate) { m_rotateX = rotate; }
  void SetRotateY(bool rotate) { m_rotateY = rotate; }
  void SetRotateZ(bool rotate) { m_rotateZ = rotate; }
  bool GetRotateX() const { return m_rotateX; }
  bool GetRotateY() const { return m_rotateY; }
  bool GetRotateZ() const { return m_rotateZ; }

  void SetProjectDefaultPosition(const glm::vec3& position);
  void SetProjectDefaultRotation(const glm::quat& rotation);
  void SetProjectDefaultScale(const glm::vec3& scale);
  void SetProjectDefaultScale(float scale) { SetProjectDefaultScale(glm::vec3(scale)); }
  // The default placement (or the one given), beside the main project for an
  // attached one, in front of the chair in mirror mode.
  void ResetPositionInRoom();

  // While a fade runs, false is ignored and true ends the fade.
  void SetBoundingBoxEnabled(bool enabled, const glm::ivec4& color = kDefaultBoundingBoxColor);
  void FadeBoundingBox();
  void StopFadingBoundingBox();
  bool GetIsBoundingBoxEnabled() const { return m_boundingBoxEnabled; }
  bool GetIsBoundingBoxFading() const { return m_boundingBoxFading; }
  glm::ivec4 GetBoundingBoxColor() const { return m_boundingBoxColor; }
  void SetFrustum(const glm::vec3& position, const glm::mat4& orientation);
  void RenderFrustum();
  bool GetIsFrustumVisible() const { return m_frustumVisible; }

  // The background geometry task has finished (true also before the first).
  bool GetIsGeometryReady() const { return m_geometryReady->load(std::memory_order_acquire); }

 protected:
  virtual VoxelProject* ToVoxelProject() { return nullptr; }
  // A project of no particular kind answers no command.
  void EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& /*event*/) override {}
  void UpdateAlpha(float alpha);

  Core* GetCore() const { return m_core; }
  void SetTransformation(ITransformation* transformation) { m_transformation = transformation; }
  // The most-derived destructor calls it first: a running background task
  // finishes before anything is torn down.
  void LockBackgroundTasks();
  // The most-derived destructor calls it while its volume's octree driver,
  // into which the manager writes its pending mask blocks, still exists.
  void ReleaseROIManager() { m_roiManager.reset(); }
  int GetFadeTimeMs() const { return m_fadeTimeMs; }

 private:
  void QueueBackgroundGeometry();

  ITransformation* m_transformation = nullptr;
  const uint64_t m_serial;
  std::shared_ptr<SWCManager> m_swcManager;
  std::shared_ptr<CountingPointManager> m_countingPointManager;
  std::shared_ptr<MeshReviewPointManager> m_meshReviewPointManager;
  std::shared_ptr<CountProofreader> m_countProofreader;
  std::shared_ptr<MeshManager> m_meshManager;
  std::shared_ptr<ROIManager> m_roiManager;
  std::shared_ptr<RayCaster> m_rayCaster;
  std::shared_ptr<DVIDGrabber> m_dvidGrabber;
  std::shared_ptr<DecoratorToolManager> m_decoratorToolManager;
  std::shared_ptr<DrawingManager> m_drawingManager;
  std::shared_ptr<CutPlaneManager> m_cutPlaneManager;
  std::shared_ptr<HeadSlabManager> m_slabManager;
  std::shared_ptr<MeasuringToolManager> m_measuringToolManager;
  std::shared_ptr<LabelManager> m_labelManager;
  std::shared_ptr<PointTraceManager> m_pointTraceManager;
  std::shared_ptr<OnionTrackingManager> m_onionTrackingManager;
  std::shared_ptr<PDBManager> m_pdbManager;
  bool m_boundingBoxEnabled = false;
  bool m_boundingBoxFading = false;
  bool m_hasDefaultPlacement = false;
  bool m_isTransformationDirty = false;
  int32_t m_fadeTimeMs = 0;
  Core* m_core = nullptr;
  glm::vec3 m_defaultPosition{0.0f};
  glm::quat m_defaultRotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 m_defaultScale{1.0f};
  bool m_frustumVisible = false;
  glm::vec3 m_frustumPosition{0.0f};
  glm::mat4 m_frustumMatrix{1.0f};
  std::array<glm::vec3, 8> m_frustumCorners;
  glm::mat4 m_projection{1.0f};
  std::shared_ptr<GeometryRenderer> m_geometryA;
  std::shared_ptr<GeometryRenderer> m_geometryB;
  std::shared_ptr<GeometryRenderer> m_grBack;
  std::shared_ptr<GeometryRenderer> m_grFront;
  // Written by the task with release order, read by the frame with acquire:
  // the back renderer's contents are visible once it reads true.
  std::shared_ptr<std::atomic<bool>> m_geometryReady;
  float m_swcAlpha = 1.0f;
  std::string m_projectName;
  bool m_isAttached = false;
  bool m_moveMeshOnly = false;
  std::shared_ptr<std::mutex> m_taskMutex;
  std::shared_ptr<std::atomic<bool>> m_cancelTasks;
  bool m_taskLockHeld = false;
  bool m_rotateX = false;
  bool m_rotateY = false;
  bool m_rotateZ = false;
  glm::ivec4 m_boundingBoxColor = kDefaultBoundingBoxColor;
};
