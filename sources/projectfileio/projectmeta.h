// ProjectIO::ProjectMeta: the metadata half of every project back end.
//
// Owns the project's DBAccessor and reads or writes the database on every
// call (nothing cached), so all handles of a project see each other's
// changes. Project values use plain keys; per-experiment values use
// "<experiment>::<name>". Operations that take an experiment make it current
// first (it stays current) and fail with the report "Specified dbAccessor
// directory does not exist" when it is not registered.
//
// No lock of its own; an experiment selection and the reads or writes after
// it are not atomic, so threads working on different experiments of one
// project must not interleave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "projectfileio/coordinateframe.h"
#include "projectfileio/dbaccessor.h"

class MeshManager;
class Raster;
namespace SWCP {
struct Graph;
}

namespace ProjectIO {

class ProjectMeta {
 public:
  ProjectMeta() = default;
  virtual ~ProjectMeta() = default;
  ProjectMeta(const ProjectMeta&) = delete;
  ProjectMeta& operator=(const ProjectMeta&) = delete;

  // Experiments.
  virtual bool DeleteExperiment(const std::string& name);
  virtual void AddExperiment(const std::string& name);
  virtual void SetExperiment(const std::string& name);
  virtual bool CopyAnnotations(const std::string& section, const std::string& fromExperiment,
                               const std::string& toExperiment);
  virtual bool CopyExperiment(const std::string& fromExperiment, const std::string& toExperiment);
  // The stored "currentExp" ("default" when absent).
  virtual std::string GetCurrentExperiment();
  virtual std::vector<glm::vec4> GetCutplanes(const std::string& experiment);
  // The user coordinate frame of the project (kept in memory).
  virtual void SetCoordinateFrame(const CoordinateFrame& frame);
  CoordinateFrame GetCoordinateFrame() const { return m_coordinateFrame; }

  // ---- Annotation sections of an experiment, without the scene ----
  // Counts read and deletions write the few keys the store owns; file imports
  // and exports run on a temporary manager of the section (on a copy of the
  // accessor, in the project's frame), destroyed before any exception of it
  // reaches the caller. A missing experiment answers false, 0 or empty.
  virtual int GetNumberOfCounts(const std::string& experiment);
  virtual void DeleteCounts(const std::string& experiment);
  virtual bool ExportCountJSON(const std::string& experiment, const std::string& path);
  virtual bool ExportCountCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportCountJSON(const std::string& experiment, const std::string& path);
  virtual bool ImportCountCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportCountCSVFromVaa3D(const std::string& experiment, const std::string& path,
                                       const glm::vec3& dimensions);
  // One list of points (project frame) per colour id into the current
  // experiment; only the first seven colours. New points are numbered after
  // every stored one and "countUniqueID" follows them, so nothing is replaced.
  virtual bool ImportCountLists(const std::vector<std::vector<glm::vec3>>& lists);
  virtual int GetNumberOfOnionSeries(const std::string& experiment);
  virtual bool DeleteOnionSeries(const std::string& experiment);
  virtual bool ExportOnionSeriesCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportOnionSeriesCSV(const std::string& experiment, const std::string& path);
  // The points of all traces together.
  virtual int GetNumberOfTraces(const std::string& experiment);
  virtual bool DeleteTraces(const std::string& experiment);
  virtual bool ExportTraceJSON(const std::string& experiment, const std::string& path);
  virtual bool ExportTraceCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportTraceJSON(const std::string& experiment, const std::string& path);
  virtual bool ImportTraceCSV(const std::string& experiment, const std::string& path);
  // Distances and angles together, from the stored counters.
  virtual int GetNumberOfMeasurements(const std::string& experiment);
  virtual void DeleteMeasurements(const std::string& experiment);
  virtual bool ExportMeasurementJSON(const std::string& experiment, const std::string& path);
  virtual bool ExportMeasurementCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportMeasurementJSON(const std::string& experiment, const std::string& path);
  virtual bool ImportMeasurementCSV(const std::string& experiment, const std::string& path);
  virtual int GetNumberOfSkeletonNodes(const std::string& experiment);
  virtual bool DeleteSkeletons(const std::string& experiment);
  virtual bool ExportSkeletonHOC(const std::string& experiment, const std::string& path);
  virtual bool ExportSkeletonSWC(const std::string& experiment, const std::string& path);
  virtual bool ExportSkeletonCSV(const std::string& experiment, const std::string& path);
  // "dir/stem.ext" gives "dir/stem_adjacency.csv" and "dir/stem_positions.csv";
  // both are written even when the first fails.
  virtual bool ExportAdjacencyListCSV(const std::string& experiment, const std::string& path);
  virtual bool ImportSkeletonSWC(const std::string& experiment, const std::vector<std::string>& fileNames);
  virtual bool ImportSkeletonSWCFromVaa3D(const std::string& experiment, const std::string& path,
                                          const glm::vec3& extent);
  virtual bool ImportSkeletonHOC(const std::string& experiment, const std::vector<std::string>& fileNames);
  // Into the current experiment, added to the stored trace.
  virtual bool ImportSWCGraph(const SWCP::Graph& graph);

