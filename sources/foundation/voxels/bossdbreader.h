// BossDBReader: an IReader over the BossDB web volume service.
//
// The reader learns the structure of one channel from the service's JSON
// resources (experiment, coordinate frame, channels) and answers every block
// read with one Blosc-compressed cutout per channel, decoded into a Raster.
// Requests go through the process-wide HTTP service (online/urlservice.h),
// started with the configuration's settings when nothing started it before;
// the calling thread blocks until each answer has arrived, or the time limit
// has passed, while decoding and the splitting of a cutout that the
// service refuses as too large happen on the calling thread, so the HTTP
// workers are never held by a waiting reader.
//
// Threads: browsing and OpenExperiment on the host's thread; ReadBlock from
// any number of threads at once (it changes no field). OpenExperiment and
// SetIncludedChannels must not run during reads.
//
// Names from outside (collection, experiment, channel, coordinate frame) are
// percent-encoded as path segments. The access token is never logged.
#pragma once

#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <json/value.h>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"

namespace BossDB {

// Built-in defaults of the service settings, used where the configuration
// ("bossdbBaseUrl", "bossdbToken", "bossdbTimeoutSeconds") leaves a value
// empty or unset.
inline constexpr const char* kDefaultBaseUrl = "https://api.bossdb.io/v1";
inline constexpr const char* kDefaultToken = "public";
inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr int kDefaultRetryDelayMs = 5000;
inline constexpr int kDefaultTimeoutMs = 60000;

struct ServiceSettings {
  // The service's API root without a trailing slash.
  std::string baseUrl = kDefaultBaseUrl;
  // Sent as "Authorization: Token <token>" with every request.
  std::string token = kDefaultToken;
  // Attempts of one cutout when the server or the network fails (5xx, no answer,
  // a broken payload); client errors such as 401, 403 and 404 are not retried.
  int maxAttempts = kDefaultMaxAttempts;
  int retryDelayMs = kDefaultRetryDelayMs;
  // Longest wait for one answer; the request is then cancelled and counts as
  // failed (a server that never answers ends the read instead of holding it).
  int timeoutMs = kDefaultTimeoutMs;
};

// Process-wide; safe from any thread. Readers read them per request: those
// given to SetServiceSettings, else those of the configuration.
void SetServiceSettings(const ServiceSettings& settings);
// Back to the configuration's settings.
void UseConfiguredServiceSettings();
ServiceSettings GetServiceSettings();

}  // namespace BossDB

class BossDBReader : public IReader {
 public:
  BossDBReader();
  BossDBReader(const BossDBReader&) = default;
  BossDBReader& operator=(const BossDBReader&) = default;
  ~BossDBReader() override;

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  using IReader::ReadBlock;
  glm::ivec3 GetSize() const override { return m_size; }
  int GetFrameCount() const override { return 1; }
  using IReader::GetVoxelDimensions;
  glm::vec3 GetVoxelDimensions() override;
  ProjectIO::DataType GetDataType() const override { return m_dataType; }
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return true; }
  int GetResolutionLayersCount() const override { return 1; }
  std::vector<std::string> GetChannelNames() override { return m_channelNames; }
  void SetIncludedChannels(const std::vector<int>& channels) override;
  virtual glm::ivec3 GetTotalSize() const { return m_totalSize; }
  virtual std::string GetVoxelUnit() const { return m_voxelUnit; }

  // Learns the experiment, its coordinate frame and its channels, and keeps
  // the box [offset, offset + size) as the volume. Reports nothing; IsReadable
  // tells whether the opened channel can be read.
  void OpenExperiment(const std::string& collection, const std::string& experiment, const std::string& channel,
                      glm::ivec3 offset, glm::ivec3 size);
  // True after an OpenExperiment that found the opened channel among the
  // readable (not "uint64") channels of the experiment.
  bool IsReadable() const { return m_openedChannel >= 0; }

  std::vector<std::string> GetCollections();
  std::vector<std::string> GetCollectionExperiments(std::string collection);
  std::vector<std::string> GetCollectionExperimentsChannels(std::string collection, std::string experiment);
  // 8, 16, 32 or 64 for "uint8" ... "uint64" in any case; 0 otherwise.
  int GetChannelBitDepth(const std::string& collection, const std::string& experiment, const std::string& channel);

 private:
  enum class CutoutOutcome { Done, TooLarge, Retry, Fail };

  Json::Value GetJsonRequest(const std::string& url);
  // One cutout of channel `channel` (an index into the kept channels),
  // split into eight parts on this thread when the service refuses the box.
  Raster GetRasterFromRequest(glm::ivec3 offset, glm::ivec3 size, int frame, int channel, Raster::DataType type);
  Raster GetRasterChunksFromRequest(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                                    Raster::DataType type);
  CutoutOutcome FetchCutout(glm::ivec3 offset, glm::ivec3 size, int frame, int channel, Raster::DataType type,
                            Raster& result);

  std::string m_collection;
  std::string m_experiment;
  std::string m_channel;
  Json::Value m_experimentDescription;
  Json::Value m_coordinateFrame;
  std::vector<std::string> m_channelNames;
  std::vector<Json::Value> m_channelDescriptions;
  int m_channelCount = 0;
  ProjectIO::DataType m_dataType = ProjectIO::UINT8;
  std::string m_voxelUnit;
  glm::ivec3 m_totalSize{0, 0, 0};
  glm::ivec3 m_offset{0, 0, 0};
  glm::ivec3 m_size{0, 0, 0};
  // Index of the opened channel among the kept ones; -1 when not readable.
  int m_openedChannel = -1;
};

// Opens the channel and the box; an empty provider when the box reaches
// beyond the coordinate frame, is empty, or the channel cannot be read.
DataProvider GetBossDBDataProvider(std::string collection, std::string experiment, std::string channel,
                                   glm::ivec3 offset, glm::ivec3 size);
