/*
 * Makes and parses the keys that name annotation records, encodes onion series, and supplies what
 * the annotation managers need around storage: the voxel size, the write guard and the reading of
 * import files. A key is made in two steps, RecordKey for the family and id, then FullKey for the
 * experiment. Import text goes from ReadImportFile to ParseImportJson. Failures are logged and
 * come back as false, nothing or a default, except that a damaged series throws.
 */
#include "foundation/annotationrecords/annotationrecords.h"

#include <json/json.h>

#include <charconv>
#include <exception>
#include <memory>

#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace Annotation {

std::optional<std::string> FullKey(const ProjectIO::DBAccessor& db, const std::string& recordKey) {
  const std::string& experiment = const_cast<ProjectIO::DBAccessor&>(db).GetCurrentExperiment();
  // The 2 is the "::" between the parts: an experiment name of 1003 characters still fits the 18
  // of "countingPoints::12" (1023), while one of 1004 is refused.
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

// The prefix is skipped by length and not compared, so the caller must already know that the key
// belongs to the family.
bool ParseKeyId(std::string_view key, size_t prefixLength, int32_t& id) {
  if (key.size() <= prefixLength) return false;
  const char* first = key.data() + prefixLength;
  const char* last = key.data() + key.size();
  const std::from_chars_result result = std::from_chars(first, last, id);
  // Both tests are needed: "12x" parses as 12 but stops before the end, and a number too large for
  // int32 sets the error code. After a false return id may still have been overwritten, as "12x"
  // does.
  return result.ec == std::errc() && result.ptr == last;
}

void WriteRecord(QX::Serialiser& s, const OnionPointSeries& series) {
  s.Write(static_cast<int32_t>(series.m_color.r));
  s.Write(static_cast<int32_t>(series.m_color.g));
  s.Write(static_cast<int32_t>(series.m_color.b));
  s.Write(static_cast<int32_t>(series.m_framePositions.size()));
  for (const auto& [frame, position] : series.m_framePositions) {
    s.Write(static_cast<int32_t>(frame));
    s.Write(position);
  }
}

void ReadRecord(QX::Serialiser& s, OnionPointSeries& series) {
  int32_t rgb[3] = {0, 0, 0};
  for (int32_t& c : rgb) s.Read(c);
  int32_t count = 0;
  s.Read(count);
  // Dividing the bytes left avoids an overflowing product: with 40 bytes left, 40 / 16 allows 2
  // points, so a count of 3 throws.
  if (count < 0 || static_cast<size_t>(count) > s.Remaining() / kOnionPointBytes) QX::ThrowIOError("ReadInt", __LINE__);
  MultiTrackingPoints points;
  for (int32_t i = 0; i < count; ++i) {
    int32_t frame = 0;
    glm::vec3 position(0.0f);
    s.Read(frame);
    s.Read(position);
    points.emplace(frame, position);  // the first entry of a frame stays
  }
  // The series is changed only after every read has succeeded, so a throw above leaves it as it
  // was.
  series.m_framePositions = std::move(points);
  series.m_color = glm::ivec3(rgb[0], rgb[1], rgb[2]);
  series.m_grabHandle.reset();
  series.m_isGrabHandleDirty = true;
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

bool ReadImportFile(const std::filesystem::path& path, const char* what, std::string& text) {
  try {
    const QX::FileHandle file = QX::FileSystem::OpenFile(path.string(), QX::IFile::FILE_READ, QX::Location::WorkingDir);
    if (file.Valid()) {
      text = file.ReadAll();
      return true;
    }
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "The %s %s could not be read: %s", what, path.string().c_str(), error.what());
    return false;
  }
  LOG_WITH_POSITION(LOG_ERROR, "The %s %s could not be opened", what, path.string().c_str());
  return false;
}

bool ParseImportJson(const std::string& text, const std::filesystem::path& path, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::string errors;
  if (QX::ParseJson(builder, text, root, &errors)) return true;
  LOG_WITH_POSITION(LOG_ERROR, "Error parsing json file\n%s: %s", path.string().c_str(), errors.c_str());
  return false;
}

}  // namespace Annotation
