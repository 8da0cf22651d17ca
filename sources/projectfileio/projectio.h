// ProjectIO::Project: the value handle through which the rest of the system
// reaches a project.
//
// Copies share one implementation (a back end); it lives until the last
// handle or task holding it lets go, and its destructor then packs the
// metadata. The handle has no lock: copies may be made and dropped on any
// thread, but one handle object is used by one thread at a time. Every
// operation except assignment and destruction needs a bound handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "projectfileio/coordinateframe.h"
#include "projectfileio/projectimplinterface.h"

namespace ProjectIO {

class Project {
 public:
  // A standard back end with no file (PS_INVALID), its memory budget set.
  Project();
  // Adopts an implementation as it is (already set up by its creator).
  explicit Project(std::shared_ptr<ProjectImplInterface> impl);
  // The same as Project().
  static Project CreateTestProject();
  // A handle on a new Imaris or MouseLight back end, its memory budget set
  // (opened by OpenProject and OpenMouselight).
  static Project CreateImaris();
  static Project CreateMouselight();
  Project(const Project& other) = default;
  Project(Project&& other) noexcept = default;
  Project& operator=(const Project& other) = default;
  Project& operator=(Project&& other) noexcept = default;
  ~Project() = default;

  virtual void SetLiveAcquisitionDirectory(const std::string& path);
  virtual std::string GetLiveAcquisitionDirectory();
  virtual void SetLiveFilesPerImage(int count);
  virtual int GetLiveFilesPerImage();

  bool IsBound() const { return m_impl != nullptr; }
  // Empties this handle. Other copies keep the project fully open (loads,
  // writes, metadata); closing the last one lets every block added so far
  // reach the file, stops the implementation's tasks and lets it end.
  void Close();

