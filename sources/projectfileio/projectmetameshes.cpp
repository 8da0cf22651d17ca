// ProjectMeta: the meshes of an experiment, their tags, and the mesh file
// jobs, which run on a MeshManager of their own.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshrecord.h"
#include "projectfileio/projectmeta.h"
#include "qxframework/qxassert.h"

namespace ProjectIO {

namespace {

// The record prefixes of one mesh, in deletion order.
constexpr const char* kMeshPrefixes[] = {
    "meshes::",        "meshMeta::",     "meshSpecificTags::", "meshColors::", "meshBoundingBoxes::",
    "meshMaterials::", "meshTransform::"};
// What DeleteAllMeshes clears: the transforms stay.
constexpr size_t kClearedPrefixCount = 6;

// Pieces between runs of CR and LF; empty pieces are no entries.
std::vector<std::string> SplitLines(const std::string& text) {
  // Each pass skips a run of line breaks, then takes the text up to the next one. For
  // "a.obj\r\n\nb.obj" the first pass takes characters 0 to 4, the second starts at 8 and runs to
  // the end, and the result is a.obj and b.obj.
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of("\r\n", at);
    // Text that ends in line breaks, or consists of nothing else, stops here without adding an
    // empty entry.
    if (start == std::string::npos) break;
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

std::vector<std::filesystem::path> SplitPaths(const std::string& text) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& piece : SplitLines(text)) paths.emplace_back(piece);
  return paths;
}

// Truncation that stays defined for values outside int32 and NaN.
int32_t TruncateToInt(float value) {
  // NaN needs its own test because std::clamp passes it through and converting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // The upper bound is the largest float below 2^31. Writing 2147483647 as a float would round it
  // up to 2147483648, which no longer fits in int32.
  return static_cast<int32_t>(std::clamp(value, -2147483648.0f, 2147483520.0f));
}

// The mesh names under "<experiment>::<section>", in key order. The name is
// all of the key after the section, as the mesh manager stores it, so names
// holding ':' stay whole.
std::vector<std::string> MeshNamesIn(const DBAccessor& db, const std::string& section) {
  const std::string prefix = db.ExperimentKey(section);
  std::vector<std::string> names;
  for (DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next())
    names.push_back(it.GetKey().substr(prefix.size()));
  return names;
}

}  // namespace

bool ProjectMeta::IsMeshIOJobRunning() {
  // A manager may still be held after its job has ended, so the pointer alone does not mean that
  // work is going on.
  return m_meshIOJob && m_meshIOJob->GetIOState() == MeshManager::IOState::Running;
}

MeshManager& ProjectMeta::NewMeshIOJob() {
  // Releasing the previous manager stops and joins its job.
  m_meshIOJob = std::make_shared<MeshManager>();
  // Failures saved from the previous job are dropped here, so a later query cannot mix them with
  // those of the new one. The caller must have selected the experiment already, since the manager
  // receives the accessor right after this.
  m_meshIOFailures.clear();
  m_meshIOJob->InjectDB(m_dbAccessor);
  return *m_meshIOJob;
}

bool ProjectMeta::ImportMeshOBJs(const std::string& experiment, const std::string& paths) {
  // A new job replaces the last one, which is stopped before the experiment changes.
  m_meshIOJob.reset();
  // When the selection fails, the old job is already gone and no new one takes its place. Saved
  // failures of an earlier job stay readable, because only NewMeshIOJob clears them.
  if (!SelectExperiment(experiment)) return false;
  return NewMeshIOJob().StartImport(SplitPaths(paths));
}

bool ProjectMeta::ImportMeshOBJsSync(const std::string& experiment,
                                     const std::vector<std::filesystem::path>& paths) {
  // A new job replaces the last one, which is stopped before the experiment changes.
  m_meshIOJob.reset();
  if (!SelectExperiment(experiment)) return false;
  // The manager stays in m_meshIOJob after the import returns, so the progress and failure getters
  // can still be asked about it.
  return NewMeshIOJob().ImportMeshFiles(paths);
}

