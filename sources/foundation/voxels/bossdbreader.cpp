/*
 * Reads image volumes from a BossDB service: JSON requests describe the experiment, and cutout
 * requests deliver Blosc-compressed voxels that become rasters. OpenExperiment has to run first,
 * since it fills the channel list, data type and total size that ReadBlock relies on. ReadBlock
 * clips the block to the opened box and calls GetRasterFromRequest per channel, which retries
 * FetchCutout or splits the box and calls itself for the parts. Every request passes through
 * Fetch, which blocks the calling thread, and takes its address, token and limits from settings
 * shared by the whole process.
 */
#include "foundation/voxels/bossdbreader.h"

#include <blosc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/configmanager.h"
#include "online/requestwaiter.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"

namespace BossDB {

namespace {

std::mutex g_settingsMutex;
ServiceSettings g_settings;  // guarded by g_settingsMutex
bool g_settingsGiven = false;  // guarded by g_settingsMutex

// Empty texts and a time limit of zero or less leave the defaults of ServiceSettings in place; 30
// seconds become 30000 ms.
ServiceSettings FromConfiguration() {
  ServiceSettings settings;
  const std::string base = ConfigManager::GetVariable<std::string>("bossdbBaseUrl");
  const std::string token = ConfigManager::GetVariable<std::string>("bossdbToken");
  const int seconds = ConfigManager::GetVariable<int>("bossdbTimeoutSeconds");
  if (!base.empty()) settings.baseUrl = base;
  if (!token.empty()) settings.token = token;
  if (seconds > 0) settings.timeoutMs = seconds * 1000;
  return settings;
}

}  // namespace

// Settings given here replace the configuration as a whole, not field by field, until
// UseConfiguredServiceSettings is called.
void SetServiceSettings(const ServiceSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = settings;
  g_settingsGiven = true;
}

// Clearing the flag is enough, because g_settings is read only while the flag is set.
void UseConfiguredServiceSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settingsGiven = false;
}

// Returns a copy, so a caller keeps consistent values while another thread changes them. The lock
// is released before the configuration is asked, and the configuration is read afresh on each
// call, so a change reaches the next request.
ServiceSettings GetServiceSettings() {
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (g_settingsGiven) return g_settings;
  }
  return FromConfiguration();
}

}  // namespace BossDB

namespace {

using WebUtils::UrlEncode;
using WebUtils::UrlRequest;
using WebUtils::UrlResponsePtr;

// c-blosc's global state lives once per process, not once per reader.
void EnsureBloscInitialised() {
  struct BloscLibrary {
    BloscLibrary() { blosc_init(); }
    ~BloscLibrary() { blosc_destroy(); }
  };
  // A function-local static is constructed once even when several threads arrive together, and is
  // destroyed at process exit.
  static BloscLibrary library;
}

using Waiter = WebUtils::RequestWaiter;

// How long a cancelled transfer may take to end (it stops at its next
// libcurl callback, which comes at least once a second).
constexpr auto kCancelGrace = std::chrono::seconds(5);

// One GET through the HTTP service, waited for on this thread at most the
// settings' time limit. Null when the service has no connections to run it.
UrlResponsePtr Fetch(const std::string& url, bool blosc) {
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  if (service.GetConnectionCount() <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "The HTTP service is not running");
    return nullptr;
  }
  const BossDB::ServiceSettings settings = BossDB::GetServiceSettings();
  UrlRequest request;
  request.SetMethod(UrlRequest::GET);
  request.SetUrl(url);
  request.AddHeader("Authorization", "Token " + settings.token);
  if (blosc) request.AddHeader("Accept", "application/blosc");
  // The callback holds its own share of the waiter. It may still fire after this function has
  // given up and returned, and must then find a live object to signal.
  auto waiter = std::make_shared<Waiter>();
  request.SetCallback([waiter](UrlResponsePtr) { waiter->Signal(); });
  UrlResponsePtr response = service.AddRequest(request);
  if (!waiter->WaitFor(std::chrono::milliseconds(std::max(settings.timeoutMs, 1)))) {
    LOG_WITH_POSITION(LOG_WARNING, "BossDB request got no answer within %d ms; cancelled", settings.timeoutMs);
    service.Cancel(request);
    // The service calls back exactly once; until it has, the transfer may
    // still be writing into the response.
    if (!waiter->WaitFor(kCancelGrace)) return nullptr;
    // A transfer may have completed just as it was cancelled; marking it failed makes callers
    // treat a timeout the same way in either case.
    response->SetState(UrlRequest::FAILED);
  }
  return response;
}

