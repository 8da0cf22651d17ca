// TransformationTool: grabs the main project, the attached project or the
// surfaces of either with the trigger or grip and moves them with the hand.
// With one hand a target follows the controller rigidly; with both hands on
// one target it turns and scales about the hands' midpoint; with one hand on
// each project each follows its own hand. It colours the held projects'
// boxes, draws a crosshair gizmo at the tip (also for other users' hands,
// through the tool chain's remote pass) and, when on, a short laser.
//
// One instance per hand. The grab state that both hands read and write (the
// held flags, the start matrices and the two-hand references) is one copy
// for the process; constructing an instance clears its flags. The hands
// reach each other through the tool chain (the other controller's active
// tool).
//
// Nothing non-finite or singular is ever written to a project, a mesh set or
// the session: such a step is skipped.
//
// Landmarks (transformationtoollandmarks.cpp): in a point-set mode the
// trigger places pairs of corresponding points (surface then volume, or the
// attached volume then the main one) into the one landmark list both hands
// share (s_landmarkPairs); Confirm fits one similarity transform (uniform
// scale, a proper rotation, translation) to the pairs and applies it.
// Degenerate sets are refused before anything is written.
//
// Radial buttons (transformationtoolradial.cpp): rotate the data, the laser,
// reset the surfaces, surfaces only.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class BaseProject;
class Core;
class MeshSet;
class SurfaceMesh;
namespace QX {
class Texture;
}

class TransformationTool : public ToolComponent {
 public:
  // Travel of the hand between two haptic ticks while grabbing (world units).
  static constexpr float kTickDistance = 0.05f;
  // A tip this close to a surface (mesh units) grabs it.
  static constexpr float kSurfaceReach = 0.05f;
  // Below this start distance two hands give no scale reference.
  static constexpr float kMinHandDistance = 1e-6f;
  // A two-hand scale never shrinks a target below this fraction.
  static constexpr float kMinScaleRatio = 0.01f;
  static constexpr float kLaserLength = 0.5f;
  static constexpr float kLaserWidth = 0.002f;
  static constexpr float kGizmoHalfLine = 0.02f;
  static constexpr float kGizmoConeEnd = 0.05f;
  static constexpr float kGizmoConeSize = 0.005f;
  static constexpr float kGizmoWidthGrabbing = 0.002f;
  static constexpr float kGizmoWidthIdle = 0.001f;
  static const glm::ivec4 kHeldBoxColor;
  static const glm::ivec4 kFreeBoxColor;
  // Landmarks: at most this many pairs in the list (the pending one
  // included) while a point is placed; a fit needs more than kMinPairs - 1
  // complete pairs.
  static constexpr size_t kMaxPairs = 99;
  static constexpr size_t kMinPairs = 4;
  static constexpr float kLandmarkSize = 0.0035f;
  static constexpr float kSnapDistance = 0.015f;
  static constexpr float kRefusalPulse = 2.0f;
  enum PointSetMode : int { PointSetOff = 0, SurfacePointSet = 1, VolumePointSet = 2 };
  // Radial buttons.
  enum RadialButton : int { RotateButton = 0, LaserButton = 1, ResetSurfacesButton = 2, SurfacesOnlyButton = 3 };

  enum GrabMode : int { Idle = 0, MainTarget = 1, AttachedTarget = 2, BothTargets = 3 };

  // The state both hands share.
  struct SharedState {
    bool mainHeld = false;
    bool attachedHeld = false;
    bool lockBoth = false;
    glm::mat4 startMain{1.0f};
    glm::mat4 startMainInverse{1.0f};
    glm::mat4 startAttached{1.0f};
    glm::mat4 startAttachedInverse{1.0f};
    glm::vec3 vectorMain{0.0f};
    glm::vec3 midpointMain{0.0f};
    glm::vec3 vectorAttached{0.0f};
    glm::vec3 midpointAttached{0.0f};
    // The next press places the second point of the pending pair.
    bool secondPointNext = false;
  };

  // Why a fit was refused; empty when it was not.
  struct FitResult {
    bool ok = false;
    glm::mat4 transform{1.0f};
    std::string refusal;
  };
  // The similarity (scale s, proper rotation R, translation) that carries
  // the first points onto the second in the least-squares sense: scale from
  // the ratio of the root-mean-square spreads, rotation from the SVD of the
  // cross-covariance with its reflection removed. Refused: different
  // lengths, fewer than three pairs, non-finite points, a set without
  // spread, or all points of either set on one line.
  static FitResult FitSimilarity(const std::vector<glm::vec3>& first, const std::vector<glm::vec3>& second);

  explicit TransformationTool(Tool* tool);
  ~TransformationTool() override;
  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the radial icons and sets up the five radial buttons.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  // Restarts this hand's grab from the controller's present pose.
  void CaptureGrabStart(const QX::VR::IControllerPtr& controller);
  // The crosshair at this tool's controller tip; userSlot -1 for the local
  // user, else the slot whose avatar colour it takes.
  void DrawPointer(int userSlot);

  int GetGrabMode() const { return m_grabMode; }
  bool GetLaserPointerOn() const { return m_laserOn; }
  void SetLaserPointerOn(bool on) { m_laserOn = on; }
  int GetPointSetMode() const { return m_pointSetMode; }
  // Also the owning tool's placing flag (mode not 0).
  void SetPointSetMode(int mode);
  void SetGrabMode(int mode) { m_grabMode = mode; }