bool ProjectMeta::ExportMeshOBJs(const std::string& experiment, const std::string& names,
                                 const std::string& paths) {
  // A new job replaces the last one, which is stopped before the experiment changes.
  m_meshIOJob.reset();
  if (!SelectExperiment(experiment)) return false;
  // Names and paths are split by the same rule. An empty line is dropped and does not hold a
  // place, so the entries after it move up by one.
  return NewMeshIOJob().StartObjExport(SplitLines(names), SplitPaths(paths));
}

void ProjectMeta::CancelMeshIO() {
  // The manager is kept after the request, which lets the getters go on answering until a poll
  // sees 100 or another job replaces it.
  if (m_meshIOJob) m_meshIOJob->CancelIO();
}

// Polling this also ends the job: the first call that sees 100 saves the failures, releases the
// manager and returns the 100. Later calls find no job and return 0, so a caller has to act on the
// first full reading.
float ProjectMeta::GetMeshIOPercentage() {
  if (!m_meshIOJob) return 0.0f;
  const float percentage = m_meshIOJob->GetIOPercentage();
  if (percentage >= 100.0f) {
    // The host learns of failed items after the job is gone.
    m_meshIOFailures = m_meshIOJob->GetIOFailures();
    m_meshIOJob.reset();
  }
  return percentage;
}

std::string ProjectMeta::GetMeshIOName() {
  return m_meshIOJob ? m_meshIOJob->GetIOName() : std::string();
}

std::pair<int, int> ProjectMeta::GetMeshIOItemizedProgress() {
  return m_meshIOJob ? m_meshIOJob->GetIOItemizedProgress() : std::pair<int, int>(0, 0);
}

std::vector<std::string> ProjectMeta::GetMeshIOFailures() {
  // A held manager answers for itself. Once GetMeshIOPercentage has released it, the saved copy
  // takes over, so the answer survives the end of the job.
  return m_meshIOJob ? m_meshIOJob->GetIOFailures() : m_meshIOFailures;
}

std::map<std::string, std::pair<int, int>> ProjectMeta::GetMeshNamesAndSizes(const std::string& experiment) {
  std::map<std::string, std::pair<int, int>> sizes;
  if (!SelectExperiment(experiment)) return sizes;
  // The meshMeta records serve as the index of meshes, so a mesh without one does not appear. The
  // geometry itself is not read.
  for (const std::string& name : MeshNamesIn(m_dbAccessor, "meshMeta::")) {
    // Listings read what a user's project holds: a damaged record is named
    // and listed with the default instead of ending the listing.
    const glm::ivec2 size =
        m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("meshMeta::" + name), glm::ivec2(0));
    sizes[name] = {size.x, size.y};
  }
  return sizes;
}

void ProjectMeta::DeleteMeshByName(const std::string& experiment, const std::string& name) {
  if (!SelectExperiment(experiment)) return;
  // Removes all seven records of the mesh, its transform included, whereas DeleteAllMeshes stops
  // before the transforms.
  for (const char* prefix : kMeshPrefixes) m_dbAccessor.Delete((prefix + name).c_str());
}

