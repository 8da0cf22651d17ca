/*
 * Turns calls on the project handle into calls on the shared back end behind it, and computes a
 * few results itself from those calls and the metadata database, such as the root block hash and
 * the source size. The constructors and factories bind the back end; the calls that follow pass
 * their arguments on, with no lock and no check that the handle is still bound. Close gives the
 * back end up, after which IsBound must be asked before the handle is used again. The one piece of
 * state outside the handles is the time limit for hashing, shared by the whole process.
 */
#include "projectfileio/projectio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include <glm/common.hpp>

#include "projectfileio/projectimplimaris.h"
#include "projectfileio/projectimplmouselight.h"
#include "projectfileio/projectimplstandard.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace ProjectIO {

namespace {

constexpr int64_t kDefaultBlockHashWaitMs = 60000;
// Shared by the reader and the writer of the source size. With another key, sizes already stored
// in projects would count as absent and the padded size would be returned for them.
constexpr const char* kSourceSizeKey = "sourceSize";
// One limit for the process, not one per project. It is atomic because handles on different
// threads may read it while another thread sets it. CreateBlockHash reads it once per call, so a
// change does not move a deadline already running.
std::atomic<int64_t> s_blockHashWaitMs{kDefaultBlockHashWaitMs};

}  // namespace

// An object cannot hand out its owning shared_ptr from its own constructor, so the back end is
// given it in a second step, before its memory budget is set. Close takes a use count of 1 to mean
// the last owner, so a back end that kept an owning copy of this pointer would defeat that test.
Project::Project() : m_impl(std::make_shared<ProjectImplStandard>()) {
  m_impl->SetPointer(m_impl);
  m_impl->InitMemoryReservation();
}

// Neither SetPointer nor InitMemoryReservation is called here, so the creator has to do both, as
// the two factories below do. A null pointer is accepted and gives an unbound handle.
Project::Project(std::shared_ptr<ProjectImplInterface> impl) : m_impl(std::move(impl)) {}

Project Project::CreateTestProject() { return Project(); }

// Goes through the adopting constructor, because the default one would build a standard back end
// first. That is why the two set-up steps are repeated here, in the same order as in Project().
Project Project::CreateImaris() {
  Project handle(std::make_shared<ProjectImplImaris>());
  handle.m_impl->SetPointer(handle.m_impl);
  handle.m_impl->InitMemoryReservation();
  return handle;
}

Project Project::CreateMouselight() {
  Project handle(std::make_shared<ProjectImplMouselight>());
  handle.m_impl->SetPointer(handle.m_impl);
  handle.m_impl->InitMemoryReservation();
  return handle;
}

// This and the next three are the virtual methods of the handle, so a derived handle can replace
// them. That works through a reference or pointer only: a derived handle passed by value is sliced
// to Project and ends up in these versions.
void Project::SetLiveAcquisitionDirectory(const std::string& path) { m_impl->SetLiveAcquisitionDirectory(path); }
std::string Project::GetLiveAcquisitionDirectory() { return m_impl->GetLiveAcquisitionDirectory(); }
void Project::SetLiveFilesPerImage(int count) { m_impl->SetLiveFilesPerImage(count); }
int Project::GetLiveFilesPerImage() { return m_impl->GetLiveFilesPerImage(); }

// With two handles A and B on one project, A.Close() sees a use count of 2 and merely lets go,
// while a later B.Close() sees 1 and also waits and terminates. A second Close on the same handle
// returns at once, since the pointer is already null.
void Project::Close() {
  if (!m_impl) return;
  // Other copies keep a working project: only the last one stops it. Blocks
  // the caller was told were added are written before anything stops.
  if (m_impl.use_count() == 1) {
    // Wait has to come before Terminate: once the tasks are stopped, nothing would be left to
    // write blocks that are still queued.
    m_impl->Wait();
    m_impl->Terminate();
  }
  // If this was the last owner, the back end is destroyed on this line, on the calling thread, so
  // the work of its destructor adds to the time Close takes.
  m_impl.reset();
}

void Project::Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount, int pyramidHeight) {
  m_impl->Init(dataType, channels, blockSize, frameCount, pyramidHeight);
}