  // Meshes of an experiment. Mesh file jobs run on a MeshManager of their
  // own, kept until the next job or until GetMeshIOPercentage sees 100;
  // the host calls these from one thread. Path texts hold one path a line.
  // The background jobs answer false when an item is bound to fail (see
  // MeshManager::StartImport); every failed item shows in GetMeshIOFailures.
  virtual bool ImportMeshOBJs(const std::string& experiment, const std::string& paths);
  virtual bool ImportMeshOBJsSync(const std::string& experiment, const std::vector<std::filesystem::path>& paths);
  virtual bool ExportMeshOBJs(const std::string& experiment, const std::string& names, const std::string& paths);
  virtual void CancelMeshIO();
  virtual float GetMeshIOPercentage();
  virtual std::string GetMeshIOName();
  virtual std::pair<int, int> GetMeshIOItemizedProgress();
  // The items of the running or last mesh file job that failed (file names of
  // an import, mesh names of an export); kept after the job is released,
  // until the next job starts.
  std::vector<std::string> GetMeshIOFailures();
  virtual std::map<std::string, std::pair<int, int>> GetMeshNamesAndSizes(const std::string& experiment);
  virtual void DeleteMeshByName(const std::string& experiment, const std::string& name);
  // Refuses (with a log line) a new name that another stored mesh has.
  virtual void RenameMesh(const std::string& experiment, const std::string& oldName, const std::string& newName);
  virtual bool DeleteAllMeshes(const std::string& experiment);
  // color: 0xRRGGBB in the low bytes.
  virtual bool SetMeshColor(const std::string& experiment, const std::string& name, int color);
  virtual bool RandomizeMeshColors(const std::string& experiment);
  virtual std::map<std::string, int> GetMeshColors(const std::string& experiment);

  // Molecule placements under "pdb::<name>". GetPDBs gives the text after
  // each key's last ':' and logs the keys; DeletePDB logs the name.
  virtual bool SetPDB(const std::string& experiment, const std::string& name, const glm::mat4& transform);
  virtual std::vector<std::string> GetPDBs(const std::string& experiment);
  virtual bool DeletePDB(const std::string& experiment, const std::string& name);
  // Stores the molecule of each placement's cache file "<name>.bin"
  // (ProgramData) under "embeddedPDBs::<name>". Names that are not one plain
  // file name, or have no cache file, are skipped; a damaged file is skipped
  // with a log line.
  virtual void EmbedPDBs(const std::string& experiment);

  virtual std::vector<std::string> GetTags(const std::string& experiment);
  virtual bool CreateTag(const std::string& experiment, const std::string& tag);
  // Leaves the tag in the meshes' own lists.
  virtual bool DeleteTag(const std::string& experiment, const std::string& tag);
  virtual bool AddTagToMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  virtual bool RemoveTagFromMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  virtual std::vector<std::string> GetMeshTags(const std::string& experiment, const std::string& mesh);
  virtual void SetTagOpacity(const std::string& experiment, const std::string& tag, float opacity);