void ProjectMeta::RenameMesh(const std::string& experiment, const std::string& oldName,
                             const std::string& newName) {
  if (!SelectExperiment(experiment)) return;
  // Without this return, renaming a mesh to its own name would be refused below as a clash with
  // itself.
  if (oldName == newName) return;
  auto key = [this](const char* prefix, const std::string& name) {
    return m_dbAccessor.ExperimentKey(prefix + name);
  };
  std::string existing;
  // Either record alone is enough to make the new name taken, since writing over it would destroy
  // another mesh's data. The fetched bytes are not used, only whether Get succeeds.
  if (m_dbAccessor.Get(key("meshes::", newName).c_str(), existing) ||
      m_dbAccessor.Get(key("meshMeta::", newName).c_str(), existing)) {
    LogMessage(LOG_WARNING, "Mesh %s not renamed: a mesh called %s exists", oldName.c_str(), newName.c_str());
    return;
  }
  // Everything is read before anything is written, so a read that throws leaves both names as they
  // were. Attributes that were never stored come back as the defaults given here, such as the
  // identity transform.
  const MeshRecord geometry = m_dbAccessor.GetMeshRecord(key("meshes::", oldName), MeshRecord());
  const glm::ivec2 sizes = m_dbAccessor.GetIVec2(key("meshMeta::", oldName), glm::ivec2(0));
  const std::vector<std::string> tags = m_dbAccessor.GetStringList(key("meshSpecificTags::", oldName), {});
  const MeshMaterialRecord material = m_dbAccessor.GetMeshMaterialRecord(key("meshMaterials::", oldName), {});
  const glm::mat4 transform = m_dbAccessor.GetMat4(key("meshTransform::", oldName), glm::mat4(1.0f));
  const glm::vec3 color = m_dbAccessor.GetVec3(key("meshColors::", oldName), glm::vec3(0.0f));
  using Box = std::pair<glm::vec3, glm::vec3>;
  const Box box =
      m_dbAccessor.GetValue(key("meshBoundingBoxes::", oldName), Box(glm::vec3(0.0f), glm::vec3(0.0f)));

  m_dbAccessor.PutMeshRecord(key("meshes::", newName), geometry);
  m_dbAccessor.PutIVec2(key("meshMeta::", newName), sizes);
  m_dbAccessor.PutStringList(key("meshSpecificTags::", newName), tags);
  m_dbAccessor.PutBounds(key("meshBoundingBoxes::", newName), box);
  m_dbAccessor.PutMeshMaterialRecord(key("meshMaterials::", newName), material);
  m_dbAccessor.PutMat4(key("meshTransform::", newName), transform);
  // Black stands for "no colour stored", because it is the default used in the read above. Writing
  // it would give an uncoloured mesh a colour record, and GetMeshColors would then list it.
  if (color != glm::vec3(0.0f)) m_dbAccessor.PutVec3(key("meshColors::", newName), color);
  // The old records go last, after the copy under the new name has been written, so the mesh
  // exists under at least one name throughout.
  DeleteMeshByName(experiment, oldName);
}

bool ProjectMeta::DeleteAllMeshes(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  bool deleted = false;
  // Relies on the order of kMeshPrefixes: the first six entries are cleared, and the transform has
  // to stay last. The returned value is that of the sixth deletion.
  for (size_t i = 0; i < kClearedPrefixCount; ++i) deleted = m_dbAccessor.DeleteSection(kMeshPrefixes[i]);
  return deleted;
}

bool ProjectMeta::SetMeshColor(const std::string& experiment, const std::string& name, int color) {
  if (!SelectExperiment(experiment)) return false;
  // The colour is unpacked from 0xRRGGBB into components from 0 to 255, so 0xFF8000 becomes (255,
  // 128, 0). Bits above the lowest 24 are ignored, which lets a value from GetMeshColors be passed
  // back in.
  const glm::vec3 rgb(static_cast<float>((color >> 16) & 255), static_cast<float>((color >> 8) & 255),
                      static_cast<float>(color & 255));
  m_dbAccessor.PutVec3(m_dbAccessor.ExperimentKey("meshColors::" + name), rgb);
  return true;
}

bool ProjectMeta::RandomizeMeshColors(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  const std::vector<std::string> names = MeshNamesIn(m_dbAccessor, "meshMeta::");
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Only the starting point, from 0 to 253, is random. The meshes then take consecutive palette
  // entries in key order: with a start of 10, three meshes get 10, 11 and 12.
  const int start = std::rand() % 254;
  for (size_t k = 0; k < names.size(); ++k)
    m_dbAccessor.PutVec3(m_dbAccessor.ExperimentKey("meshColors::" + names[k]),
                         GetPaletteColor(start + static_cast<int>(k)));
  return true;
}

std::map<std::string, int> ProjectMeta::GetMeshColors(const std::string& experiment) {
  std::map<std::string, int> colors;
  if (!SelectExperiment(experiment)) return colors;
  // Only meshes with a colour record are listed. One that was never coloured is missing from the
  // map and does not appear as black.
  for (const std::string& name : MeshNamesIn(m_dbAccessor, "meshColors::")) {
    const glm::vec3 c =
        m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("meshColors::" + name), glm::vec3(0.0f));
    // Wrapping int32 arithmetic: the top byte becomes 255 for 0 to 255 components.
    const uint32_t packed = (static_cast<uint32_t>(TruncateToInt(c.x)) << 16) +
                            (static_cast<uint32_t>(TruncateToInt(c.y)) << 8) +
                            static_cast<uint32_t>(TruncateToInt(c.z)) - 16777216u;
    // For (255, 128, 0) the sum is 16744448, and subtracting 16777216 gives -32768, which is
    // 0xFFFF8000 as int32. The unsigned type makes the wrap below zero well defined.
    colors[name] = static_cast<int32_t>(packed);
  }
  return colors;
}

