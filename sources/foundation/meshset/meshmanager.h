// MeshManager: everything about a project's surface meshes that is not
// drawing: the tag table and tag opacities, the colour tables, the hovered
// and selected meshes, loading the stored meshes into the project's mesh set
// when it opens, saving and deleting mesh records, and the private pool on
// which loading and mesh creation run.
//
// Records, all "<experiment>::<key>": "meshTags", "tagOpacities::<tag>",
// "meshColors::<name>", "meshTransform", "meshTransform::<name>",
// "meshBoundingBoxes::<name>", "meshes::<name>", "meshMeta::<name>",
// "meshSpecificTags::<name>", "meshMaterials::<name>". A mesh's name is the
// whole key text after its known prefix, so names may hold ':'.
//
// Loading: LoadMeshList queues the stored names in the mesh set,
// LoadMeshes starts one task per name. A worker reads and decodes the record
// and builds the mesh. With a worker GL context (Platform::WorkerGLContext,
// shared with the frame's) the same worker then makes and fills the mesh's
// buffers in it, waits until the context has done so, and its completion (in
// Update, main thread) hands the mesh to the set. Without one, or when that
// upload fails, the completion maps GL buffers for it, a second worker task
// copies the arrays in, and its completion unmaps them and hands the mesh to
// the set. A mesh that cannot be loaded is logged and only leaves the set's
// load queue, so a wait for an empty queue always ends.
//
// Creation (meshcreation.cpp): CreateMeshes reads the blocks of one octree
// level that meet the region, each with a one-voxel border from its
// neighbours (worker), passes it through the GPU mask pass (main thread) and
// walks its cells into m_mergeBuffers (worker). The last block merges them
// into one mesh per label or per connected component; each becomes a
// temporary mesh of the set, uploaded in Update. m_pendingTasks counts the
// blocks still to walk plus one, then the meshes still to upload, and while
// saving the meshes still to save plus one; creations wait for it to be 0.
//
// Import and export jobs: StartImport reads model files into the project's
// records, StartObjExport writes stored meshes as OBJ text, each on the one
// job thread. Hosts poll the job through the GetIO* getters and CancelIO from
// any thread; the job fields are kept under m_ioMutex.
//
// Threads: every other public operation on the main thread (AddCreatedMesh
// also on workers). Workers use the accessor, the tag table (under m_taskMutex),
// the meta table (filled before the tasks start), the worker GL context their
// task holds (one worker at a time) and m_stop. GL steps of creation and
// saving queue themselves in m_mainSteps, one of which runs per Update.
// The destructor cancels and joins the job thread, then stops and joins the
// pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "projectfileio/dbaccessor.h"

class Core;
class MCResultStore;
class MeshSet;
class SurfaceMesh;
class TaskManager;
struct MCMesh;
namespace ProjectIO {
class Project;
}
namespace Platform {
class WorkerGLContext;
}
namespace QX {
class Shader;
class Texture;
}  // namespace QX

// One mesh tag of a project, shared by the tag table, the meshes that carry
// it and the mesh set that reviews it.
class MeshTag {
 public:
  std::string m_name;
  int32_t m_reviewState = 0;  // 0: not reviewed
  float m_reviewSeconds = 0.0f;
};

// The menu-dirty flags of the two hands' tool menus.
using BoolPair = std::pair<bool, bool>;

class MeshManager {
 public:
  // Colour of a queued mesh that has no stored colour, 0 to 255.
  static constexpr float kDefaultMeshColor = 220.0f;

  MeshManager();
  ~MeshManager();

  // Starts mesh creation from its off state: connected components,
  // simplification, depth, smoothness and segmentation (saved settings).
  // A project opening calls it; a manager made for a mesh file job does not,
  // so that a job leaves the options a user chose meanwhile alone.
  static void ResetCreationSettings();
  // Ends the background work before the project's database closes: queued
  // steps are dropped, a running one finishes and is joined. Idempotent.
  void StopTasks();
  MeshManager(const MeshManager&) = delete;
  MeshManager& operator=(const MeshManager&) = delete;

  void SetCore(Core* core) { m_core = core; }

  // Lifetime and loading.
  void InjectDB(ProjectIO::DBAccessor db);
  void LoadMeshList(MeshSet& set);
  // The set must be held by a std::shared_ptr; a set dropped before its
  // meshes arrive simply does not get them.
  void LoadMeshes(MeshSet& set);
  void Update();

