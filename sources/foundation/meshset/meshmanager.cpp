/*
 * Loads a project's stored meshes on a task runner and hands them to a mesh set, and keeps the
 * colours, tags and opacities they are shown with. Each queued name becomes a task that decodes
 * the record, prepares the collision tree and, where it can, uploads the buffers; the rest runs as
 * a completion inside the per-frame update. The database must be injected first, the names queued
 * next, and only then the loads started. Tasks hold the set weakly but the manager by plain
 * pointer, so they must be stopped before the manager goes. One mutex is taken around the state
 * that tasks and frames share.
 */
#include "foundation/meshset/meshmanager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshrecord.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "multiplayer/multiplayerclient.h"
#include "platform/workerglcontext.h"
#include "projectfileio/detail/binaryio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

// Uploads of finished meshes per frame stop after this much time.
constexpr std::chrono::microseconds kUpdateBudget(6000);

// Both ends count as valid, so 0 and 1 pass; NaN and the infinities do not.
bool ValidOpacity(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

}  // namespace

std::atomic<bool> MeshManager::s_uploadInWorkerContext{true};

// Takes effect at the next LoadMeshes call; loads already queued keep the context they captured.
void MeshManager::SetUploadInWorkerContext(bool on) { s_uploadInWorkerContext = on; }

MeshManager::MeshManager()
    : m_taskRunner(std::make_unique<TaskManager>()), m_mergeBuffers(std::make_unique<MCResultStore>()) {}

void MeshManager::ResetCreationSettings() {
  ConfigManager::SetVariable("mcConnectedComponents", false);
  ConfigManager::SetVariable("mcSimpl", false);
  ConfigManager::SetVariable("mcDepth", 0.0f);
  ConfigManager::SetVariable("mcSmoothness", 0.0f);
  ConfigManager::SetVariable("mcSegmentation", false);
}

// The runner goes first, while the members its tasks reach through the captured manager pointer
// still exist. Calling StopTasks a second time does no harm: the thread is no longer joinable and
// the save queue has been swapped empty.
MeshManager::~MeshManager() {
  StopTasks();
  m_taskRunner.reset();
}

// The order matters: the io thread is cancelled and joined, then the stop flag is raised for the
// loads, then the runner is stopped, and only after that are the waiting saves written on the
// calling thread.
void MeshManager::StopTasks() {
  // A running job stops at its next check rather than holding up the host.
  m_ioCancel = true;
  if (m_ioThread.joinable()) m_ioThread.join();
  m_stop = true;
  // Queued loads are dropped; a running one finishes its step and is joined.
  m_taskRunner->Stop();
  // Meshes the user chose to save are stored before the project closes.
  std::vector<std::pair<std::shared_ptr<SaveBatch>, std::shared_ptr<SurfaceMesh>>> saves;
  {
    // Swapped out under the lock and stored after its release, so the mutex is not held during the
    // writes.
    std::lock_guard<std::mutex> lock(m_taskMutex);
    saves.swap(m_queuedSaves);
  }
  for (const auto& [batch, mesh] : saves) StoreMesh(batch, mesh);
}

std::string MeshManager::Key(const std::string& inner) const { return m_db.ExperimentKey(inner); }

// Returns each readable record under the prefix, paired with its name. For the prefix "meshColors"
// and a mesh called "a::b", the length of Key("meshColors::") is cut off the front and "a::b"
// remains. One damaged record costs only itself: the exception is caught inside the loop.
template <typename T>
std::vector<std::pair<std::string, T>> MeshManager::ReadAll(const std::string& prefix) const {
  std::vector<std::pair<std::string, T>> out;
  const std::string full = Key(prefix + "::");
  for (ProjectIO::DBIterator it(m_db, full.c_str()); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    // The name is everything after the prefix: names may hold ':'.
    std::string name = it.GetKey().substr(full.size());
    try {
      const std::string bytes = it.GetValue();
      T value{};
      ProjectIO::detail::Decode(ProjectIO::detail::ViewOf(bytes), value);
      out.emplace_back(std::move(name), value);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "Skipping the damaged record %s: %s", it.GetKey().c_str(), error.what());
    }
  }
  return out;
}

