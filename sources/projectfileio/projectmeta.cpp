/*
 * Reads and writes a project's settings as key/value records through the database accessor.
 * Project-wide values such as the citation or the median filter size go straight to a plain key.
 * The cut plane and DVID calls first pass through SelectExperiment, because the key they then use
 * is built from whichever experiment is current. That selection outlasts the call, so even a
 * getter can change the current experiment for later callers. Getters answer a fixed default when
 * nothing is stored.
 */
#include "projectfileio/projectmeta.h"

#include <cstring>

#include "qxframework/qxassert.h"

namespace ProjectIO {

namespace {

// Answered by GetMedianFilterSize while no size is stored; the getter does not write it back. The
// uint16_t type matches what SetMedianFilterSize stores.
constexpr uint16_t kDefaultMedianFilterSize = 23;

}  // namespace

bool ProjectMeta::DeleteExperiment(const std::string& name) { return m_dbAccessor.DeleteDirectory(name); }

void ProjectMeta::AddExperiment(const std::string& name) { m_dbAccessor.AddDirectory(name); }

void ProjectMeta::SetExperiment(const std::string& name) { m_dbAccessor.SetCurrentExperiment(name); }

bool ProjectMeta::CopyAnnotations(const std::string& section, const std::string& fromExperiment,
                                  const std::string& toExperiment) {
  return m_dbAccessor.CopySection(section, fromExperiment, toExperiment);
}

// Both prefixes include the "::" separator, so copying "day1" takes "day1::citation" but not
// "day10::citation".
bool ProjectMeta::CopyExperiment(const std::string& fromExperiment, const std::string& toExperiment) {
  return m_dbAccessor.CopyKeysWithPrefix(fromExperiment + "::", toExperiment + "::");
}

std::string ProjectMeta::GetCurrentExperiment() { return m_dbAccessor.ReadCurrentExperiment(); }

void ProjectMeta::SetCoordinateFrame(const CoordinateFrame& frame) { m_coordinateFrame = frame; }

// An empty list can mean that the experiment could not be selected or that it has no stored
// planes; the caller cannot tell these apart.
std::vector<glm::vec4> ProjectMeta::GetCutplanes(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return {};
  return m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("cutPlaneList"), std::vector<glm::vec4>{});
}

bool ProjectMeta::SetDVIDFields(const std::string& experiment, const std::string& server, const std::string& uuid,
                                const std::string& dataTypeName) {
  // Selection has to come first: PutExperimentString takes no experiment name and would otherwise
  // write under the previously current one. On false, none of the three fields has been written.
  if (!SelectExperiment(experiment)) return false;
  m_dbAccessor.PutExperimentString("dvid_server", server);
  m_dbAccessor.PutExperimentString("dvid_uuid", uuid);
  m_dbAccessor.PutExperimentString("dvid_datatypename", dataTypeName);
  return true;
}

// An empty string stands both for a refused selection and for a server that was never set.
std::string ProjectMeta::GetDVIDServer(const std::string& experiment) {
  return SelectExperiment(experiment)
             ? m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("dvid_server"), std::string())
             : std::string();
}

std::string ProjectMeta::GetDVIDUUID(const std::string& experiment) {
  return SelectExperiment(experiment)
             ? m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("dvid_uuid"), std::string())
             : std::string();
}

std::string ProjectMeta::GetDVIDDataTypeName(const std::string& experiment) {
  return SelectExperiment(experiment)
             ? m_dbAccessor.GetValueOrDefault(m_dbAccessor.ExperimentKey("dvid_datatypename"), std::string())
             : std::string();
}

void ProjectMeta::SetCitation(const std::string& text) { m_dbAccessor.PutString("citation", text); }
std::string ProjectMeta::GetCitation() {
  return m_dbAccessor.GetValueOrDefault("citation", std::string());
}

void ProjectMeta::SetAcquisitionCoordinate(const glm::vec3& coordinate) {
  m_dbAccessor.PutVec3("acquisitionCoordinate", coordinate);
}

glm::vec3 ProjectMeta::GetAcquisitionCoordinate() {
  return m_dbAccessor.GetValueOrDefault("acquisitionCoordinate", glm::vec3(0.0f));
}

void ProjectMeta::SetLiveAcquisitionDirectory(const std::string& path) { m_dbAccessor.PutString("liveDirectory", path); }
std::string ProjectMeta::GetLiveAcquisitionDirectory() {
  return m_dbAccessor.GetValueOrDefault("liveDirectory", std::string());
}