// The raster and the reservation are taken by value and moved on, so the handle keeps no share of
// either once the back end has them.
bool Project::AddBlock(Raster block, int frame, int blockId, MemoryReservation reservation, bool keepInCache) {
  return m_impl->AddBlock(std::move(block), frame, blockId, std::move(reservation), keepInCache);
}

// Passes a predicate that is constantly true, so this request stays wanted until it is served. The
// raster returned may be invalid while the block is still loading; the caller tests Valid() and
// asks again, as CreateBlockHash does.
Raster Project::GetBlock(int frame, int blockId, bool load) {
  return m_impl->GetBlock(frame, blockId, load, [] { return true; });
}

// The predicate is moved into the back end. Anything it captures by reference must outlive the
// back end's use of it, which this call does not bound.
Raster Project::GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) {
  return m_impl->GetBlock(frame, blockId, load, std::move(stillWanted));
}

Raster Project::GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation, bool keepInCache) {
  return m_impl->GetBlockSynchronous(frame, blockId, std::move(reservation), keepInCache);
}

void Project::FinilizeConversion() { m_impl->FinalizeConversion(); }
void Project::Wait() { m_impl->Wait(); }
ProjectStatus Project::GetStatus() const { return m_impl->GetStatus(); }
MemoryReserver Project::GetReserver() { return m_impl->GetReserver(); }
int Project::GetFrameCount() const { return m_impl->GetFrameCount(); }
int Project::GetPyramidHeight() const { return m_impl->GetPyramidHeight(); }
int Project::GetTreeK() const { return m_impl->GetTreeK(); }
glm::ivec3 Project::GetBlockSize() { return m_impl->GetBlockSize(); }
std::string Project::GetProjectHash() const { return m_impl->GetProjectHash(); }
Channels Project::GetChannelCount() const { return m_impl->GetChannelCount(); }
DataType Project::GetDataType() const { return m_impl->GetDataType(); }
std::filesystem::path Project::GetPathToVxgFile() { return m_impl->GetPathToVxgFile(); }
uint64_t Project::GetCacheSize() { return m_impl->GetCacheSize(); }
void Project::SetMinCacheSize(uint64_t bytes) { m_impl->SetMinCacheSize(bytes); }
void Project::SetMaxCacheSize(uint64_t bytes) { m_impl->SetMaxCacheSize(bytes); }
uint64_t Project::GetMaxCacheSize() { return m_impl->GetMaxCacheSize(); }
glm::mat4 Project::GetSWCTransform() { return m_impl->GetSWCTransform(); }
glm::vec3 Project::GetVoxelSize() { return m_impl->GetVoxelSize(); }
bool Project::DoesBlockExist(int frame, int blockId) { return m_impl->DoesBlockExistInFrame(frame, blockId); }
// The same back end method serves both size queries: with the project's own voxel size it gives
// the physical extent, with a voxel size of 1 it gives a count of voxels.
glm::vec3 Project::GetProjectDimensions() { return m_impl->GetProjectDimensions(GetVoxelSize()); }

// The extent arrives as floats and the conversion to integers drops any fraction. A float holds
// whole numbers exactly up to 16777216, which bounds the size per axis that comes through
// unchanged.
glm::ivec3 Project::GetProjectDimensionsInUnitVoxels() {
  return glm::ivec3(m_impl->GetProjectDimensions(glm::vec3(1.0f)));
}

// The result is at most the padded size on each axis, and bad metadata leads to the padded size
// instead of an error, so callers can use it for geometry without a check of their own.
glm::ivec3 Project::GetSourceDimensionsInUnitVoxels() {
  const glm::ivec3 padded = GetProjectDimensionsInUnitVoxels();
  std::vector<int32_t> stored;
  try {
    // The empty default marks a project without the value, which lets the code below tell an
    // absent size from a damaged one.
    stored = GetDBAccessor().GetIntList(kSourceSizeKey, {});
  } catch (const std::exception& error) {
    // An exception from the database stops here: an unreadable size costs a warning, not the
    // caller's operation.
    LOG_WITH_POSITION(LOG_WARNING, "The source size of the project does not read (%s); the padded size is used.",
                      error.what());
    return padded;
  }
  // Absence is normal for projects not made by a conversion, so nothing is logged.
  if (stored.empty()) return padded;
  // The length is tested first, and the short circuit keeps the indexing within the list: {512,
  // 512} fails on its length, {512, 0, 64} on its second value.
  if (stored.size() != 3 || stored[0] <= 0 || stored[1] <= 0 || stored[2] <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "The source size of the project is damaged; the padded size is used.");
    return padded;
  }
  // Limited axis by axis. A stored (1000, 900, 70) in a padded (1024, 1024, 64) gives (1000, 900,
  // 64).
  return glm::min(glm::ivec3(stored[0], stored[1], stored[2]), padded);
}