// Returns a reference into value, or to one static null, so a missing member can be passed on
// without a check. The reference lives no longer than value: with a temporary it may be used only
// within the same expression.
const Json::Value& Member(const Json::Value& value, const char* name) {
  static const Json::Value null;
  return value.isObject() && value.isMember(name) ? value[name] : null;
}

std::string AsText(const Json::Value& value) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

// Saturates where a plain cast would be undefined or wrap: 1e30 becomes 9.0e18, and an unsigned
// value above INT64_MAX becomes INT64_MAX. Fractions are cut, so 4.7 gives 4, and anything that is
// not a number gives 0.
int64_t AsInt(const Json::Value& value) {
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return static_cast<int64_t>(std::min<uint64_t>(value.asUInt64(), INT64_MAX));
  if (value.isDouble()) return static_cast<int64_t>(std::clamp(value.asDouble(), -9.0e18, 9.0e18));
  return 0;
}

// An item that is not a plain value becomes an empty string and keeps its place, so positions
// match the JSON array.
std::vector<std::string> TextArray(const Json::Value& value) {
  std::vector<std::string> texts;
  if (!value.isArray()) return texts;
  for (const Json::Value& item : value) texts.push_back(AsText(item));
  return texts;
}

// Accepts a null response, which ends in the general message because a null JSON value has no
// "message" member.
void LogFailure(const UrlResponsePtr& response) {
  const Json::Value json = response ? response->GetJson() : Json::Value();
  const std::string message = AsText(Member(json, "message"));
  if (!message.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "%s", message.c_str());
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "Not connected to a network or bad request");
  }
}

// The end is exclusive: start 10 and length 5 give "10:15".
std::string Range(int start, int length) { return std::to_string(start) + ":" + std::to_string(start + length); }

std::string WithoutFinalSlash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string BaseUrl() { return BossDB::GetServiceSettings().baseUrl; }

}  // namespace

BossDBReader::BossDBReader() { EnsureBloscInitialised(); }

BossDBReader::~BossDBReader() = default;

// Failures of every kind come back as a null value and are not retried here. Through Member and
// TextArray a null turns into empty text or an empty list, so the callers need no error path of
// their own.
Json::Value BossDBReader::GetJsonRequest(const std::string& url) {
  UrlResponsePtr response = Fetch(url, false);
  if (!response) return Json::Value();
  if (!response->IsSucceeded()) {
    LogFailure(response);
    return Json::Value();
  }
  return response->GetJson();
}

// An empty list can mean either that the service has no collections or that the request failed;
// the log tells them apart.
std::vector<std::string> BossDBReader::GetCollections() {
  return TextArray(Member(GetJsonRequest(UrlPathJoin(BaseUrl(), "collection")), "collections"));
}

std::vector<std::string> BossDBReader::GetCollectionExperiments(std::string collection) {
  const std::string url = UrlPathJoin(BaseUrl(), "collection", UrlEncode(collection), "experiment");
  return TextArray(Member(GetJsonRequest(url), "experiments"));
}

std::vector<std::string> BossDBReader::GetCollectionExperimentsChannels(std::string collection,
                                                                        std::string experiment) {
  const std::string url =
      UrlPathJoin(BaseUrl(), "collection", UrlEncode(collection), "experiment", UrlEncode(experiment), "channel");
  return TextArray(Member(GetJsonRequest(url), "channels"));
}

