// VoxelProject: the project of an opened volume. It owns the volume's
// project store, its placement (made by Init), the octree driver that
// streams its blocks, the render schemes, the dense voxel renderer and, for
// an acquisition still running, the live project builder.
//
// Lifetime: construct (nothing registered), Init (placement and renderers;
// GL context current), hand to Core, OpenProjectFile once, LoadFirstFrame,
// then Update and OnNonUIRender every frame. Core deletes it.
//
// Threads: the frame thread (the one owning the GL context).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <glm/vec3.hpp>

#include "foundation/voxels/octree/octreedriver.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"

class DenseVoxelRenderer;
class LiveProjectBuilder;
class DataSliceRenderer;
class MeshSet;
class RenderSchemes;
class UserCoordinateFrameTransformation;

class VoxelProject : public BaseProject {
 public:
  // Frame-load states: before the first frame, a frame loading, complete.
  enum FrameLoadState : int { kNoFrame = 0, kFrameLoading = 1, kFrameComplete = 2 };

  explicit VoxelProject(Core* core, bool isAttached = false);
  ~VoxelProject() override;

  Type GetType() override { return kVoxelProject; }
  void Update(float dt) override;
  void OnNonUIRender(int view, bool flag, QX::Camera* camera) override;
  std::string GetProjectUnit() const override { return m_voxelUnit; }

  // The placement and the renderers; once, right after construction.
  virtual void Init();
  // Opens the store behind path and binds everything to it. A path that is
  // missing or holds no readable project is reported (logged) and leaves the
  // project without a store: false.
  virtual bool OpenProjectFile(const char* path, bool isAttached, bool share = true);
  // Loads the managers' records again, after the metadata behind the project
  // changed (another experiment, for instance).
  void ReinjectDB() override;

  // Starts streaming the first frame.
  void LoadFirstFrame();
  // Before the first frame and while a frame loads.
  bool IsBusy() const { return m_frameLoadState != kFrameComplete; }
  int GetFrameLoadState() const { return m_frameLoadState; }

  ProjectIO::Project& GetProject() { return m_project; }
  ProjectIO::Project GetProjectFile() const { return m_project; }
  std::filesystem::path GetPathToProjectFile() const { return m_path; }
  std::string GetCitation() const { return m_citation; }
  OctreeDriver* GetOctree() { return &m_octree; }
  // Made anew each time the project opens or re-reads its database.
  std::shared_ptr<MeshSet> GetMeshSetPtr() const { return m_meshSet; }
  RenderSchemes* GetRenderSchemes() const { return m_renderSchemes.get(); }
  std::weak_ptr<DenseVoxelRenderer> GetDVR() const { return m_dvr; }
  // The slice planes shown in the scene (the octree's orthogonal patches).
  DataSliceRenderer* GetDataSliceRenderer();
  std::shared_ptr<LiveProjectBuilder> GetLiveProjectBuilder() const { return m_liveProjectBuilder; }
  void MakeLiveProject();
  glm::vec3 GetStackSize();

  // Ask the octree driver for a histogram pass (mode 0) or a colocalisation
  // pass (more than one channel) while the tablet shows them.
  void CreateHistogram();
  void CalculateColoc();

  bool GetIsCurrent() const { return m_isCurrent; }
  void SetIsCurrent(bool current) { m_isCurrent = current; }
  bool GetIsBound() const { return m_isBound; }
  void SetIsBound(bool bound) { m_isBound = bound; }

  // The axis correction for a voxel size with "forceIsotropicity" on: each
  // axis stretched by the inverse of its voxel size, the mean of the squared
  // factors 1.
  static glm::vec3 IsotropicCorrection(const glm::vec3& voxelSize);
  // The status line of a live project's dropped frames (empty without frames).
  static std::string DroppedFramesLine(int dropped, int frames);

 protected:
  VoxelProject* ToVoxelProject() override { return this; }

 private:
  void LoadShaderSettings();
  void LoadTrace();
  // A new mesh set, filled from the stored meshes.
  void LoadMeshes();
  // The octree's cut planes, in the mesh set's space.
  void PassCutPlanesToMeshes();
  void UpdateLiveProject();

  std::filesystem::path m_path;
  std::unique_ptr<RenderSchemes> m_renderSchemes;
  std::string m_voxelUnit;
  std::shared_ptr<DenseVoxelRenderer> m_dvr;
  std::unique_ptr<DataSliceRenderer> m_dataSliceRenderer;
  std::shared_ptr<MeshSet> m_meshSet;
  std::shared_ptr<LiveProjectBuilder> m_liveProjectBuilder;
  int m_currentFrame = -1;
  std::string m_citation;
  float m_playbackClock = 0.0f;
  int m_frameLoadState = kNoFrame;
  ProjectIO::Project m_project;
  OctreeDriver m_octree;
  bool m_isCurrent = true;
  bool m_isBound = true;
  glm::vec3 m_stackSize{0.0f};
  int m_frameCount = 0;
  std::unique_ptr<UserCoordinateFrameTransformation> m_transformation;
  // Expires with the project, for work queued elsewhere that calls back.
  std::shared_ptr<char> m_alive = std::make_shared<char>();
};