  // Entries of the stored "meshReview" document graded exactly "Good" or "Bad".
  virtual int GetNumberOfReviewedMeshes(const std::string& experiment);
  virtual bool DeleteMeshReview(const std::string& experiment);
  // False when no review is stored or the file cannot be written.
  virtual bool ExportMeshReviewJSON(const std::string& experiment, const std::string& path);
  // A document without a "meshReview" member is accepted and not stored; one
  // that does not parse is refused with a log line.
  virtual bool ImportMeshReviewJSON(const std::string& experiment, const std::string& path);


  virtual bool SetDVIDFields(const std::string& experiment, const std::string& server, const std::string& uuid,
                             const std::string& dataTypeName);
  virtual std::string GetDVIDServer(const std::string& experiment);
  virtual std::string GetDVIDUUID(const std::string& experiment);
  virtual std::string GetDVIDDataTypeName(const std::string& experiment);
  // A label is stored under "labels:: <label>" (with the blank).
  virtual bool CreateLabel(const std::string& experiment, const std::string& label);
  virtual bool DeleteLabel(const std::string& experiment, const std::string& label);
  virtual std::vector<std::string> GetLabels(const std::string& experiment);
  virtual void SetCitation(const std::string& text);
  virtual std::string GetCitation();
  virtual int GetNumberOfMVDPoints(const std::string& experiment);
  // The table and its row count, then "mvdName" (the file's stem): nothing
  // is stored when the loader refuses the file or throws.
  virtual bool ImportMultivariateDataCSV(const std::string& experiment, const std::string& path);
  virtual bool DeleteMultivariateData(const std::string& experiment);
  // Corners of "roiMeta::<id>"; (0, 0, 0) when it is absent or too short.
  virtual glm::vec3 GetMinROIPoint(const std::string& experiment, int id);
  virtual glm::vec3 GetMaxROIPoint(const std::string& experiment, int id);
  // Stores the mask resampled to size (the handle passes the block size).
  bool SetMaskRaster(const Raster& raster, int id, const std::string& experiment, const glm::ivec3& size);
  virtual void SetAcquisitionCoordinate(const glm::vec3& coordinate);
  virtual glm::vec3 GetAcquisitionCoordinate();
  virtual std::string GetProjectName() = 0;
  // The mask of region id resampled (nearest) to size; a zero R16 raster of
  // size when none is stored or the record cannot be read.
  virtual Raster GetMaskRaster(const std::string& experiment, const glm::ivec3& size, int id);
  virtual void SetLiveAcquisitionDirectory(const std::string& path);
  virtual std::string GetLiveAcquisitionDirectory();
  virtual void SetLiveFilesPerImage(int count);
  virtual int GetLiveFilesPerImage();
  virtual std::string GetBlockHash();
  virtual void SetBlockHash(const std::string& hash);
  // Render defaults of the "default" experiment from a window text such as
  // "0.1 0.9" (numbers separated by single blanks).
  virtual void ApplyWindowDefaults(const std::string& window);

  float GetGrayLevelDensityRatio();
  void SetGrayLevelDensityRatio(float ratio);
  uint16_t GetMedianFilterSize();
  void SetMedianFilterSize(uint16_t size);
  float GetSampleWeight();
  void SetSampleWeight(float weight);
  bool GetUseDensityRatio();
  void SetUseDensityRatio(bool use);
  // "estimatedGrayLevelCh<channel + 1>".
  uint64_t GetTotalGrayLevelEstimate(int channel);

  // Makes a registered experiment current; otherwise reports and answers
  // false. While a mesh file job runs only its own experiment can be selected.
  bool SelectExperiment(const std::string& name);

 protected:
  DBAccessor m_dbAccessor;
  CoordinateFrame m_coordinateFrame;
  std::shared_ptr<MeshManager> m_meshIOJob;
  // The failures of the last released job.
  std::vector<std::string> m_meshIOFailures;

 private:
  // A fresh job manager on the selected experiment, replacing the last one.
  MeshManager& NewMeshIOJob();
  bool IsMeshIOJobRunning();
};

}  // namespace ProjectIO