// Stores the three values as given, in the order x, y, z that the reader expects. The range check
// is on the reading side, so a zero or negative size is accepted here and later reported as
// damaged.
void Project::SetSourceDimensionsInUnitVoxels(glm::ivec3 size) {
  GetDBAccessor().PutIntList(kSourceSizeKey, {size.x, size.y, size.z});
}

DBAccessor Project::GetDBAccessor() { return m_impl->GetDBAccessor(); }

void Project::AddExperiment(const std::string& name) { m_impl->AddExperiment(name); }
bool Project::DeleteExperiment(const std::string& name) { return m_impl->DeleteExperiment(name); }
void Project::SetExperiment(const std::string& name) { m_impl->SetExperiment(name); }

bool Project::CopyAnnotations(const std::string& section, const std::string& fromExperiment,
                              const std::string& toExperiment) {
  return m_impl->CopyAnnotations(section, fromExperiment, toExperiment);
}

bool Project::CopyExperiment(const std::string& fromExperiment, const std::string& toExperiment) {
  return m_impl->CopyExperiment(fromExperiment, toExperiment);
}

std::string Project::GetCurrentExperiment() { return m_impl->GetCurrentExperiment(); }
std::vector<glm::vec4> Project::GetCutplanes(const std::string& experiment) { return m_impl->GetCutplanes(experiment); }
void Project::SetCoordinateFrame(const CoordinateFrame& frame) { m_impl->SetCoordinateFrame(frame); }
int Project::GetNumberOfCounts(const std::string& experiment) { return m_impl->GetNumberOfCounts(experiment); }
// Gives no result, unlike DeleteTraces or DeleteSkeletons; GetNumberOfCounts is the way to see
// what remains.
void Project::DeleteCounts(const std::string& experiment) { m_impl->DeleteCounts(experiment); }
bool Project::ExportCountJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ExportCountJSON(experiment, path);
}
bool Project::ExportCountCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportCountCSV(experiment, path);
}
bool Project::ImportCountJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ImportCountJSON(experiment, path);
}
bool Project::ImportCountCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ImportCountCSV(experiment, path);
}
// The unnamed vector is ignored. The back end gets the project's extent at voxel size 1, the
// padded size in voxels, whatever the caller passes.
bool Project::ImportCountCSVFromVaa3D(const std::string& experiment, const std::string& path, const glm::vec3&) {
  return m_impl->ImportCountCSVFromVaa3D(experiment, path, m_impl->GetProjectDimensions(glm::vec3(1.0f)));
}
// Takes no experiment name, so the choice of experiment is left to the back end.
bool Project::ImportCountLists(const std::vector<std::vector<glm::vec3>>& lists) {
  return m_impl->ImportCountLists(lists);
}
int Project::GetNumberOfOnionSeries(const std::string& experiment) {
  return m_impl->GetNumberOfOnionSeries(experiment);
}
bool Project::DeleteOnionSeries(const std::string& experiment) { return m_impl->DeleteOnionSeries(experiment); }
bool Project::ExportOnionSeriesCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportOnionSeriesCSV(experiment, path);
}
bool Project::ImportOnionSeriesCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ImportOnionSeriesCSV(experiment, path);
}
int Project::GetNumberOfTraces(const std::string& experiment) { return m_impl->GetNumberOfTraces(experiment); }
bool Project::DeleteTraces(const std::string& experiment) { return m_impl->DeleteTraces(experiment); }
bool Project::ExportTraceJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ExportTraceJSON(experiment, path);
}
bool Project::ExportTraceCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportTraceCSV(experiment, path);
}
bool Project::ImportTraceJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ImportTraceJSON(experiment, path);
}
bool Project::ImportTraceCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ImportTraceCSV(experiment, path);
}
int Project::GetNumberOfMeasurements(const std::string& experiment) {
  return m_impl->GetNumberOfMeasurements(experiment);
}
void Project::DeleteMeasurements(const std::string& experiment) { m_impl->DeleteMeasurements(experiment); }
bool Project::ExportMeasurementJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ExportMeasurementJSON(experiment, path);
}
bool Project::ExportMeasurementCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportMeasurementCSV(experiment, path);
}
bool Project::ImportMeasurementJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ImportMeasurementJSON(experiment, path);
}
bool Project::ImportMeasurementCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ImportMeasurementCSV(experiment, path);
}
int Project::GetNumberOfSkeletonNodes(const std::string& experiment) {
  return m_impl->GetNumberOfSkeletonNodes(experiment);
}
bool Project::DeleteSkeletons(const std::string& experiment) { return m_impl->DeleteSkeletons(experiment); }
bool Project::ExportSkeletonHOC(const std::string& experiment, const std::string& path) {
  return m_impl->ExportSkeletonHOC(experiment, path);
}
bool Project::ExportSkeletonSWC(const std::string& experiment, const std::string& path) {
  return m_impl->ExportSkeletonSWC(experiment, path);
}
bool Project::ExportSkeletonCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportSkeletonCSV(experiment, path);
}
bool Project::ExportAdjacencyListCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ExportAdjacencyListCSV(experiment, path);
}
bool Project::ImportSkeletonSWC(const std::string& experiment, const std::vector<std::string>& fileNames) {
  return m_impl->ImportSkeletonSWC(experiment, fileNames);
}
// Unlike the count import from the same program, this one passes the caller's extent through, so
// the argument does matter here.
bool Project::ImportSkeletonSWCFromVaa3D(const std::string& experiment, const std::string& path, const glm::vec3& extent) {
  return m_impl->ImportSkeletonSWCFromVaa3D(experiment, path, extent);
}
bool Project::ImportSkeletonHOC(const std::string& experiment, const std::vector<std::string>& fileNames) {
  return m_impl->ImportSkeletonHOC(experiment, fileNames);
}
bool Project::ImportSWCGraph(const SWCP::Graph& graph) { return m_impl->ImportSWCGraph(graph); }
bool Project::SetPDB(const std::string& experiment, const std::string& name, const glm::mat4& transform) {
  return m_impl->SetPDB(experiment, name, transform);
}
std::vector<std::string> Project::GetPDBs(const std::string& experiment) { return m_impl->GetPDBs(experiment); }
bool Project::DeletePDB(const std::string& experiment, const std::string& name) {
  return m_impl->DeletePDB(experiment, name);
}
void Project::EmbedPDBs(const std::string& experiment) { m_impl->EmbedPDBs(experiment); }
int Project::GetNumberOfReviewedMeshes(const std::string& experiment) {
  return m_impl->GetNumberOfReviewedMeshes(experiment);
}
bool Project::DeleteMeshReview(const std::string& experiment) { return m_impl->DeleteMeshReview(experiment); }
bool Project::ExportMeshReviewJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ExportMeshReviewJSON(experiment, path);
}
bool Project::ImportMeshReviewJSON(const std::string& experiment, const std::string& path) {
  return m_impl->ImportMeshReviewJSON(experiment, path);
}