// Key and the reads and writes below go through this accessor, so it has to be set before them.
// Damage is survivable: an unreadable tag list counts as empty, and an unreadable opacity becomes
// 1 while its tag is kept.
void MeshManager::InjectDB(ProjectIO::DBAccessor db) {
  m_db = std::move(db);
  std::vector<std::string> tags;
  try {
    tags = m_db.GetStringList(Key("meshTags"), {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mesh tag list is damaged: %s", error.what());
  }
  std::lock_guard<std::mutex> lock(m_taskMutex);
  for (const std::string& tag : tags) {
    float opacity = 1.0f;
    try {
      opacity = m_db.GetFloat(Key("tagOpacities::" + tag), 1.0f);
    } catch (const std::exception&) {
      LOG_WITH_POSITION(LOG_WARNING, "The opacity of tag %s is damaged; 1 is used.", tag.c_str());
    }
    m_tagOpacities[tag] = opacity;
    auto entry = std::make_shared<MeshTag>();
    entry->m_name = tag;
    m_tagTable[tag] = entry;
  }
}

// Only names and boxes are queued here, no geometry; LoadMeshes later works through that queue.
void MeshManager::LoadMeshList(MeshSet& set) {
  set.SetTransform(m_db.GetValueOrDefault(Key("meshTransform"), glm::mat4(1.0f)));
  std::vector<std::pair<std::string, std::pair<glm::vec3, glm::vec3>>> boxes =
      ReadAll<std::pair<glm::vec3, glm::vec3>>("meshBoundingBoxes");
  if (boxes.empty()) {
    // Projects written before boxes existed: the names come from the records.
    const std::string full = Key("meshes::");
    for (ProjectIO::DBIterator it(m_db, full.c_str()); it.IsValid(); it.Next()) {
      if (!it.IsValueEmpty()) set.PushLoadQueue(it.GetKey().substr(full.size()));
    }
    return;
  }
  std::vector<std::pair<std::string, aabbf>> queued;
  queued.reserve(boxes.size());
  for (const auto& [name, box] : boxes) queued.emplace_back(name, aabbf{box.first, box.second});
  set.QueueStoredMeshes(queued);
}

// Call it where the GL context is current, since the worker context is derived from that one. The
// colours and the meta table are filled before the first task is queued, because LoadOne looks
// names up in the meta table from the worker.
void MeshManager::LoadMeshes(MeshSet& set) {
  for (const auto& [name, color] : ReadAll<glm::vec3>("meshColors")) m_savedColors[name] = color;
  set.SetTransform(m_db.GetValueOrDefault(Key("meshTransform"), glm::mat4(1.0f)));
  for (const auto& [name, meta] : ReadAll<glm::ivec2>("meshMeta")) m_meshMeta[name] = meta;
  const std::weak_ptr<MeshSet> weakSet = set.weak_from_this();
  // An expired pointer would leave every completion below without a set to deliver to.
  VXASSERT(!weakSet.expired(), "A mesh set must be held by a shared pointer to load meshes.");
  // Null: the uploads go through the frames.
  std::shared_ptr<Platform::WorkerGLContext> worker;
  if (s_uploadInWorkerContext) worker = Platform::WorkerGLContext::ForCurrentContext();
  for (const std::string& name : set.GetLoadQueueCopy()) {
    {
      std::lock_guard<std::mutex> lock(m_taskMutex);
      // Keeps a colour read from the project and gives the default only to names without one, so
      // GetMeshColor finds an entry for each queued mesh.
      m_savedColors.try_emplace(name, glm::vec3(kDefaultMeshColor));
    }
    m_taskRunner->AddTask(new TaskManager::Task(
        [this, weakSet, name, worker](std::function<void()>& completion) {
          LoadOne(weakSet, name, worker.get(), completion);
        }));
  }
}

// Runs on the worker and leaves its result in `completion`, which the frame runs later. A failed
// load sets the giveUp completion; a return because of m_stop sets none, so the name then stays in
// the queue. The stop flag is looked at between the expensive steps, which bounds how long
// StopTasks waits for a running load.
void MeshManager::LoadOne(const std::weak_ptr<MeshSet>& weakSet, const std::string& name,
                          Platform::WorkerGLContext* worker, std::function<void()>& completion) {
  // A load that ends without a mesh still takes its name off the queue.
  auto giveUp = [this, &completion, weakSet, name] {
    // Set and name are copied into this inner lambda because it runs after LoadOne has returned
    // and its reference parameters may be gone.
    completion = [this, weakSet, name] {
      if (std::shared_ptr<MeshSet> set = weakSet.lock()) {
        set->OnMeshLoaded(name, false);
        PrepareTreesOnceLoaded(*set);
      }
    };
  };
  if (m_stop) return;
  std::shared_ptr<SurfaceMesh> mesh;
  MeshRecord record;
  try {
    record = m_db.GetMeshRecord(Key("meshes::" + name), MeshRecord());
    // The default record handed to GetMeshRecord is the answer for a missing key, and a negative
    // index size marks it.
    if (record.m_indexSize < 0) {
      LOG_WITH_POSITION(LOG_WARNING, "The mesh %s has no record; it is not loaded.", name.c_str());
      giveUp();
      return;
    }
    const bool stop = m_stop;
    mesh = std::make_shared<SurfaceMesh>(record, name, stop);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mesh %s could not be loaded: %s", name.c_str(), error.what());
    giveUp();
    return;
  }
  if (m_stop) return;
  // Built here, beside the decoding, so that a loaded mesh is pickable at
  // once; the frames only upload.
  if (const std::shared_ptr<QX::CollisionMesh> collision = mesh->ShareCollisionMesh()) collision->Prepare();
  if (m_stop) return;

  // The tags from the record stay and the mesh's own list is added behind them. If that list is
  // damaged, `specific` stays empty and the load goes on.
  std::vector<std::shared_ptr<MeshTag>> tags = mesh->GetTagRefs();
  std::vector<std::string> specific;
  try {
    specific = m_db.GetStringList(Key("meshSpecificTags::" + name), {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The tags of mesh %s are damaged: %s", name.c_str(), error.what());
  }
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    for (const std::string& tag : specific) {
      std::shared_ptr<MeshTag>& entry = m_tagTable[tag];
      tags.push_back(entry);
    }
  }
  mesh->SetTagRefs(tags);
  mesh->SetTags(specific);

  // A mesh without a meta entry gets its meta and box written back from the data just decoded.
  // LoadMeshList looks for the boxes first, so the next opening can queue this mesh with its
  // bounds.
  if (m_meshMeta.find(name) == m_meshMeta.end()) {
    // Vertex count and triangle count, worked back from byte sizes. With 4 floats per vertex, 4800
    // bytes give 4800 / 4 / 4 = 300 vertices; with 2-byte indices, 3600 bytes give 3600 / 2 / 3 =
    // 600 triangles.
    const glm::ivec2 meta(record.m_vertexDataSize / record.m_floatsPerVertex / 4,
                          record.m_indexDataSize / record.m_indexSize / 3);
    m_db.PutIVec2(Key("meshMeta::" + name), meta);
    m_db.Delete(("meshBoundingBoxes::" + name).c_str());
    m_db.PutBounds(Key("meshBoundingBoxes::" + name), mesh->GetBounds());
  }
  if (m_stop) return;

  // Read here rather than in the completion: the frame does not wait on the
  // database.
  glm::mat4 transform(1.0f);
  try {
    transform = m_db.GetMat4(Key("meshTransform::" + name), glm::mat4(1.0f));
  } catch (const std::exception&) {
    LOG_WITH_POSITION(LOG_WARNING, "The transform of mesh %s is damaged; none is used.", name.c_str());
  }
  // Held by a shared pointer so the completion can pass the payload on to FreeOnWorker without
  // copying it.
  auto material = std::make_shared<MeshMaterialRecord>();
  if (mesh->HasTexCoords()) {
    LogMessage(LOG_INFO, "loading texture image for %s", name.c_str());
    try {
      *material = m_db.GetMeshMaterialRecord(Key("meshMaterials::" + name), MeshMaterialRecord());
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The material of mesh %s is damaged: %s", name.c_str(), error.what());
    }
  }
  if (m_stop) return;
  // Last, so that no step after it drops the buffers on a worker: a mesh
  // whose completion is dropped goes on the main thread.
  const bool uploaded = worker && UploadInWorkerContext(*worker, *mesh);
  // Runs on the frame thread and ends in one of three ways: the buffers are already there and the
  // mesh is shown; mapping fails and the mesh is uploaded in one step; or the buffers are mapped,
  // filled by a worker task and unmapped in a later frame. The texture is created here in all
  // three cases. It is mutable because `material` is moved out.
  completion = [this, weakSet, mesh, name, material, transform, uploaded]() mutable {
    std::shared_ptr<MeshSet> set = weakSet.lock();
    if (!set) return;
    if (mesh->HasTexCoords()) mesh->CreateMaterialTexture(*material);
    // Large blocks made on a worker are freed on one: freeing them here
    // would make the frame wait for that worker's allocator.
    if (!material->m_payload.empty()) FreeOnWorker(std::move(material));
    mesh->SetTransform(transform);
    if (uploaded) {
      ShowLoadedMesh(*set, mesh, name);
      return;
    }
    if (!mesh->MapForUpload()) {
      mesh->UploadToGpu(false);
      FreeOnWorker(std::make_shared<SurfaceMesh::CpuArrays>(mesh->TakeCpuCopy()));
      ShowLoadedMesh(*set, mesh, name);
      return;
    }
    // The bytes are copied into the mapped buffers (and the CPU copy freed)
    // on a worker, ahead of the loads still waiting; the frame only maps and
    // unmaps.
    m_taskRunner->AddTaskFirst(new TaskManager::Task(
        [this, weakSet, mesh, name](std::function<void()>& unmap) {
          const bool written = mesh->WriteMapped();
          // FinishUpload comes before the set is looked up, so the mapping is ended even when the
          // set has gone in the meantime.
          unmap = [this, weakSet, mesh, name, written] {
            mesh->FinishUpload(written);
            if (std::shared_ptr<MeshSet> set = weakSet.lock()) ShowLoadedMesh(*set, mesh, name);
          };
        },
        {},
        // Even then the name leaves the queue.
        [this, weakSet, mesh, name](const std::string&) {
          // Stands in for the unmap step above: the mapping is closed as not written, and the mesh
          // is not added to the set.
          mesh->FinishUpload(false);
          if (std::shared_ptr<MeshSet> set = weakSet.lock()) {
            set->OnMeshLoaded(name, false);
            PrepareTreesOnceLoaded(*set);
          }
        }));
  };
}

// True means the frame has nothing left to upload, which includes a mesh that ended up without
// buffers. False sends the completion down its own upload path, and that path needs the CPU copy,
// so the copy is freed only just before the final return.
bool MeshManager::UploadInWorkerContext(Platform::WorkerGLContext& worker, SurfaceMesh& mesh) {
  Platform::WorkerGLContext::Scope scope(worker);
  if (!scope || !mesh.MapForUpload()) return false;
  const bool written = mesh.WriteMapped(true);
  // Finish is asked for only when FinishUpload accepted the data. If FinishUpload answers false,
  // the condition fails at once and the mesh goes on without buffers rather than being tried
  // again.
  if (mesh.FinishUpload(written) && !scope.Finish()) {
    // Not known to be written: the frame thread uploads it instead.
    mesh.FinishUpload(false);
    return false;
  }
  // Refused arrays or lost bytes leave the mesh without buffers, as on the
  // frame thread.
  mesh.FreeCpuCopy();
  return true;
}

// The mesh enters the set before its name leaves the queue, so when the queue runs empty
// PrepareTreesOnceLoaded finds this mesh in the set too.
void MeshManager::ShowLoadedMesh(MeshSet& set, const std::shared_ptr<SurfaceMesh>& mesh, const std::string& name) {
  set.AddMesh(mesh, true);
  set.OnMeshLoaded(name, false);
  PrepareTreesOnceLoaded(set);
}

void MeshManager::PrepareCollisionTree(const SurfaceMesh& mesh) {
  // Behind the loads already queued; the task holds the collision mesh, not
  // the surface mesh, whose last reference must go on the main thread (GL).
  if (std::shared_ptr<QX::CollisionMesh> collision = mesh.ShareCollisionMesh()) {
    m_taskRunner->AddTask(new TaskManager::Task([collision](std::function<void()>&) { collision->Prepare(); }));
  }
}

void MeshManager::PrepareTreesOnceLoaded(MeshSet& set) {
  // Loads build their meshes' trees on the worker; this catches meshes that
  // reached the set another way, once the loads are done (a built tree
  // returns at once).
  if (!set.IsLoadQueueEmpty()) return;
  for (const std::shared_ptr<SurfaceMesh>& mesh : set.GetMeshes()) PrepareCollisionTree(*mesh);
}

// The shared pointer to void keeps the original deleter, so blocks of any type can be passed. The
// caller must give up its own references; otherwise the memory is freed wherever the last of them
// goes. Nothing that owns GL objects belongs here.
void MeshManager::FreeOnWorker(std::shared_ptr<void> blocks) {
  if (!blocks) return;
  // The program's pool: the own one may be busy with loads for a while.
  TaskManager::GetInstance()->AddTask(
      new TaskManager::Task([blocks = std::move(blocks)](std::function<void()>&) mutable { blocks.reset(); }));
}

void MeshManager::Update() {
  m_taskRunner->UpdateWithin(kUpdateBudget);
  // One mask pass or upload of a creation per frame.
  RunMainStep();
  // TakeSharedOpacities uses m_core without a check of its own and relies on the order of these
  // conditions.
  if (m_core && m_core->GetCurrentProject() && TakeSharedOpacities()) {
    if (MeshSet* set = m_core->GetCurrentProject()->GetMeshSetPtr().get()) set->UpdateMeshOpacities();
  }
  // Both hover slots are emptied each frame, so a hover lasts only while it is set again after
  // every Update.
  SetHoveredMesh(nullptr, false);
  SetHoveredMesh(nullptr, true);
}

// Answers true only when a value really changed, which spares the set a recalculation. The tag map
// is taken whole or not at all, while the global value is judged separately: with shared tags a =
// 0.5 and b = 1.2 the map is refused, yet a global opacity of 0.7 is still taken.
bool MeshManager::TakeSharedOpacities() {
  const StateSync::WorldState* world = m_core->GetWorldState();
  if (!world || !world->IsDirty() || !world->HasFixedBlock()) return false;
  bool changed = false;
  std::map<std::string, float> shared;
  bool valid = true;
  try {
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, shared);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Refused the shared tag opacities: %s", error.what());
    // A read that throws may have filled `shared` in part, so the flag keeps it from being used.
    valid = false;
  }
  for (const auto& [tag, value] : shared) {
    // Testing `valid` first means that only the first bad tag is logged.
    if (valid && !ValidOpacity(value)) {
      LOG_WITH_POSITION(LOG_WARNING, "Refused the shared tag opacities: tag %s has opacity %g.", tag.c_str(),
                        static_cast<double>(value));
      valid = false;
    }
  }
  if (valid && shared != m_tagOpacities) {
    m_tagOpacities = std::move(shared);
    changed = true;
  }
  const float global = world->Read<float>(StateSync::WorldState::SURFACE_GLOBAL_OPACITY);
  if (!ValidOpacity(global)) {
    LOG_WITH_POSITION(LOG_WARNING, "Refused the shared surface opacity %g.", static_cast<double>(global));
  } else if (global != m_surfaceGlobalOpacity) {
    m_surfaceGlobalOpacity = global;
    changed = true;
  }
  return changed;
}

// Hover and selection share the mesh's one selected flag, so leaving a mesh does not clear the
// flag on the chosen one. The old mesh is cleared before the new one is set: hovering the same
// mesh again turns the flag off, then on. Null just empties the slot.
void MeshManager::SetHoveredMesh(const std::shared_ptr<SurfaceMesh>& mesh, bool hand) {
  std::shared_ptr<SurfaceMesh>& slot = m_hoveredMeshes[hand ? 1 : 0];
  if (slot && slot != m_selectedMesh) slot->SetSelected(false);
  if (mesh && !mesh->IsSelected()) mesh->SetSelected(true);
  slot = mesh;
}

// Clearing comes first so that choosing the same mesh again leaves it selected. Null deselects.
void MeshManager::SetSelectedMesh(const std::shared_ptr<SurfaceMesh>& mesh) {
  if (m_selectedMesh) m_selectedMesh->SetSelected(false);
  if (mesh) mesh->SetSelected(true);
  m_selectedMesh = mesh;
}

// The map is a copy, but the tag objects in it are still the shared ones.
std::map<std::string, std::shared_ptr<MeshTag>> MeshManager::GetTags() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  return m_tagTable;
}

// Stored colours run from 0 to 255 and are returned from 0 to 1: (255, 51, 0) becomes (1, 0.2, 0).
// A saved colour wins over one set for a new mesh, and light grey is the answer when there is
// neither.
glm::vec3 MeshManager::GetMeshColor(const std::shared_ptr<SurfaceMesh>& mesh) const {
  if (!mesh) return glm::vec3(0.8f);
  const std::string name = mesh->GetName();
  if (auto it = m_savedColors.find(name); it != m_savedColors.end()) return it->second / 255.0f;
  if (auto it = m_newMeshColors.find(name); it != m_newMeshColors.end()) return it->second / 255.0f;
  return glm::vec3(0.8f);
}

// The global opacity is the starting value. With 0.5 global and tags at 0.2 and 0.8, the lowest
// rule gives 0.2 and the highest rule gives 0.8, so only under the highest rule can a tag raise a
// mesh above the global value.
float MeshManager::GetMeshOpacity(const std::shared_ptr<SurfaceMesh>& mesh) {
  float x = m_surfaceGlobalOpacity;
  if (!mesh) return std::min(x, 1.0f);
  const bool highest = ConfigManager::GetVariable<bool>("useHighestMeshTagOpacity");
  for (const std::string& tag : mesh->GetTags()) {
    // A tag without an entry is added to the map at 1. That changes nothing under the lowest rule,
    // but makes the mesh fully opaque under the highest.
    const float opacity = m_tagOpacities.try_emplace(tag, 1.0f).first->second;
    x = highest ? std::max(x, opacity) : std::min(x, opacity);
  }
  return std::min(x, 1.0f);
}

std::vector<std::string> MeshManager::GetMeshSpecificTags(const std::shared_ptr<SurfaceMesh>& mesh) const {
  if (!mesh) return {};
  try {
    return m_db.GetStringList(Key("meshSpecificTags::" + mesh->GetName()), {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The tags of mesh %s are damaged: %s", mesh->GetName().c_str(), error.what());
    return {};
  }
}

bool MeshManager::HasPendingTasks() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  return m_pendingTasks != 0;
}

// Whatever is added must be taken off again with a negative count, or HasPendingTasks stays true.
void MeshManager::AddPendingTasks(int32_t count) {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_pendingTasks += count;
}

void MeshManager::SaveMeshTransform(const glm::mat4& transform, const std::string& name) {
  m_db.PutMat4(Key("meshTransform::" + name), transform);
}

// The set's key has no "::name" part, so it stays apart from the per-mesh transforms.
void MeshManager::SaveMeshSetTransform(const glm::mat4& transform) { m_db.PutMat4(Key("meshTransform"), transform); }

bool MeshManager::HasMeshRecord(const std::string& name) const {
  // The iterator reads keys only; records may be large.
  const std::string key = Key("meshes::" + name);
  ProjectIO::DBIterator it(m_db, key.c_str());
  // The iterator may stop at a longer key: looking for "a" when only "ab" is stored can land on
  // "ab", so the whole key is compared.
  return it.IsValid() && it.GetKey() == key;
}

void MeshManager::DeleteMeshKeys(const std::string& name) {
  // An empty name would turn the keys below into bare prefixes that belong to no mesh.
  if (name.empty()) return;
  // A new kind of per-mesh record has to be added to this list, or it outlives its mesh.
  for (const char* prefix : {"meshes::", "meshBoundingBoxes::", "meshMeta::", "meshColors::", "meshSpecificTags::",
                             "meshMaterials::", "meshTransform::"}) {
    m_db.Delete((prefix + name).c_str());
  }
}

// The source is read once and held in memory while the targets are written. If it is damaged or
// has no payload, the targets keep what they have. The stop flag is looked at only at the start,
// so a copy that has begun runs to its end.
void MeshManager::CopyMeshMaterials(const std::string& source, const std::vector<std::string>& targets) {
  if (m_stop) return;
  MeshMaterialRecord record;
  try {
    record = m_db.GetMeshMaterialRecord(Key("meshMaterials::" + source), MeshMaterialRecord());
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The material of mesh %s is damaged: %s", source.c_str(), error.what());
    return;
  }
  if (record.m_payload.empty()) return;
  for (const std::string& target : targets) {
    m_db.Delete(("meshMaterials::" + target).c_str());
    m_db.PutMeshMaterialRecord(Key("meshMaterials::" + target), record);
  }
}

// Painted vertices are removed before the save so that the stored mesh no longer has them. The
// colour is the saved one, else the one set for a new mesh, else black, and the choice is
// remembered as saved. The lock covers only the colour lookup, not the database write.
void MeshManager::SavePaintedMesh(const std::shared_ptr<SurfaceMesh>& mesh) {
  if (!mesh) return;
  mesh->RemovePaintedVertices();
  const std::string name = mesh->GetName();
  glm::vec3 color;
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    auto saved = m_savedColors.find(name);
    if (saved == m_savedColors.end()) {
      // A mesh not saved before (a new one) keeps the colour it was shown in.
      auto fresh = m_newMeshColors.find(name);
      saved = m_savedColors.emplace(name, fresh != m_newMeshColors.end() ? fresh->second : glm::vec3(0.0f)).first;
    }
    color = saved->second;
  }
  mesh->SaveToProject(m_db, color, glm::mat4(1.0f));
}

// Without `save` the value still applies here and is sent to the multiplayer client, but does not
// reach the project. The whole map is sent, which matches TakeSharedOpacities replacing its map as
// a whole.
void MeshManager::SetTagOpacity(const std::string& tag, float value, bool save) {
  m_tagOpacities[tag] = value;
  if (save) m_db.PutFloat(Key("tagOpacities::" + tag), value);
  if (m_core && m_core->GetMultiplayerClient()) m_core->GetMultiplayerClient()->UpdateSurfaceTagOpacities(m_tagOpacities);
}

// Unlike a tag's opacity, this value is not written to the database here.
void MeshManager::SetSurfaceGlobalOpacity(float value) {
  m_surfaceGlobalOpacity = value;
  if (m_core && m_core->GetMultiplayerClient()) m_core->GetMultiplayerClient()->UpdateSurfaceGlobalOpacity(value);
}

std::unordered_map<std::string, glm::vec3> MeshManager::GetSavedColors() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  return m_savedColors;
}

// Expects components from 0 to 255, as GetMeshColor divides by 255.
void MeshManager::SetNewMeshColor(const std::string& name, const glm::vec3& color) {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_newMeshColors[name] = color;
}

// Save new meshes before calling this: afterwards SavePaintedMesh finds no colour for an unsaved
// mesh and stores black.
void MeshManager::ClearNewMeshColors() {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_newMeshColors.clear();
}