  // Block and geometry operations.
  void Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount, int pyramidHeight);
  bool AddBlock(Raster block, int frame, int blockId, MemoryReservation reservation, bool keepInCache);
  Raster GetBlock(int frame, int blockId, bool load);
  Raster GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted);
  Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation, bool keepInCache = true);
  void FinilizeConversion();
  void Wait();
  ProjectStatus GetStatus() const;
  MemoryReserver GetReserver();
  int GetFrameCount() const;
  int GetPyramidHeight() const;
  int GetTreeK() const;
  glm::ivec3 GetBlockSize();
  std::string GetProjectHash() const;
  Channels GetChannelCount() const;
  DataType GetDataType() const;
  std::filesystem::path GetPathToVxgFile();
  uint64_t GetCacheSize();
  void SetMinCacheSize(uint64_t bytes);
  void SetMaxCacheSize(uint64_t bytes);
  uint64_t GetMaxCacheSize();
  glm::mat4 GetSWCTransform();
  glm::vec3 GetVoxelSize();
  bool DoesBlockExist(int frame, int blockId);
  // The physical extent of the block pyramid (voxel size from the project).
  glm::vec3 GetProjectDimensions();
  // The padded pyramid size in voxels.
  glm::ivec3 GetProjectDimensionsInUnitVoxels();
  // The size in voxels of the source the project was converted from (the
  // project value "sourceSize", three int32), inside the padded pyramid; the
  // padded size when the project holds no usable value (older projects,
  // projects not made by a conversion).
  glm::ivec3 GetSourceDimensionsInUnitVoxels();
  void SetSourceDimensionsInUnitVoxels(glm::ivec3 size);
  DBAccessor GetDBAccessor();

  // Metadata.
  void AddExperiment(const std::string& name);
  bool DeleteExperiment(const std::string& name);
  void SetExperiment(const std::string& name);
  bool CopyAnnotations(const std::string& section, const std::string& fromExperiment, const std::string& toExperiment);
  bool CopyExperiment(const std::string& fromExperiment, const std::string& toExperiment);
  std::string GetCurrentExperiment();
  std::vector<glm::vec4> GetCutplanes(const std::string& experiment);
  void SetCoordinateFrame(const CoordinateFrame& frame);
  int GetNumberOfCounts(const std::string& experiment);
  void DeleteCounts(const std::string& experiment);
  bool ExportCountJSON(const std::string& experiment, const std::string& path);
  bool ExportCountCSV(const std::string& experiment, const std::string& path);
  bool ImportCountJSON(const std::string& experiment, const std::string& path);
  bool ImportCountCSV(const std::string& experiment, const std::string& path);
  bool ImportCountCSVFromVaa3D(const std::string& experiment, const std::string& path, const glm::vec3&);
  bool ImportCountLists(const std::vector<std::vector<glm::vec3>>& lists);
  int GetNumberOfOnionSeries(const std::string& experiment);
  bool DeleteOnionSeries(const std::string& experiment);
  bool ExportOnionSeriesCSV(const std::string& experiment, const std::string& path);
  bool ImportOnionSeriesCSV(const std::string& experiment, const std::string& path);
  int GetNumberOfTraces(const std::string& experiment);
  bool DeleteTraces(const std::string& experiment);
  bool ExportTraceJSON(const std::string& experiment, const std::string& path);
  bool ExportTraceCSV(const std::string& experiment, const std::string& path);
  bool ImportTraceJSON(const std::string& experiment, const std::string& path);
  bool ImportTraceCSV(const std::string& experiment, const std::string& path);
  int GetNumberOfMeasurements(const std::string& experiment);
  void DeleteMeasurements(const std::string& experiment);
  bool ExportMeasurementJSON(const std::string& experiment, const std::string& path);
  bool ExportMeasurementCSV(const std::string& experiment, const std::string& path);
  bool ImportMeasurementJSON(const std::string& experiment, const std::string& path);
  bool ImportMeasurementCSV(const std::string& experiment, const std::string& path);
  int GetNumberOfSkeletonNodes(const std::string& experiment);
  bool DeleteSkeletons(const std::string& experiment);
  bool ExportSkeletonHOC(const std::string& experiment, const std::string& path);
  bool ExportSkeletonSWC(const std::string& experiment, const std::string& path);
  bool ExportSkeletonCSV(const std::string& experiment, const std::string& path);
  bool ExportAdjacencyListCSV(const std::string& experiment, const std::string& path);
  bool ImportSkeletonSWC(const std::string& experiment, const std::vector<std::string>& fileNames);
  bool ImportSkeletonSWCFromVaa3D(const std::string& experiment, const std::string& path, const glm::vec3& extent);
  bool ImportSkeletonHOC(const std::string& experiment, const std::vector<std::string>& fileNames);
  bool ImportSWCGraph(const SWCP::Graph& graph);
  bool ImportMeshOBJs(const std::string& experiment, const std::string& paths);
  bool ImportMeshOBJsSync(const std::string& experiment, const std::vector<std::filesystem::path>& paths);
  bool ExportMeshOBJs(const std::string& experiment, const std::string& names, const std::string& paths);
  void CancelMeshIO();
  float GetMeshIOPercentage();
  std::string GetMeshIOName();
  std::pair<int, int> GetMeshIOItemizedProgress();
  std::vector<std::string> GetMeshIOFailures();
  std::map<std::string, std::pair<int, int>> GetMeshNamesAndSizes(const std::string& experiment);
  void DeleteMeshByName(const std::string& experiment, const std::string& name);
  void RenameMesh(const std::string& experiment, const std::string& oldName, const std::string& newName);
  bool DeleteAllMeshes(const std::string& experiment);
  bool SetMeshColor(const std::string& experiment, const std::string& name, int color);
  bool RandomizeMeshColors(const std::string& experiment);
  std::map<std::string, int> GetMeshColors(const std::string& experiment);
  bool SetPDB(const std::string& experiment, const std::string& name, const glm::mat4& transform);
  std::vector<std::string> GetPDBs(const std::string& experiment);
  bool DeletePDB(const std::string& experiment, const std::string& name);
  void EmbedPDBs(const std::string& experiment);
  std::vector<std::string> GetTags(const std::string& experiment);
  bool CreateTag(const std::string& experiment, const std::string& tag);
  bool DeleteTag(const std::string& experiment, const std::string& tag);
  bool AddTagToMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  bool RemoveTagFromMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  std::vector<std::string> GetMeshTags(const std::string& experiment, const std::string& mesh);
  void SetTagOpacity(const std::string& experiment, const std::string& tag, float opacity);
  int GetNumberOfReviewedMeshes(const std::string& experiment);
  bool DeleteMeshReview(const std::string& experiment);
  bool ExportMeshReviewJSON(const std::string& experiment, const std::string& path);
  bool ImportMeshReviewJSON(const std::string& experiment, const std::string& path);
  bool SetDVIDFields(const std::string& experiment, const std::string& server, const std::string& uuid,
                     const std::string& dataTypeName);
  std::string GetDVIDServer(const std::string& experiment);
  std::string GetDVIDUUID(const std::string& experiment);
  std::string GetDVIDDataTypeName(const std::string& experiment);
  bool CreateLabel(const std::string& experiment, const std::string& label);
  bool DeleteLabel(const std::string& experiment, const std::string& label);
  std::vector<std::string> GetLabels(const std::string& experiment);
  void SetCitation(const std::string& text);
  std::string GetCitation();
  int GetNumberOfMVDPoints(const std::string& experiment);
  bool ImportMultivariateDataCSV(const std::string& experiment, const std::string& path);
  bool DeleteMultivariateData(const std::string& experiment);
  glm::vec3 GetMinROIPoint(const std::string& experiment, int id);
  glm::vec3 GetMaxROIPoint(const std::string& experiment, int id);
  void SetAcquisitionCoordinate(const glm::vec3& coordinate);
  glm::vec3 GetAcquisitionCoordinate();
  std::string GetProjectName();
  // Resampled to the block size before it is stored.
  Raster GetMaskRaster(const std::string& experiment, const glm::ivec3& size, int id);
  bool SetMaskRaster(const Raster& raster, int id, const std::string& experiment);
  std::string GetBlockHash();
  void SetBlockHash(const std::string& hash);
  void ApplyWindowDefaults(const std::string& window);
  float GetGrayLevelDensityRatio();
  void SetGrayLevelDensityRatio(float ratio);
  uint16_t GetMedianFilterSize();
  void SetMedianFilterSize(uint16_t size);
  float GetSampleWeight();
  void SetSampleWeight(float weight);
  bool GetUseDensityRatio();
  void SetUseDensityRatio(bool use);
  uint64_t GetTotalGrayLevelEstimate(int channel);

  // Computed by the handle.
  // SHA-256 of the root block of frame 0, stored as "blockHash". Waits at
  // most GetBlockHashWaitMs for the block; stores nothing when it does not come.
  void CreateBlockHash();
  void CopyShaderSettingsFromProject(Project& other);
  std::vector<int> GetRoiIDList();
  // "voxelUnit" ("??" when absent); the bytes B5 6D read as "μm".
  std::string GetVoxelUnit();
  void SetVoxelUnit(const std::string& unit);
  void SetVoxelSize(const glm::vec3& size);
  std::string GetProjectCreationTime();
  void SetProjectCreationTime();

  // How long CreateBlockHash waits for the root block (default 60 s).
  static int64_t GetBlockHashWaitMs();
  static void SetBlockHashWaitMs(int64_t milliseconds);

  ProjectImplInterface* GetImpl() const { return m_impl.get(); }

 private:
  std::shared_ptr<ProjectImplInterface> m_impl;
};

