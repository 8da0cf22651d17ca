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
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "projectfileio/coordinateframe.h"
#include "projectfileio/dbaccessor.h"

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
};

}  // namespace ProjectIO