// The files come as one string that is passed on unparsed, so its format is a matter for the back
// end. The synchronous variant below takes a list of paths instead.
bool Project::ImportMeshOBJs(const std::string& experiment, const std::string& paths) {
  return m_impl->ImportMeshOBJs(experiment, paths);
}
bool Project::ImportMeshOBJsSync(const std::string& experiment,
                                 const std::vector<std::filesystem::path>& paths) {
  return m_impl->ImportMeshOBJsSync(experiment, paths);
}
bool Project::ExportMeshOBJs(const std::string& experiment, const std::string& names,
                             const std::string& paths) {
  return m_impl->ExportMeshOBJs(experiment, names, paths);
}
// This call and the four progress queries after it name no experiment or job. They concern
// whatever mesh transfer the shared back end has, so copies of the handle on other threads can
// watch or cancel it.
void Project::CancelMeshIO() {
  m_impl->CancelMeshIO();
}
float Project::GetMeshIOPercentage() {
  return m_impl->GetMeshIOPercentage();
}
std::string Project::GetMeshIOName() {
  return m_impl->GetMeshIOName();
}
std::pair<int, int> Project::GetMeshIOItemizedProgress() {
  return m_impl->GetMeshIOItemizedProgress();
}
std::vector<std::string> Project::GetMeshIOFailures() {
  return m_impl->GetMeshIOFailures();
}
std::map<std::string, std::pair<int, int>> Project::GetMeshNamesAndSizes(const std::string& experiment) {
  return m_impl->GetMeshNamesAndSizes(experiment);
}
void Project::DeleteMeshByName(const std::string& experiment, const std::string& name) {
  m_impl->DeleteMeshByName(experiment, name);
}
void Project::RenameMesh(const std::string& experiment, const std::string& oldName,
                         const std::string& newName) {
  m_impl->RenameMesh(experiment, oldName, newName);
}
bool Project::DeleteAllMeshes(const std::string& experiment) {
  return m_impl->DeleteAllMeshes(experiment);
}
bool Project::SetMeshColor(const std::string& experiment, const std::string& name, int color) {
  return m_impl->SetMeshColor(experiment, name, color);
}
bool Project::RandomizeMeshColors(const std::string& experiment) {
  return m_impl->RandomizeMeshColors(experiment);
}
std::map<std::string, int> Project::GetMeshColors(const std::string& experiment) {
  return m_impl->GetMeshColors(experiment);
}
std::vector<std::string> Project::GetTags(const std::string& experiment) {
  return m_impl->GetTags(experiment);
}
bool Project::CreateTag(const std::string& experiment, const std::string& tag) {
  return m_impl->CreateTag(experiment, tag);
}
bool Project::DeleteTag(const std::string& experiment, const std::string& tag) {
  return m_impl->DeleteTag(experiment, tag);
}
bool Project::AddTagToMesh(const std::string& experiment, const std::string& tag, const std::string& mesh) {
  return m_impl->AddTagToMesh(experiment, tag, mesh);
}
bool Project::RemoveTagFromMesh(const std::string& experiment, const std::string& tag,
                                const std::string& mesh) {
  return m_impl->RemoveTagFromMesh(experiment, tag, mesh);
}
std::vector<std::string> Project::GetMeshTags(const std::string& experiment, const std::string& mesh) {
  return m_impl->GetMeshTags(experiment, mesh);
}
void Project::SetTagOpacity(const std::string& experiment, const std::string& tag, float opacity) {
  m_impl->SetTagOpacity(experiment, tag, opacity);
}