// Returns 0 when the request fails or the type is not one of the four. The comparison ignores
// case.
int BossDBReader::GetChannelBitDepth(const std::string& collection, const std::string& experiment,
                                     const std::string& channel) {
  const std::string url = UrlPathJoin(BaseUrl(), "collection", UrlEncode(collection), "experiment",
                                      UrlEncode(experiment), "channel", UrlEncode(channel));
  std::string type = AsText(Member(GetJsonRequest(url), "datatype"));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "uint8") return 8;
  if (type == "uint16") return 16;
  if (type == "uint32") return 32;
  if (type == "uint64") return 64;
  return 0;
}

void BossDBReader::OpenExperiment(const std::string& collection, const std::string& experiment,
                                  const std::string& channel, glm::ivec3 offset, glm::ivec3 size) {
  m_collection = collection;
  m_experiment = experiment;
  m_channel = channel;
  m_offset = offset;
  m_size = size;
  // Everything from an earlier experiment is cleared before the first request, so a failure half
  // way leaves an unreadable reader and not a mixture of two experiments.
  m_channelNames.clear();
  m_channelDescriptions.clear();
  m_openedChannel = -1;
  m_totalSize = glm::ivec3(0);
  m_voxelUnit.clear();
  m_dataType = ProjectIO::UINT8;

  const std::string base = BaseUrl();
  const std::string experimentUrl =
      UrlPathJoin(base, "collection", UrlEncode(collection), "experiment", UrlEncode(experiment));
  m_experimentDescription = GetJsonRequest(experimentUrl);
  const std::string frame = AsText(Member(m_experimentDescription, "coord_frame"));

  m_coordinateFrame = frame.empty() ? Json::Value() : GetJsonRequest(UrlPathJoin(base, "coord", UrlEncode(frame)));
  m_voxelUnit = AsText(Member(m_coordinateFrame, "voxel_unit"));

  // The plain concatenation needs experimentUrl to end in a slash. The list stays in a named
  // variable because channels refers into it.
  const Json::Value list = GetJsonRequest(experimentUrl + "channel/");
  const Json::Value& channels = Member(list, "channels");
  if (channels.isArray() && !channels.empty()) {
    for (const Json::Value& item : channels) {
      const std::string name = AsText(item);
      const Json::Value description =
          GetJsonRequest(WithoutFinalSlash(UrlPathJoin(experimentUrl + "channel", UrlEncode(name))));
      // Without a description the channel's type and resolution are unknown.
      if (description.isNull()) continue;
      // No data type below stands for 64-bit voxels, so such channels are left out of the list
      // altogether.
      if (AsText(Member(description, "datatype")) == "uint64") continue;
      // The index counts kept channels only, and is taken before the push. With a (uint8), b
      // (uint64) and c (uint16) in the experiment, c gets index 1, not 2; included channels use
      // the same numbering.
      if (name == channel) m_openedChannel = static_cast<int>(m_channelNames.size());
      m_channelNames.push_back(name);
      m_channelDescriptions.push_back(description);
    }
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "Experiment has no channels");
  }
  if (m_openedChannel >= 0) {
    // The opened channel's own type: the first channel's may differ.
    const std::string type = AsText(Member(m_channelDescriptions[static_cast<size_t>(m_openedChannel)], "datatype"));
    if (type == "uint8") m_dataType = ProjectIO::UINT8;
    if (type == "uint16") m_dataType = ProjectIO::UINT16;
    if (type == "uint32") m_dataType = ProjectIO::UINT32;
  } else if (!m_channelNames.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "The channel is not a readable channel of the experiment");
  }

  // Long unit names are shortened for display and others pass unchanged. The two escaped bytes are
  // the micro sign in UTF-8.
  if (m_voxelUnit == "nanometers") m_voxelUnit = "nm";
  else if (m_voxelUnit == "micrometers") m_voxelUnit = "\xC2\xB5m";
  else if (m_voxelUnit == "millimeters") m_voxelUnit = "mm";
  else if (m_voxelUnit == "centimeters") m_voxelUnit = "cm";

  if (!m_coordinateFrame.isNull()) {
    // An axis from 10 to 110 has length 100; a missing bound counts as 0. Without a coordinate
    // frame the total size stays zero, and GetBossDBDataProvider then refuses any box.
    auto extent = [&](const char* start, const char* stop) {
      return static_cast<int>(AsInt(Member(m_coordinateFrame, stop)) - AsInt(Member(m_coordinateFrame, start)));
    };
    m_totalSize = glm::ivec3(extent("x_start", "x_stop"), extent("y_start", "y_stop"), extent("z_start", "z_stop"));
  }
  m_channelCount = 1;
}

