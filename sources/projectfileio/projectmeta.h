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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "projectfileio/coordinateframe.h"
#include "projectfileio/dbaccessor.h"

class MeshManager;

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

  // The annotation sections (counts, traces, meshes ...) join here in their
  // fixed order as their sections are built.

  // Meshes of an experiment. Mesh file jobs run on a MeshManager of their
  // own, kept until the next job or until GetMeshIOPercentage sees 100;
  // the host calls these from one thread. Path texts hold one path a line.
  virtual bool ImportMeshOBJs(const std::string& experiment, const std::string& paths);
  virtual bool ImportMeshOBJsSync(const std::string& experiment, const std::vector<std::filesystem::path>& paths);
  virtual bool ExportMeshOBJs(const std::string& experiment, const std::string& names, const std::string& paths);
  virtual void CancelMeshIO();
  virtual float GetMeshIOPercentage();
  virtual std::string GetMeshIOName();
  virtual std::pair<int, int> GetMeshIOItemizedProgress();
  virtual std::map<std::string, std::pair<int, int>> GetMeshNamesAndSizes(const std::string& experiment);
  virtual void DeleteMeshByName(const std::string& experiment, const std::string& name);
  // Refuses (with a log line) a new name that another stored mesh has.
  virtual void RenameMesh(const std::string& experiment, const std::string& oldName, const std::string& newName);
  virtual bool DeleteAllMeshes(const std::string& experiment);
  // color: 0xRRGGBB in the low bytes.
  virtual bool SetMeshColor(const std::string& experiment, const std::string& name, int color);
  virtual bool RandomizeMeshColors(const std::string& experiment);
  virtual std::map<std::string, int> GetMeshColors(const std::string& experiment);

  virtual std::vector<std::string> GetTags(const std::string& experiment);
  virtual bool CreateTag(const std::string& experiment, const std::string& tag);
  // Leaves the tag in the meshes' own lists.
  virtual bool DeleteTag(const std::string& experiment, const std::string& tag);
  virtual bool AddTagToMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  virtual bool RemoveTagFromMesh(const std::string& experiment, const std::string& tag, const std::string& mesh);
  virtual std::vector<std::string> GetMeshTags(const std::string& experiment, const std::string& mesh);
  virtual void SetTagOpacity(const std::string& experiment, const std::string& tag, float opacity);

  virtual bool SetDVIDFields(const std::string& experiment, const std::string& server, const std::string& uuid,
                             const std::string& dataTypeName);
  virtual std::string GetDVIDServer(const std::string& experiment);
  virtual std::string GetDVIDUUID(const std::string& experiment);
  virtual std::string GetDVIDDataTypeName(const std::string& experiment);
  virtual void SetCitation(const std::string& text);
  virtual std::string GetCitation();
  virtual void SetAcquisitionCoordinate(const glm::vec3& coordinate);
  virtual glm::vec3 GetAcquisitionCoordinate();
  virtual std::string GetProjectName() = 0;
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

  // Makes a registered experiment current; otherwise reports and answers false.
  bool SelectExperiment(const std::string& name);

 protected:
  DBAccessor m_dbAccessor;
  CoordinateFrame m_coordinateFrame;
  std::shared_ptr<MeshManager> m_meshIOJob;

 private:
  // A fresh job manager on the selected experiment, replacing the last one.
  MeshManager& NewMeshIOJob();
};

}  // namespace ProjectIO