// Sets the three values in one call; they are read back one at a time by the getters below.
bool Project::SetDVIDFields(const std::string& experiment, const std::string& server, const std::string& uuid,
                            const std::string& dataTypeName) {
  return m_impl->SetDVIDFields(experiment, server, uuid, dataTypeName);
}

std::string Project::GetDVIDServer(const std::string& experiment) { return m_impl->GetDVIDServer(experiment); }
std::string Project::GetDVIDUUID(const std::string& experiment) { return m_impl->GetDVIDUUID(experiment); }
std::string Project::GetDVIDDataTypeName(const std::string& experiment) {
  return m_impl->GetDVIDDataTypeName(experiment);
}
bool Project::CreateLabel(const std::string& experiment, const std::string& label) {
  return m_impl->CreateLabel(experiment, label);
}
bool Project::DeleteLabel(const std::string& experiment, const std::string& label) {
  return m_impl->DeleteLabel(experiment, label);
}
std::vector<std::string> Project::GetLabels(const std::string& experiment) { return m_impl->GetLabels(experiment); }
void Project::SetCitation(const std::string& text) { m_impl->SetCitation(text); }
std::string Project::GetCitation() { return m_impl->GetCitation(); }
int Project::GetNumberOfMVDPoints(const std::string& experiment) { return m_impl->GetNumberOfMVDPoints(experiment); }
bool Project::ImportMultivariateDataCSV(const std::string& experiment, const std::string& path) {
  return m_impl->ImportMultivariateDataCSV(experiment, path);
}
bool Project::DeleteMultivariateData(const std::string& experiment) {
  return m_impl->DeleteMultivariateData(experiment);
}
glm::vec3 Project::GetMinROIPoint(const std::string& experiment, int id) {
  return m_impl->GetMinROIPoint(experiment, id);
}
glm::vec3 Project::GetMaxROIPoint(const std::string& experiment, int id) {
  return m_impl->GetMaxROIPoint(experiment, id);
}
void Project::SetAcquisitionCoordinate(const glm::vec3& coordinate) { m_impl->SetAcquisitionCoordinate(coordinate); }
glm::vec3 Project::GetAcquisitionCoordinate() { return m_impl->GetAcquisitionCoordinate(); }
std::string Project::GetProjectName() { return m_impl->GetProjectName(); }
Raster Project::GetMaskRaster(const std::string& experiment, const glm::ivec3& size, int id) {
  return m_impl->GetMaskRaster(experiment, size, id);
}
// The block size is fetched here and passed along as the size to store at. The argument order
// differs from GetMaskRaster: the id comes before the experiment.
bool Project::SetMaskRaster(const Raster& raster, int id, const std::string& experiment) {
  return m_impl->SetMaskRaster(raster, id, experiment, m_impl->GetBlockSize());
}
std::string Project::GetBlockHash() { return m_impl->GetBlockHash(); }
void Project::SetBlockHash(const std::string& hash) { m_impl->SetBlockHash(hash); }
void Project::ApplyWindowDefaults(const std::string& window) { m_impl->ApplyWindowDefaults(window); }
float Project::GetGrayLevelDensityRatio() { return m_impl->GetGrayLevelDensityRatio(); }
void Project::SetGrayLevelDensityRatio(float ratio) { m_impl->SetGrayLevelDensityRatio(ratio); }
uint16_t Project::GetMedianFilterSize() { return m_impl->GetMedianFilterSize(); }
void Project::SetMedianFilterSize(uint16_t size) { m_impl->SetMedianFilterSize(size); }
float Project::GetSampleWeight() { return m_impl->GetSampleWeight(); }
void Project::SetSampleWeight(float weight) { m_impl->SetSampleWeight(weight); }
bool Project::GetUseDensityRatio() { return m_impl->GetUseDensityRatio(); }
void Project::SetUseDensityRatio(bool use) { m_impl->SetUseDensityRatio(use); }
uint64_t Project::GetTotalGrayLevelEstimate(int channel) { return m_impl->GetTotalGrayLevelEstimate(channel); }