// A new standard project N in folder P: the folder P/N with N.vxg, opened for
// writing, and a new metadata database. An existing P/N is reused when it is
// empty or holds only a project's own files (which are replaced); anything
// else there is refused and left in place, as is a project open elsewhere.
// maskMode: only the block file P/N, in mask mode, without folder or
// database. The name must be one plain path component. On failure (reported)
// the handle holds a back end in PS_INVALID without a file.
Project CreateProject(const std::filesystem::path& folder, const std::string& projectName, bool maskMode = false);
// Opens the project behind a ".vxg" or ".ims" file or a folder holding one;
// any other path is taken for a MouseLight description (OpenMouselight).
// Opening it again (by any spelling of its path) while a handle on it lives
// gives the same implementation. The status tells how the block file was
// found (PS_INVALID when nothing usable, also when its metadata database
// cannot be opened or another program holds it).
Project OpenProject(const std::filesystem::path& path);
// Opens the MouseLight tree that a JSON description names (see
// ProjectImplMouselight). A description that is missing, does not parse or
// holds a value out of range, or a root block file that cannot be read,
// leaves the handle in PS_INVALID with nothing opened.
Project OpenMouselight(const std::filesystem::path& jsonPath);
// Whether the path names a project: its ".vxg" starts with the project magic
// (a mask file does not), or its ".ims" opens.
bool IsAProjectFile(const std::filesystem::path& path);
bool IsAProjectFile(const std::filesystem::path& path, bool* isImaris);
// Whether the project's metadata database is held: open in this process, or
// its lock in the working folder the project really uses held by another.
bool WasProjectFileOpened(const std::filesystem::path& path);
// The project file behind a path: a ".vxg" or ".ims" file, or a folder D with
// D.vxg, D.ims, or exactly one ".vxg" (else exactly one ".ims") file.
bool FindProjectFile(const std::filesystem::path& path, std::filesystem::path& folder, std::string& name,
                     bool& isImaris);

}  // namespace ProjectIO