// An axis whose size is missing or not a number keeps 1.
glm::vec3 BossDBReader::GetVoxelDimensions() {
  glm::vec3 dimensions(1.0f);
  const char* const names[3] = {"x_voxel_size", "y_voxel_size", "z_voxel_size"};
  for (int i = 0; i < 3; ++i) {
    const Json::Value& value = Member(m_coordinateFrame, names[i]);
    // Fractional sizes such as 4.7 are kept.
    if (value.isNumeric()) dimensions[i] = static_cast<float>(value.asDouble());
  }
  return dimensions;
}

// Limited to four because ReadBlock combines at most four channels into one raster.
ProjectIO::Channels BossDBReader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(std::min(m_channelCount, 4));
}

// OpenExperiment sets the count back to 1, so a selection has to be made after opening.
void BossDBReader::SetIncludedChannels(const std::vector<int>& channels) {
  IReader::SetIncludedChannels(channels);
  // No selection reads the opened channel alone.
  m_channelCount = channels.empty() ? 1 : static_cast<int>(channels.size());
}

Raster BossDBReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  VXASSERT(glm::all(glm::lessThanEqual(m_offset + m_size, m_totalSize)), "Invalid dimensions.");
  if (!IsReadable()) {
    LOG_WITH_POSITION(LOG_WARNING, "BossDB volume has no readable channel");
    return Raster();
  }
  if (size.x <= 0 || size.y <= 0 || size.z <= 0) return Raster();
  // Conversion reads whole (padded) blocks: what lies beyond the opened box
  // is not part of the volume, reads as 0 and is never asked of the service
  // (which refuses boxes beyond its coordinate frame).
  const glm::ivec3 low = glm::max(offset, glm::ivec3(0));
  // With an opened box 100 wide, a block at 96 of width 8 gets high = 100, so 4 columns are
  // requested and the rest is padding.
  const glm::ivec3 high = glm::min(offset + size, m_size);
  if (low != offset || high != offset + size) {
    // The padded raster needs the same channel count as the inner read will return, hence the same
    // limit of four.
    const int channels = m_includedChannels.empty() ? 1 : static_cast<int>(std::min<size_t>(m_includedChannels.size(), 4));
    Raster padded = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, channels), size);
    if (!padded.Valid()) return Raster();
    if (glm::any(glm::lessThanEqual(high, low))) return padded;
    // The clipped box lies wholly inside the volume, so the nested call skips this branch and the
    // recursion is one level deep.
    Raster inside = ReadBlock(low, high - low, frame);
    if (!inside.Valid()) return Raster();
    // Back to the block's own coordinates: a block starting at -2 has low = 0, so its data is
    // placed at 2.
    padded.Place(inside, low - offset);
    return padded;
  }
  // Until here offset was relative to the opened box; the requests need positions in the whole
  // volume.
  offset += m_offset;
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(m_dataType, 1);

  std::vector<int> channels = m_includedChannels;
  if (channels.empty()) channels.push_back(m_openedChannel);
  const size_t count = std::min<size_t>(channels.size(), 4);
  std::vector<Raster> rasters;
  for (size_t i = 0; i < count; ++i) {
    const int channel = channels[i];
    // Also catches an index of -1, which m_openedChannel holds when the requested channel was not
    // found.
    if (channel < 0 || channel >= static_cast<int>(m_channelNames.size())) {
      LOG_WITH_POSITION(LOG_WARNING, "Included channel %d does not exist", channel);
      return Raster();
    }
    Raster raster = GetRasterFromRequest(offset, size, frame, channel, type);
    // One failed channel fails the whole block, so a caller never gets a raster with fewer
    // channels than it asked for.
    if (!raster.Valid()) return Raster();
    rasters.push_back(std::move(raster));
  }
  // There are one to four rasters here, since an empty selection was replaced by the opened
  // channel; the default case therefore means four.
  switch (rasters.size()) {
    case 1: return rasters[0];
    case 2: return Raster::Combine(rasters[0], rasters[1]);
    case 3: return Raster::Combine(rasters[0], rasters[1], rasters[2]);
    default: return Raster::Combine(rasters[0], rasters[1], rasters[2], rasters[3]);
  }
}