void ProjectMeta::SetLiveFilesPerImage(int count) {
  const int32_t value = count;
  // Stored as the four raw bytes of an int32_t in the machine's own byte order, which is the
  // layout GetLiveFilesPerImage expects. Key, width and byte order must stay in step between the
  // two.
  m_dbAccessor.Put("liveFilesPerImage", std::string(reinterpret_cast<const char*>(&value), 4));
}

int ProjectMeta::GetLiveFilesPerImage() {
  std::string bytes;
  // A missing key is a normal state and gives 0, whereas a record shorter than four bytes is
  // treated as damaged and raises an I/O error.
  if (!m_dbAccessor.Get("liveFilesPerImage", bytes)) return 0;
  if (bytes.size() < 4) detail::ThrowIOError("ReadInt", __LINE__);
  int32_t value = 0;
  // Copying the bytes avoids reading an int32_t through a character pointer, which would break
  // alignment and aliasing rules. Bytes beyond the fourth are ignored.
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

std::string ProjectMeta::GetBlockHash() {
  return m_dbAccessor.GetValueOrDefault("blockHash", std::string());
}
void ProjectMeta::SetBlockHash(const std::string& hash) { m_dbAccessor.PutString("blockHash", hash); }

void ProjectMeta::ApplyWindowDefaults(const std::string& window) {
  SelectExperiment("default");
  m_dbAccessor.PutExperimentString("renders::MultipurposeShader::enabledOptions", "EMISSION ");
  m_dbAccessor.PutExperimentString("renders::MultipurposeShader::u_opacity", "0.693147");
  m_dbAccessor.PutExperimentString("renders::MultipurposeShader::u_select", window);
  // Keeps the text before the first blank and sets the second number to zero: "0.1 0.9" gives "0.1
  // 0.0". Without a blank, find returns npos and substr keeps the whole text, so "0.1" also gives
  // "0.1 0.0".
  m_dbAccessor.PutExperimentString("renders::MultipurposeShader::u_threshold", window.substr(0, window.find(' ')) + " 0.0");
}

float ProjectMeta::GetGrayLevelDensityRatio() {
  return m_dbAccessor.GetValueOrDefault("grayLevelDensityRatio", 1.0f);
}
void ProjectMeta::SetGrayLevelDensityRatio(float ratio) { m_dbAccessor.PutValue("grayLevelDensityRatio", ratio); }

uint16_t ProjectMeta::GetMedianFilterSize() {
  return m_dbAccessor.GetValueOrDefault("medianFilterSize", kDefaultMedianFilterSize);
}

void ProjectMeta::SetMedianFilterSize(uint16_t size) { m_dbAccessor.PutValue("medianFilterSize", size); }
float ProjectMeta::GetSampleWeight() {
  return m_dbAccessor.GetValueOrDefault("sampleWeight", 0.0f);
}
void ProjectMeta::SetSampleWeight(float weight) { m_dbAccessor.PutValue("sampleWeight", weight); }
bool ProjectMeta::GetUseDensityRatio() {
  return m_dbAccessor.GetValueOrDefault("useDensityRatio", false);
}
void ProjectMeta::SetUseDensityRatio(bool use) { m_dbAccessor.PutValue("useDensityRatio", use); }

uint64_t ProjectMeta::GetTotalGrayLevelEstimate(int channel) {
  // Channels count from zero here but from one in the key, so channel 0 reads
  // "estimatedGrayLevelCh1". The uint64_t default keeps the lookup at 64 bits.
  return m_dbAccessor.GetValueOrDefault("estimatedGrayLevelCh" + std::to_string(channel + 1), uint64_t(0));
}

bool ProjectMeta::SelectExperiment(const std::string& name) {
  if (m_dbAccessor.HasDirectory(name)) {
    // A running mesh file job reads the current experiment on its own
    // thread: it is never changed under it.
    if (m_dbAccessor.GetCurrentExperiment() == name) return true;
    if (IsMeshIOJobRunning()) {
      LOG_WITH_POSITION(LOG_WARNING, "Experiment %s not selected: a mesh file job runs in %s.", name.c_str(),
                        m_dbAccessor.GetCurrentExperiment().c_str());
      return false;
    }
    // Reached only for a registered experiment with no mesh file job running. The choice is left
    // in place, and callers rely on it when they build their keys afterwards.
    m_dbAccessor.SetCurrentExperiment(name);
    return true;
  }
  VXASSERT(false, "Specified dbAccessor directory does not exist");
  return false;
}

}  // namespace ProjectIO
