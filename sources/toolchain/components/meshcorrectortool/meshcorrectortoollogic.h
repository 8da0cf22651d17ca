// MeshCorrectorToolLogic: the mesh corrector's state machine. With the
// trigger the user picks a mesh and then cuts it along the controller's disc
// (split), picks two meshes and joins them (merge), picks one and removes it
// after a prompt (delete), or picks one and paints vertices away with a
// sphere brush (brush). Every result stays temporary in the mesh set until
// the user accepts it; only then are records written or deleted.
//
// Cutting and joining run on the project's mesh manager's pool and touch
// only copies the task owns; their completions (main thread, from
// MeshManager::Update) hand the result to the tool. A task queued before
// ResetTool finds the generation changed and drops its result. Accepting a
// merge or a split stores the new meshes first and deletes the sources'
// records only once that store succeeded.
//
// Threads: the frame thread; m_mode is atomic because tasks' completions and
// the frame read it around the pool's work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/meshset/meshcutting.h"
#include "toolchain/toolcomponent.h"

class MeshManager;
class MeshSet;
class SurfaceMesh;
class VoxelProject;
class MeshCorrectorToolScene;
namespace QX {
class Texture;
}

enum MeshCorrectorMode : int32_t {
  SplitPick = 0,
  SplitCut = 1,
  SplitReview = 2,
  Working = 3,
  MergePick = 4,
  MergePickSecond = 5,
  MergeReview = 6,
  DeletePick = 7,
  DeleteConfirm = 8,
  BrushPick = 9,
  BrushPaint = 10
};

class MeshCorrectorToolLogic : public ToolComponent {
 public:
  static constexpr float kPointerReach = 100.0f;
  static constexpr float kPointerWidth = 0.002f;

  explicit MeshCorrectorToolLogic(Tool* tool);
  ~MeshCorrectorToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons and lays out the first radial menu.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  // With a project that has no mesh, none loading and no mesh work pending.
  bool IsUnavailable() override;

  // Radial menu, prompt and panel operations (main thread).
  void EnterSplitMode();
  void EnterMergeMode();
  void EnterDeleteMode();
  void EnterBrushMode();
  void Reset();
  void Accept();
  // The wrist menu's selection action; ignored while a task runs.
  void CancelSelection();
  void ResetTool();

  int32_t GetMode() const { return m_mode.load(); }
  const std::vector<std::shared_ptr<SurfaceMesh>>& GetSelection() const { return m_selection; }
  bool IsBrushMarking() const { return m_brushMarks; }
  bool IsBrushActive() const { return m_brushActive; }
  bool HoldsSplitPieces() const { return m_splitPositive && m_splitNegative; }

  // The name of a mesh made from `name`: its last path component's stem,
  // the suffix, then its extension ("cell_3.obj", "_p" -> "cell_3_p.obj").
  static std::string DerivedName(const std::string& name, const std::string& suffix);

 private:
  enum class Family { Split, Merge, Delete, Brush };
  enum class LayoutId { First, Split, Merge, Delete, Brush };
  // One radial layout: per button a label, an icon and an operation; a
  // button without a label is left as it was.
  struct Layout {
    struct Entry {
      const char* label;
      std::shared_ptr<QX::Texture> MeshCorrectorToolLogic::*icon;
      void (MeshCorrectorToolLogic::*operation)();
    };
    Entry buttons[5];
  };
  struct CutJob;
  struct MergeJob;

  VoxelProject* Project() const;
  MeshCorrectorToolScene* Scene() const;
  void Pulse() const;
  // Mode entry of the four families, as the radial buttons ask for it.
  void EnterFamily(Family target);
  static const Layout& LayoutOf(LayoutId id);
  void ApplyLayout(const Layout& layout);
  // The step, run only while the tool exists; otherwise the task's pending
  // unit is given back.
  std::function<void()> Guarded(MeshManager* manager, std::function<void()> step) const;
  // DerivedName, numbered while a mesh of that name is shown, loading,
  // stored or already taken by `taken`.
  std::string FreeName(const std::string& source, const std::string& suffix, const std::string& taken = {}) const;
  void TriggerAction();
  void StartSplit();
  void StartMerge();
  void FinishSplit(const std::shared_ptr<CutJob>& job);
  void FinishMerge(const std::shared_ptr<MergeJob>& job);
  void AcceptSplit();
  void AcceptMerge();
  void AcceptDelete();
  void AcceptBrush();
  void ClearSelection();
  void OpenAcceptPrompt();
  bool PointsAtOpenMenu() const;
  void UpdatePointer();
  void UpdateCursor(bool cutDisc);
  // The controller's local +Y axis in world space.
  glm::vec3 DiscAxis() const;

  std::vector<MeshCutPlane> m_planes;
  std::vector<std::shared_ptr<SurfaceMesh>> m_selection;
  std::shared_ptr<SurfaceMesh> m_splitPositive;
  std::shared_ptr<SurfaceMesh> m_splitNegative;
  std::shared_ptr<QX::Texture> m_citationTexture;
  bool m_brushMarks = true;
  bool m_brushActive = false;
  int32_t m_meshCounter = 0;
  std::atomic<int32_t> m_mode{SplitPick};
  // Raised by ResetTool: results of tasks queued before are dropped.
  uint32_t m_generation = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  std::shared_ptr<QX::Texture> m_splitIcon;
  std::shared_ptr<QX::Texture> m_mergeIcon;
  std::shared_ptr<QX::Texture> m_deleteIcon;
  std::shared_ptr<QX::Texture> m_brushIcon;
  std::shared_ptr<QX::Texture> m_resetIcon;
  std::shared_ptr<QX::Texture> m_saveIcon;
};