  // Persistence.
  void SaveMeshTransform(const glm::mat4& transform, const std::string& name);
  void SaveMeshSetTransform(const glm::mat4& transform);
  void DeleteMeshKeys(const std::string& name);
  void CopyMeshMaterials(const std::string& source, const std::vector<std::string>& targets);
  void SavePaintedMesh(const std::shared_ptr<SurfaceMesh>& mesh);
  void SetTagOpacity(const std::string& tag, float value, bool save);
  void SetSurfaceGlobalOpacity(float value);

  // Import and export jobs. A job that is still running is joined before a
  // new one starts. The export pairs name i with path i; lists of unequal
  // length are refused. A path's extension becomes ".obj". The starts answer
  // false when an item is bound to fail (an input that is not a file, an
  // output folder that does not exist, unpaired lists); the job still runs
  // and reports it among the failures. They also answer false when no thread
  // could be started for the job, which then ends as failed at once.
  bool StartImport(std::vector<std::filesystem::path> paths);
  bool StartObjExport(std::vector<std::string> names, std::vector<std::filesystem::path> paths);
  // The job bodies, also callable on the caller's thread. False when a file
  // failed or the job was cancelled.
  bool ImportMeshFiles(const std::vector<std::filesystem::path>& paths);
  bool ExportObjFiles(const std::vector<std::string>& names, const std::vector<std::filesystem::path>& paths);
  // Any thread.
  enum class IOState { Idle, Running, Done, Failed, Cancelled };
  void CancelIO() { m_ioCancel = true; }
  // 0 to 100; 100 only once the job has ended (done, failed or cancelled).
  float GetIOPercentage();
  std::string GetIOName();
  // (files begun, file count)
  std::pair<int32_t, int32_t> GetIOItemizedProgress();
  IOState GetIOState();
  // The items of the last job that could not be read or written: file names
  // of an import, mesh names of an export.
  std::vector<std::string> GetIOFailures();

  // Queries.
  glm::vec3 GetMeshColor(const std::shared_ptr<SurfaceMesh>& mesh) const;
  float GetMeshOpacity(const std::shared_ptr<SurfaceMesh>& mesh);
  std::vector<std::string> GetMeshSpecificTags(const std::shared_ptr<SurfaceMesh>& mesh) const;
  bool HasPendingTasks();
  void AddPendingTasks(int32_t count);

  // Creation. The program is the mask program with the caller's uniforms;
  // labels are the 16-bit values to mesh one by one. A creation that starts
  // while the count is not 0 is refused.
  void CreateMeshes(MeshSet* set, ProjectIO::Project* project, QX::Shader* program, std::vector<uint16_t> labels,
                    int32_t frame, bool overlapMasks);
  // Builds the surface mesh on a worker and adds it to the set as a
  // temporary mesh in a later Update, coloured with palette entry
  // colorNumber. The caller has counted one pending unit for it. Meshes
  // join the set in the order they were handed over, whichever is ready
  // first.
  void AddCreatedMesh(const std::weak_ptr<MeshSet>& set, const std::string& name, std::shared_ptr<MCMesh> mesh,
                      int colorNumber);
  // The same for a mesh built already (with its CPU copy and collision
  // mesh), queued under its own name; main thread.
  void AddCreatedMesh(const std::weak_ptr<MeshSet>& set, std::shared_ptr<SurfaceMesh> mesh, int colorNumber);
  // Stores the set's temporary meshes; they stay shown and stop being
  // temporary. done, when given, runs on the main thread once the batch has
  // ended: true when there was something to store and every mesh was stored.
  // A manager stopped before that never runs it.
  void SaveNewMeshes(std::shared_ptr<MeshSet> set, std::function<void(bool)> done = {});
  // Whether a mesh record of that name is stored.
  bool HasMeshRecord(const std::string& name) const;
  // The private pool; its completions run in Update.
  TaskManager& GetTaskRunner() { return *m_taskRunner; }
  // Whether loads fill their meshes' buffers in a worker GL context when
  // one can be made (the default), or map them in frames; for managers whose
  // loads start later.
  static void SetUploadInWorkerContext(bool on);
  // How long a block read waits for a block that does not arrive.
  static void SetBlockWaitMs(int64_t ms);
  static int64_t GetBlockWaitMs();