  // Landmarks.
  // Empties the shared list, leaves one pending pair, first point next.
  static void ResetLandmarks();
  static bool IsSecondPointNext() { return Shared().secondPointNext; }
  // At least kMinPairs complete pairs besides the pending one.
  static bool HasEnoughPairs();
  static std::vector<std::vector<glm::vec3>>& Landmarks();
  // The trigger in a point-set mode: the tip's point in the project of the
  // point. Refused with a pulse (and mode 2 left) without the project.
  void PlacePoint(const QX::VR::IControllerPtr& controller);
  // Fits the complete pairs (in mode 1 the first points taken into the mesh
  // set's coordinates by the inverse of reference; in mode 2 both into the
  // world). On success the list holds the converted pairs without a pending
  // one; on refusal it is unchanged.
  FitResult Fit(const glm::mat4& reference, bool surfaces);
  // The menu's confirm: true when the fit was applied (the mode is then 0).
  bool Confirm();
  // Every frame in a point-set mode: numbered spheres, the snap cross and
  // the drag of the landmark under a held trigger.
  void DrawLandmarks();
  // The scene's marker at the tip: red for a first point, blue for a second.
  void DrawSceneMarker();
  // A refusal: a pulse on this hand, and the text on the HUD when given.
  void Refuse(const std::string& hudText = std::string());

  // Radial actions.
  void RotateData();
  void ToggleLaserPointer();
  void ResetSurfaces();
  void ToggleSurfacesOnly();
  // Button 3 as "Transform Surfaces Only" (on false) or "Transform All
  // Objects" (on true).
  void SetSurfacesOnlyButton(bool on);
  static SharedState& Shared();
  static bool GetLockBoth() { return Shared().lockBoth; }
  static void SetLockBoth(bool lock) { Shared().lockBoth = lock; }

 private:
  // A project's hand frame: world points and directions into it.
  struct HandFrame {
    const BaseProject* project = nullptr;
    bool surfaces = false;
    glm::vec3 Point(const glm::vec3& world) const;
    glm::mat4 Pose(const glm::vec3& worldPosition, const glm::mat4& worldRotation) const;
  };

  Core* GetCoreOrNull() const;
  BaseProject* MainProject() const;
  BaseProject* AttachedProject() const;
  QX::VR::IControllerPtr OwnController() const;
  QX::VR::IControllerPtr OtherController() const;
  TransformationTool* OtherTool(const QX::VR::IControllerPtr& other) const;
  HandFrame FrameOf(const BaseProject* project) const;
  // The controller's world position and world rotation; false for a
  // controller with a non-finite pose.
  bool WorldPose(const QX::VR::IControllerPtr& controller, glm::vec3& position, glm::mat4& rotation) const;
  // The two hands' points (right hand first) in a frame; false when no
  // usable controller exists.
  bool HandPoints(const HandFrame& frame, glm::vec3& first, glm::vec3& second) const;
  bool NarrationPlaying() const;

  // Press and release pieces.
  void ChooseTargets(const QX::VR::IControllerPtr& controller, bool& attachedFrame);
  bool SurfaceHit(MeshSet& set, const glm::vec3& tip) const;
  void ReevaluateTargets(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other);
  void RestartOtherHand(const QX::VR::IControllerPtr& other);
  void StoreTwoHandReferences(bool attachedFrame);
  void RefreshWorldStateKeyFrame();

  // Frame pieces.
  bool OneHandUpdate(const QX::VR::IControllerPtr& controller);
  void TwoHandUpdate(const TransformationTool& other);
  bool HandleOtherHand();
  void ApplyOneHandResults();
  void UpdateHeldDisplay(const QX::VR::IControllerPtr& controller);
  void DrawLaser(const QX::VR::IControllerPtr& controller);
  bool SurfacesMode() const;

  // Target reads and writes; a write of a non-finite or singular matrix is
  // skipped and answers false.
  bool WriteVolume(BaseProject* project, const glm::mat4& matrix) const;
  bool WriteMeshSet(BaseProject* project, const glm::mat4& matrix) const;
  bool WriteSelectedMesh(BaseProject* project, const glm::mat4& matrix) const;
  void MarkDirty(BaseProject* project) const;

  // Landmark pieces.
  BaseProject* PointProject(bool second) const;
  void DrawProjectBox(BaseProject* project, const glm::ivec4& colour) const;

  int m_grabMode = Idle;
  std::shared_ptr<QX::Texture> m_iconReset;
  std::shared_ptr<QX::Texture> m_iconLaser;
  std::shared_ptr<QX::Texture> m_iconSurfacesOn;
  std::shared_ptr<QX::Texture> m_iconSurfacesOff;
  std::shared_ptr<QX::Texture> m_iconRotate;
  glm::mat4 m_startPoseMain{1.0f};
  glm::mat4 m_startPoseSecond{1.0f};
  glm::vec3 m_lastTick{0.0f};
  glm::mat4 m_resultAttached{1.0f};
  glm::mat4 m_resultMain{1.0f};
  bool m_laserOn = false;
  int m_pointSetMode = 0;
  // The one-hand results come from this grab's poses (not a former grab's).
  bool m_resultsValid = false;
};