// Turns the outcome of a single transfer into a decision: return, split, give up or try again.
// Splitting calls back into this method for each part, and each part gets its full number of
// attempts. The recursion ends because parts are smaller than their box and a single voxel is not
// split further.
Raster BossDBReader::GetRasterFromRequest(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                                          Raster::DataType type) {
  const BossDB::ServiceSettings settings = BossDB::GetServiceSettings();
  const int attempts = std::max(1, settings.maxAttempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Raster result;
    switch (FetchCutout(offset, size, frame, channel, type, result)) {
      case CutoutOutcome::Done:
        return result;
      case CutoutOutcome::TooLarge:
        // Split here, on the reading thread: the HTTP workers stay free.
        if (size == glm::ivec3(1)) return Raster();
        return GetRasterChunksFromRequest(offset, size, frame, channel, type);
      case CutoutOutcome::Fail:
        return Raster();
      case CutoutOutcome::Retry:
        // No pause follows the last attempt, since nothing would come after it.
        if (attempt < attempts) {
          LOG_WITH_POSITION(LOG_WARNING, "BossDB request failed; retrying...");
          std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, settings.retryDelayMs)));
        }
        // Leaves the switch only; the loop then starts the next attempt.
        break;
    }
  }
  LOG_WITH_POSITION(LOG_ERROR, "BossDB cutout failed after %d attempts", attempts);
  return Raster();
}

// Halves each axis and gives the odd voxel to the upper part. Size (5, 1, 4) has lower = (2, 0,
// 2), so x splits into 2 and 3, z into 2 and 2, and y stays whole: four requests instead of eight.
Raster BossDBReader::GetRasterChunksFromRequest(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                                                Raster::DataType type) {
  Raster result = Raster::ConstructEmpty(type, size);
  const glm::ivec3 lower = size / 2;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        const glm::ivec3 corner(i * lower.x, j * lower.y, k * lower.z);
        const glm::ivec3 partSize(i ? size.x - lower.x : lower.x, j ? size.y - lower.y : lower.y,
                                  k ? size.z - lower.z : lower.z);
        if (partSize.x == 0 || partSize.y == 0 || partSize.z == 0) continue;  // an axis of length 1
        Raster part = GetRasterFromRequest(offset + corner, partSize, frame, channel, type);
        // A missing part would leave a hole that looks like real zero voxels, so the whole box
        // fails.
        if (!part.Valid()) return Raster();
        result.Place(part, corner);
      }
    }
  }
  return result;
}