  // Accessors.
  BoolPair GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(const BoolPair& dirty) { m_areMenusDirty = dirty; }
  float GetSurfaceGlobalOpacity() const { return m_surfaceGlobalOpacity; }
  std::map<std::string, float> GetTagOpacities() const { return m_tagOpacities; }
  std::map<std::string, std::shared_ptr<MeshTag>> GetTags();
  std::shared_ptr<SurfaceMesh> GetSelectedMesh() const { return m_selectedMesh; }
  void SetSelectedMesh(const std::shared_ptr<SurfaceMesh>& mesh);
  std::shared_ptr<SurfaceMesh> GetHoveredMesh(bool hand) const { return m_hoveredMeshes[hand ? 1 : 0]; }
  void SetHoveredMesh(const std::shared_ptr<SurfaceMesh>& mesh, bool hand);
  std::shared_ptr<QX::Texture> GetSelectionInfoTexture() const { return m_selectionInfoTexture; }
  void SetSelectionInfoTexture(const std::shared_ptr<QX::Texture>& texture) { m_selectionInfoTexture = texture; }
  glm::ivec2 GetSelectionInfoSize() const { return m_selectionInfoSize; }
  void SetSelectionInfoSize(const glm::ivec2& size) { m_selectionInfoSize = size; }
  bool GetSegmentation() const { return m_segmentation; }
  void SetSegmentation(bool value) { m_segmentation = value; }
  bool GetRoiMeshFlag() const { return m_roiMeshFlag; }
  void SetRoiMeshFlag(bool value) { m_roiMeshFlag = value; }
  int32_t GetChannel() const { return m_channel; }
  int32_t GetDepthLevel() const { return m_depthLevel; }
  void SetChannel(int32_t channel) { m_channel = channel; }
  void SetDepthLevel(int32_t level) { m_depthLevel = level; }
  void SetSmoothness(int32_t smoothness) { m_smoothness = smoothness; }
  void SetMarchingCubesRoi(const glm::vec3& min, const glm::vec3& max) {
    m_roiMin = min;
    m_roiMax = max;
  }
  // The colour tables, 0 to 255 per component.
  std::unordered_map<std::string, glm::vec3> GetSavedColors();
  void SetNewMeshColor(const std::string& name, const glm::vec3& color);
  void ClearNewMeshColors();
  ProjectIO::DBAccessor& GetDB() { return m_db; }

 private:
  std::string Key(const std::string& inner) const;
  // (name, value) of every record under "<experiment>::<prefix>::".
  template <typename T>
  std::vector<std::pair<std::string, T>> ReadAll(const std::string& prefix) const;
  // Worker part of loading one mesh; the completion it sets runs in Update.
  void LoadOne(const std::weak_ptr<MeshSet>& set, const std::string& name, Platform::WorkerGLContext* worker,
               std::function<void()>& completion);
  // Worker part of a load's upload, in the worker GL context: false, with no
  // buffers and the CPU copy kept, when the frame thread must upload.
  static bool UploadInWorkerContext(Platform::WorkerGLContext& worker, SurfaceMesh& mesh);
  // Main-thread end of a load: the uploaded mesh joins the set, its name
  // leaves the queue.
  void ShowLoadedMesh(MeshSet& set, const std::shared_ptr<SurfaceMesh>& mesh, const std::string& name);
  // Drops the last reference to blocks made on a worker on a worker: a free
  // on the main thread may wait for the allocator lock of a worker that lost
  // its CPU.
  static void FreeOnWorker(std::shared_ptr<void> blocks);
  // Builds the mesh's collision tree on the pool, so that the first pick
  // does not build it in a frame.
  void PrepareCollisionTree(const SurfaceMesh& mesh);
  // The same for every mesh of the set once its load queue is empty.
  void PrepareTreesOnceLoaded(MeshSet& set);
  // Job steps: a fresh job, one file begun, the progress while running, the end.
  void BeginIO(int32_t fileCount);
  void BeginIOFile(const std::string& name);
  void SetIOProgress(float percent);
  void EndIO(IOState state);
  void AddIOFailure(const std::string& name);
  // False when the system refused the job's thread: the job then ends as failed.
  bool StartJob(std::function<void()> body);
  // One mesh's OBJ text; false when cancelled.
  bool FormatObj(const std::string& name, std::string& text);
  // Takes the other users' opacities; true when either changed.
  bool TakeSharedOpacities();