// Asks for the block once with loading on, then polls with loading off until it is valid or the
// time is up. The calling thread is blocked meanwhile, and the hash is stored through SetBlockHash
// only on success.
void Project::CreateBlockHash() {
  // A zero block size means that no block tree has been described yet. Without this test the call
  // would wait out the whole limit for a block that cannot exist.
  if (GetBlockSize() == glm::ivec3(0)) return;
  // The only request that starts a load. If the block is in the cache already, it comes back valid
  // and the loop below is skipped without a pause.
  Raster raster = GetBlock(0, 0, true);
  // Poll the cache while the back end loads the block, with a pause and a
  // limit: a block that never arrives must not hold the caller forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetBlockHashWaitMs());
  while (!raster.Valid()) {
    // Tested before the pause, so a limit of zero gives up on the first pass. The steady clock
    // keeps the wait the same length when the system time is changed.
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_WITH_POSITION(LOG_ERROR, "Block hash not created: the root block of %s could not be loaded.",
                        GetProjectName().c_str());
      // Leaves any hash stored earlier as it was.
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Loading is off here so that each pass only looks for the result and does not queue another
    // load of the same block.
    raster = GetBlock(0, 0, false);
  }
  // Hashes the raster as one run of bytes from its first scan line, so the rows must lie next to
  // each other in memory. The length is narrowed to unsigned, which holds block sizes below 4 GiB;
  // a 64 x 64 x 64 block of 16-bit values is 524288 bytes.
  SetBlockHash(sha256(raster.GetScanLinePtr(0, 0), static_cast<unsigned>(raster.GetDataSize())));
}

