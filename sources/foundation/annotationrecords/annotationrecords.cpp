#include "foundation/annotationrecords/annotationrecords.h"

#include <charconv>
#include <exception>

#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"

namespace Annotation {

std::optional<std::string> FullKey(const ProjectIO::DBAccessor& db, const std::string& recordKey) {
  const std::string& experiment = const_cast<ProjectIO::DBAccessor&>(db).GetCurrentExperiment();
  if (recordKey.size() > kMaxRecordKeyLength ||
      experiment.size() + 2 + recordKey.size() > kMaxFullKeyLength) {
    LOG_WITH_POSITION(LOG_WARNING, "The key %s of experiment %.64s... is too long; the record is not stored",
                      recordKey.substr(0, 64).c_str(), experiment.c_str());
    return std::nullopt;
  }
  return ProjectIO::DBAccessor::MakeKey(experiment, recordKey);
}

std::string RecordKey(const char* family, int32_t id) {
  return std::string(family) + std::to_string(id);
}

bool ParseKeyId(std::string_view key, size_t prefixLength, int32_t& id) {
  if (key.size() <= prefixLength) return false;
  const char* first = key.data() + prefixLength;
  const char* last = key.data() + key.size();
  const std::from_chars_result result = std::from_chars(first, last, id);
  return result.ec == std::errc() && result.ptr == last;
}

glm::vec3 ReadVoxelSize(const ProjectIO::DBAccessor& db) {
  try {
    return db.GetVec3("voxelSize", glm::vec3(1.0f));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored voxel size is unreadable (%s); (1, 1, 1) is used",
                      error.what());
    return glm::vec3(1.0f);
  }
}

bool WritesAllowed(const MultiplayerClient* client) {
  if (ConfigManager::GetVariable<bool>("demoMode")) return false;
  return !client || !client->IsActiveState();
}

}  // namespace Annotation