  // The steps of one block of a creation and of one save batch.
  struct BlockJob;
  struct SaveBatch;
  void ReadBlockStep(const std::shared_ptr<BlockJob>& job);
  void MaskPassStep(const std::shared_ptr<BlockJob>& job);
  void PolygoniseStep(const std::shared_ptr<BlockJob>& job);
  // Runs a step of a block; one that throws (memory running out) fails the
  // creation with a line in the log and releases the block's unit, so that
  // the pending count still returns to 0.
  void RunBlockStep(const std::shared_ptr<BlockJob>& job,
                    void (MeshManager::*step)(const std::shared_ptr<BlockJob>&));
  // Releases the block's unit; the last block merges.
  void FinishBlock(const std::shared_ptr<BlockJob>& job);
  void MergeBlocks(const std::shared_ptr<BlockJob>& job);
  // A mesh handed to AddCreatedMesh, in hand-over order until it is shown.
  struct CreatedMesh;
  std::shared_ptr<CreatedMesh> TakeShowTurn(const std::weak_ptr<MeshSet>& set);
  void UploadStep(const std::shared_ptr<CreatedMesh>& created, int colorNumber);
  // After a mesh's map and fill: the pooled write when both worked and it is
  // not written yet, then the unmap on the GL thread; else the mesh is
  // uploaded whole or dropped there.
  void ContinueUpload(std::shared_ptr<CreatedMesh> created, bool onWorker);
  // Marks the mesh ready and shows every ready mesh whose turn has come.
  void ShowInTurn(const std::shared_ptr<CreatedMesh>& created);
  void ShowCreatedMesh(const std::shared_ptr<SurfaceMesh>& mesh, const std::weak_ptr<MeshSet>& set);
  void SaveStep(const std::shared_ptr<SaveBatch>& batch, const std::shared_ptr<SurfaceMesh>& mesh);
  void StoreMesh(const std::shared_ptr<SaveBatch>& batch, const std::shared_ptr<SurfaceMesh>& mesh);
  // Decrements the count and returns the new value, in one critical section.
  int32_t ReleasePending(int32_t count);
  void PushMainStep(std::function<void()> step);
  bool RunMainStep();

  ProjectIO::DBAccessor m_db;
  Core* m_core = nullptr;
  std::mutex m_ioMutex;  // guards the job fields below
  float m_ioProgress = 0.0f;
  std::string m_ioName;
  int32_t m_ioFileCount = 0;
  int32_t m_ioFilesStarted = 0;
  int64_t m_ioTotalLines = 0;
  int64_t m_ioLinesWritten = 0;
  IOState m_ioState = IOState::Idle;
  std::vector<std::string> m_ioFailures;
  std::atomic<bool> m_ioCancel{false};
  std::thread m_ioThread;
  std::map<std::string, float> m_tagOpacities;
  std::map<std::string, std::shared_ptr<MeshTag>> m_tagTable;
  float m_surfaceGlobalOpacity = 1.0f;
  std::shared_ptr<SurfaceMesh> m_hoveredMeshes[2];
  std::shared_ptr<SurfaceMesh> m_selectedMesh;
  std::shared_ptr<QX::Texture> m_selectionInfoTexture;
  glm::ivec2 m_selectionInfoSize{0};
  BoolPair m_areMenusDirty{true, true};
  std::atomic<bool> m_stop{false};
  std::unordered_map<std::string, glm::vec3> m_savedColors;
  std::unordered_map<std::string, glm::vec3> m_newMeshColors;
  std::unordered_map<std::string, glm::ivec2> m_meshMeta;
  static std::atomic<bool> s_uploadInWorkerContext;
  std::unique_ptr<TaskManager> m_taskRunner;
  std::mutex m_taskMutex;
  int32_t m_pendingTasks = 0;
  bool m_segmentation = false;
  bool m_roiMeshFlag = false;
  glm::vec3 m_roiMin{0.0f};
  glm::vec3 m_roiMax{0.0f};
  int32_t m_channel = 0;
  int32_t m_depthLevel = 0;
  int32_t m_smoothness = 0;
  // Fixed when a creation starts.
  std::unique_ptr<MCResultStore> m_mergeBuffers;
  std::atomic<bool> m_blockFailed{false};  // a block's step threw: no mesh is built
  bool m_connectedComponents = false;
  bool m_simplify = false;
  bool m_overlapMasks = false;
  float m_levelScale = 1.0f;
  std::deque<std::function<void()>> m_mainSteps;  // guarded by m_taskMutex
  std::deque<std::shared_ptr<CreatedMesh>> m_showTurns;  // guarded by m_taskMutex
  // Saves queued but not yet run: a close stores them itself instead of
  // dropping them with the queue.
  std::vector<std::pair<std::shared_ptr<SaveBatch>, std::shared_ptr<SurfaceMesh>>> m_queuedSaves;  // guarded by m_taskMutex
};