// Copies the active renderer, the palette and the "renders" section from the other project's
// current experiment to this one's. The two experiments may have different names, so each key is
// built once per side.
void Project::CopyShaderSettingsFromProject(Project& other) {
  DBAccessor source = other.GetDBAccessor();
  DBAccessor destination = GetDBAccessor();
  const std::string& sourceExperiment = source.GetCurrentExperiment();
  const std::string& destinationExperiment = destination.GetCurrentExperiment();
  // A missing value reads as an empty string and is written all the same, so the destination does
  // not keep its former renderer.
  const std::string renderer =
      source.GetValueOrDefault(DBAccessor::MakeKey(sourceExperiment, "activeRenderer"), std::string());
  destination.PutString(DBAccessor::MakeKey(destinationExperiment, "activeRenderer"), renderer);

  std::string palette;
  // Stays 0 when the source has no palette or one shorter than four bytes, and that 0 then
  // replaces the destination's palette. From a longer value the first four bytes are used.
  int32_t paletteValue = 0;
  if (source.Get(DBAccessor::MakeKey(sourceExperiment, "palette").c_str(), palette) && palette.size() >= 4)
    std::memcpy(&paletteValue, palette.data(), 4);
  // The length of 4 is given explicitly because the integer may contain zero bytes. On a
  // little-endian machine 3 is stored as 03 00 00 00, and without the length the string would end
  // after its first byte.
  destination.Put(DBAccessor::MakeKey(destinationExperiment, "palette").c_str(),
                  std::string(reinterpret_cast<const char*>(&paletteValue), 4));

  const std::string stored = destination.ReadCurrentExperiment();
  // Only the destination experiment is named here; the source side is given as an accessor,
  // without an experiment.
  destination.CopySectionFrom("renders", stored, source);
}

// Lists the regions of the current experiment by scanning the keys under one prefix. The ids come
// back in ascending order, and an id stored twice appears twice.
std::vector<int> Project::GetRoiIDList() {
  DBAccessor db = GetDBAccessor();
  // The experiment is part of the prefix, which keeps the regions of other experiments out of the
  // list.
  const std::string prefix = DBAccessor::MakeKey(db.GetCurrentExperiment(), "roiMeta::");
  std::vector<int> ids;
  // The loop does not compare keys itself: it relies on IsValid turning false after the last key
  // with the prefix. The accessor is a named local so that it outlives the iterator.
  for (DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    // An empty value holds no integer to read, so the entry is passed over.
    if (it.IsValueEmpty()) continue;
    // The id is taken from the value, not parsed out of the key.
    ids.push_back(detail::ReadInt(it.GetValueFile()));
  }
  // Keys need not come in numeric order: compared as text, "10" stands before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The older spelling is converted on reading only; the stored bytes stay as they are. In the
// replacement the second escape ends at the "m", which is no hex digit, so the result is the three
// bytes CE BC 6D.
std::string Project::GetVoxelUnit() {
  const std::string unit = GetDBAccessor().GetValueOrDefault("voxelUnit", std::string("??"));
  // Written by older hosts in the Western code page: micro sign, "m".
  if (unit == std::string("\xB5m", 2)) return "\xCE\xBCm";
  return unit;
}

void Project::SetVoxelUnit(const std::string& unit) { GetDBAccessor().PutString("voxelUnit", unit); }
// Written straight to the metadata database, as is the unit above, whereas GetVoxelSize asks the
// back end.
void Project::SetVoxelSize(const glm::vec3& size) { GetDBAccessor().PutVec3("voxelSize", size); }

// A closed database gives the same empty string as a project without a time stamp, so a caller
// cannot tell the two apart.
std::string Project::GetProjectCreationTime() {
  DBAccessor db = GetDBAccessor();
  if (!db.IsOpen()) return {};
  return db.GetValueOrDefault("creationTimestamp", std::string());
}

// Each call replaces the stored time, so it belongs where a project is created, not where one is
// opened.
void Project::SetProjectCreationTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The reentrant form fills the local structure, where std::gmtime would use a buffer shared
  // between threads. The time must be UTC, because the format below ends in a literal Z.
  gmtime_r(&now, &utc);
  // Four-digit years give 20 characters and a terminator: 10 for the date, the T, 8 for the time
  // and the Z. A longer format must still fit, since strftime leaves the contents unspecified when
  // it runs out of room.
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%TZ", &utc);
  GetDBAccessor().PutString("creationTimestamp", text);
}

int64_t Project::GetBlockHashWaitMs() { return s_blockHashWaitMs.load(); }
// Takes the value unchecked. With zero or a negative number, CreateBlockHash succeeds only if its
// first request returns the block at once; with 250 it polls for about a quarter of a second.
void Project::SetBlockHashWaitMs(int64_t milliseconds) { s_blockHashWaitMs.store(milliseconds); }

}  // namespace ProjectIO