std::vector<std::string> ProjectMeta::GetTags(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return {};
  return m_dbAccessor.GetStringList(m_dbAccessor.ExperimentKey("meshTags"), {});
}

bool ProjectMeta::CreateTag(const std::string& experiment, const std::string& tag) {
  if (!SelectExperiment(experiment)) return false;
  const std::string key = m_dbAccessor.ExperimentKey("meshTags");
  std::vector<std::string> tags = m_dbAccessor.GetStringList(key, {});
  // Refusing a tag that exists keeps the list free of duplicates, which is why DeleteTag can stop
  // at the first match.
  if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return false;
  tags.push_back(tag);
  m_dbAccessor.PutStringList(key, tags);
  return true;
}

bool ProjectMeta::DeleteTag(const std::string& experiment, const std::string& tag) {
  if (!SelectExperiment(experiment)) return false;
  const std::string key = m_dbAccessor.ExperimentKey("meshTags");
  std::vector<std::string> tags = m_dbAccessor.GetStringList(key, {});
  const auto found = std::find(tags.begin(), tags.end(), tag);
  if (found == tags.end()) return false;
  // The opacity belongs to the tag and goes with it, so a tag created later under the same name
  // does not inherit the old value. This changes only the store, so the iterator into the local
  // list stays valid for the erase.
  m_dbAccessor.Delete(("tagOpacities::" + tag).c_str());
  tags.erase(found);
  m_dbAccessor.PutStringList(key, tags);
  return true;
}

bool ProjectMeta::AddTagToMesh(const std::string& experiment, const std::string& tag,
                               const std::string& mesh) {
  if (!SelectExperiment(experiment)) return false;
  const std::vector<std::string> defined =
      m_dbAccessor.GetStringList(m_dbAccessor.ExperimentKey("meshTags"), {});
  // A mesh can only be given a tag that the experiment defines, so CreateTag has to come first.
  if (std::find(defined.begin(), defined.end(), tag) == defined.end()) return false;
  const std::string key = m_dbAccessor.ExperimentKey("meshSpecificTags::" + mesh);
  std::vector<std::string> tags = m_dbAccessor.GetStringList(key, {});
  // Adding a tag the mesh already has leaves one entry and still returns true, unlike CreateTag,
  // which returns false for a duplicate.
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  m_dbAccessor.PutStringList(key, tags);
  return true;
}

bool ProjectMeta::RemoveTagFromMesh(const std::string& experiment, const std::string& tag,
                                    const std::string& mesh) {
  if (!SelectExperiment(experiment)) return false;
  // Only the mesh's own list is consulted, so a tag can be taken off whether or not the experiment
  // still defines it. False means that the mesh did not carry it.
  const std::string key = m_dbAccessor.ExperimentKey("meshSpecificTags::" + mesh);
  std::vector<std::string> tags = m_dbAccessor.GetStringList(key, {});
  const auto found = std::find(tags.begin(), tags.end(), tag);
  if (found == tags.end()) return false;
  tags.erase(found);
  m_dbAccessor.PutStringList(key, tags);
  return true;
}

std::vector<std::string> ProjectMeta::GetMeshTags(const std::string& experiment, const std::string& mesh) {
  if (!SelectExperiment(experiment)) return {};
  return m_dbAccessor.GetStringList(m_dbAccessor.ExperimentKey("meshSpecificTags::" + mesh), {});
}

void ProjectMeta::SetTagOpacity(const std::string& experiment, const std::string& tag, float opacity) {
  if (!SelectExperiment(experiment)) return;
  // The key has to match the one DeleteTag removes. The value is stored as given, without a range
  // check or a test that the tag is defined.
  m_dbAccessor.PutFloat(m_dbAccessor.ExperimentKey("tagOpacities::" + tag), opacity);
}

}  // namespace ProjectIO