// Runs one transfer and sorts what happened into an outcome; result is written only when that is
// Done.
BossDBReader::CutoutOutcome BossDBReader::FetchCutout(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                                                      Raster::DataType type, Raster& result) {
  const size_t index = static_cast<size_t>(channel);
  const std::string resolution =
      std::to_string(AsInt(Member(m_channelDescriptions[index], "base_resolution")));
  // The ranges follow in the order x, y, z, time. An x offset of 512 with size 128 becomes
  // "512:640", and frame 3 becomes "3:4".
  const std::string url =
      UrlPathJoin(BaseUrl(), "cutout", UrlEncode(m_collection), UrlEncode(m_experiment),
                  UrlEncode(m_channelNames[index]), resolution, Range(offset.x, size.x), Range(offset.y, size.y),
                  Range(offset.z, size.z), Range(frame, 1));
  UrlResponsePtr response = Fetch(url, true);
  if (!response) return CutoutOutcome::Fail;

  if (!response->IsSucceeded()) {
    const Json::Value json = response->GetJson();
    const Json::Value& code = Member(json, "code");
    // A number in the body's "code" member takes precedence over the HTTP status. This test comes
    // before the general failure handling because a box that is too large can still be read in
    // pieces.
    if ((code.isIntegral() ? AsInt(code) : response->GetStatus()) == 2000) return CutoutOutcome::TooLarge;
    LogFailure(response);
    // Only the server's own trouble or a lost connection may pass with time;
    // a refused token or a missing channel stays refused.
    const int status = response->GetStatus();
    // Thus 503 and 429 are tried again, while 401 and 404 end the read at once.
    return (status == 0 || status >= 500 || status == 429) ? CutoutOutcome::Retry : CutoutOutcome::Fail;
  }

  const uint8_t* data = nullptr;
  size_t received = 0;
  response->GetData(data, received);
  const size_t bytesPerVoxel = Raster::GetBytesPerVoxel(type);
  const size_t row = static_cast<size_t>(size.x) * bytesPerVoxel;
  // Multiplied as size_t, since a large block could overflow int. For 512 x 512 x 16 voxels of 2
  // bytes a row has 1024 bytes and the block 8388608.
  const size_t expected = row * static_cast<size_t>(size.y) * static_cast<size_t>(size.z);
  size_t decompressed = 0;
  // The length announced in the Blosc header is compared before anything is allocated or decoded,
  // because the buffer below has exactly the expected size. A mismatch counts as a damaged
  // transfer and is retried.
  if (!data || received == 0 || blosc_cbuffer_validate(data, received, &decompressed) != 0 ||
      decompressed != expected) {
    LOG_WITH_POSITION(LOG_WARNING, "BossDB cutout is not a Blosc buffer of the block's size");
    return CutoutOutcome::Retry;
  }
  // The service sends rows packed; a raster's rows start on 4-byte boundaries.
  const size_t alignedRow = (row + 3) & ~size_t(3);
  // The nothrow form turns a failed allocation into a null pointer, handled below. The array
  // deleter is needed because a shared_ptr to a single element type would otherwise call plain
  // delete.
  std::shared_ptr<unsigned char> buffer(new (std::nothrow) unsigned char[expected],
                                        std::default_delete<unsigned char[]>());
  if (!buffer) {
    LOG_WITH_POSITION(LOG_ERROR, "Out of memory for a BossDB cutout");
    return CutoutOutcome::Fail;
  }
  // The context form needs no global lock, so reading threads decode in parallel.
  if (blosc_decompress_ctx(data, buffer.get(), expected, 1) != static_cast<int>(expected)) {
    LOG_WITH_POSITION(LOG_WARNING, "BossDB cutout is not a Blosc buffer of the block's size");
    return CutoutOutcome::Retry;
  }
  // Rows that already fill multiples of 4 bytes let the buffer be handed over without a copy. A
  // row of 3 one-byte voxels needs 4 bytes in the raster, so it is copied line by line.
  if (alignedRow == row) {
    result = Raster::ConstructFromData(type, size, std::move(buffer));
  } else {
    result = Raster::ConstructEmpty(type, size);
    for (int z = 0; z < size.z; ++z) {
      for (int y = 0; y < size.y; ++y) {
        // Source rows follow each other without gaps, y running fastest and then z.
        const size_t source = (static_cast<size_t>(z) * static_cast<size_t>(size.y) + static_cast<size_t>(y)) * row;
        std::memcpy(result.GetScanLinePtr(y, z), buffer.get() + source, row);
      }
    }
  }
  return CutoutOutcome::Done;
}

// Opens the experiment and returns an empty provider when the channel cannot be read or the box
// does not fit.
DataProvider GetBossDBDataProvider(std::string collection, std::string experiment, std::string channel,
                                   glm::ivec3 offset, glm::ivec3 size) {
  auto reader = std::make_shared<BossDBReader>();
  reader->OpenExperiment(collection, experiment, channel, offset, size);
  if (!reader->IsReadable()) return DataProvider();
  // A box may end exactly at the total size: offset 10 with size 90 fits into 100. Passing this
  // test also satisfies the assertion at the start of ReadBlock.
  if (glm::any(glm::lessThan(offset, glm::ivec3(0))) || glm::any(glm::lessThanEqual(size, glm::ivec3(0))) ||
      glm::any(glm::greaterThan(offset + size, reader->GetTotalSize()))) {
    return DataProvider();
  }
  return DataProvider(reader);
}
