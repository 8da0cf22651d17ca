/*
 * Keeps the numbered point series in memory and in the project store, and hands the whole set to
 * the session after an edit. InjectDB builds the state: older records are converted first, then
 * the store is scanned into m_series. The edit methods find a series by its grab handle, change it
 * in memory, store or delete its one record and end in UpdateWorldState. Positions are divided by
 * the voxel size on their way into the store and multiplied by it on the way back. The colour
 * lookups and key readers here also serve the CSV import and export.
 */
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"

#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/core.h"
#include "foundation/oniontrackingmanager/detail/onionrecords.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/detail/binaryio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace {

struct OnionColor {
  const char* name;
  glm::ivec3 rgb;
};
// Ids 7 and 8 have no colour of their own.
constexpr std::array<OnionColor, 9> kOnionColors = {{{"Red", {240, 0, 15}},
                                                     {"Orange", {255, 127, 0}},
                                                     {"Yellow", {255, 240, 15}},
                                                     {"Green", {0, 240, 15}},
                                                     {"Cyan", {0, 255, 255}},
                                                     {"Blue", {0, 0, 255}},
                                                     {"Violet", {139, 0, 139}},
                                                     {"Eraser", {0, 0, 0}},
                                                     {"Unknown", {0, 0, 0}}}};
// Lookups by value stop before ids 7 and 8. Both hold black as a filler, so without this limit a
// black series would come back as "Eraser".
constexpr int kColorsWithValues = 7;

// The drawing code removes handles under a constant of its own with the same text, so the two must
// stay equal.
constexpr const char* kDefaultGroup = "Default";

}  // namespace

// The comparison is exact, case included: "Green" gives 3, "green" gives 8.
int GetOnionColorByName(const std::string& name) {
  for (int id = 0; id < static_cast<int>(kOnionColors.size()); ++id) {
    if (name == kOnionColors[static_cast<size_t>(id)].name) return id;
  }
  return OnionTrackingManager::kUnknownColor;
}

// All three channels must match: {0, 0, 255} gives 5, while {0, 0, 254} and black both give 8.
int GetOnionColorByValue(const glm::ivec3& rgb) {
  for (int id = 0; id < kColorsWithValues; ++id) {
    if (kOnionColors[static_cast<size_t>(id)].rgb == rgb) return id;
  }
  return OnionTrackingManager::kUnknownColor;
}

// An id outside 0 to 8 gives an empty string.
std::string GetOnionColorName(int id) {
  if (id < 0 || id >= static_cast<int>(kOnionColors.size())) return std::string();
  return kOnionColors[static_cast<size_t>(id)].name;
}

// Ids without a value, 7 and 8 as well as anything out of range, give black.
glm::ivec3 GetOnionColorValue(int id) {
  if (id < 0 || id >= kColorsWithValues) return glm::ivec3(0);
  return kOnionColors[static_cast<size_t>(id)].rgb;
}

float GetOnionPointRadius() { return 0.003f; }

namespace Onion::detail {

std::string EncodeSeries(const Annotation::OnionPointSeries& series) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialise(file, series);
  // The size is passed explicitly because the serialised bytes are binary and may hold zeros.
  return std::string(file.GetPointerConst(), file.GetSize());
}

// On failure value is left untouched. The text " -12abc" skips the blank, takes the sign, reads 12
// and stores -12.
bool ParseLeadingInt(std::string_view text, int& value) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Wider than int because the sign is applied afterwards: "-2147483648" is read as 2147483648,
  // which an int could not hold, and only then negated into range. Without the sign the same
  // digits are refused by the range check below.
  long long magnitude = 0;
  const char* first = text.data() + at;
  // from_chars neither skips white space nor accepts a plus sign, which is why both are consumed
  // above.
  const std::from_chars_result result = std::from_chars(first, text.data() + text.size(), magnitude);
  if (result.ptr == first || result.ec != std::errc()) return false;
  const long long signedValue = negative ? -magnitude : magnitude;
  if (signedValue < std::numeric_limits<int>::min() || signedValue > std::numeric_limits<int>::max()) return false;
  value = static_cast<int>(signedValue);
  return true;
}

// "multiTracking::12" gives "12", and a key ending in ':' gives an empty string, which
// ParseLeadingInt then refuses.
std::string LastKeyPiece(std::string_view key) {
  const size_t colon = key.rfind(':');
  return std::string(colon == std::string_view::npos ? key : key.substr(colon + 1));
}

}  // namespace Onion::detail

using namespace Onion::detail;

OnionTrackingManager::OnionTrackingManager() : m_objectScene(std::make_shared<ObjectScene>()) {}

OnionTrackingManager::~OnionTrackingManager() = default;

// Null until a core is injected; UpdateWorldState checks for that before publishing.
MultiplayerClient* OnionTrackingManager::Client() const {
  return m_core ? m_core->GetMultiplayerClient() : nullptr;
}

// Works on a copy, since series keeps project coordinates while the record needs voxel units: with
// a voxel size of 0.5 a coordinate of 3 is stored as 6. Only the colour and the positions are
// copied, so the grab handle and its dirty flag stay at their defaults in what is stored.
void OnionTrackingManager::SaveSeries(int id, const OnionPointSeries& series) {
  if (!m_db.IsOpen() || !Annotation::WritesAllowed(Client())) return;
  OnionPointSeries stored;
  stored.m_color = series.m_color;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  for (const auto& [frame, position] : series.m_framePositions) stored.m_framePositions[frame] = position / voxelSize;
  if (const auto key = Annotation::FullKey(m_db, Annotation::RecordKey(kSeriesFamily, id))) {
    m_db.PutOnionPointSeries(key->c_str(), stored);
  }
}

// A linear search by handle identity. Null is answered with end() at once, so it cannot match a
// series that has no handle. The callers erase or edit through the iterator.
std::map<int, OnionTrackingManager::OnionPointSeries>::iterator OnionTrackingManager::FindSeries(
    const InteractiveObjectPtr& handle) {
  if (!handle) return m_series.end();
  for (auto it = m_series.begin(); it != m_series.end(); ++it) {
    if (it->second.m_grabHandle == handle) return it;
  }
  return m_series.end();
}

void OnionTrackingManager::CreatePointSeries(int frame, const glm::vec3& position, const glm::ivec3& color) {
  auto handle = std::make_shared<InteractivePoint>();
  handle->SetPositionAndRotation(position, glm::mat4(1.0f));
  m_objectScene->AddObject(handle, kDefaultGroup);
  OnionPointSeries series;
  series.m_framePositions[frame] = position;
  series.m_grabHandle = handle;
  series.m_color = color;
  handle->SetRadius(0.0f);
  // One past the largest id, so gaps are not filled: with series 1, 2 and 5 the next one is 6.
  // Once the highest series is deleted, its number is handed out again.
  const int id = m_series.empty() ? 1 : m_series.rbegin()->first + 1;
  m_series[id] = series;
  SaveSeries(id, series);
  UpdateWorldState();
}

// A handle that belongs to no series changes nothing and publishes nothing.
void OnionTrackingManager::ChangeSeriesColor(const glm::ivec3& color, InteractiveObjectPtr handle) {
  const auto found = FindSeries(handle);
  if (found == m_series.end()) return;
  found->second.m_color = color;
  SaveSeries(found->first, found->second);
  UpdateWorldState();
}

void OnionTrackingManager::RemovePointFromSeries(int frame, InteractiveObjectPtr handle) {
  if (!handle) return;
  for (auto& [id, series] : m_series) {
    if (series.m_grabHandle != handle || !series.m_framePositions.count(frame)) continue;
    series.m_framePositions.erase(frame);
    SaveSeries(id, series);
    if (series.m_framePositions.empty()) {
      // DeleteSeries erases the map entry this loop stands on, so neither id nor series may be
      // used afterwards, and the return below must follow before the loop advances. It also
      // publishes, hence UpdateWorldState only in the other branch.
      DeleteSeries(handle);
    } else {
      UpdateWorldState();
    }
    return;
  }
}

// The handle is taken by value, which keeps the object alive after the series that shares it is
// erased. A null handle ends at the lookup, before it is dereferenced.
void OnionTrackingManager::DeleteSeries(InteractiveObjectPtr handle) {
  const auto found = FindSeries(handle);
  if (found == m_series.end()) return;
  if (m_db.IsOpen() && Annotation::WritesAllowed(Client())) {
    m_db.Delete(Annotation::RecordKey(kSeriesFamily, found->first).c_str());
  }
  handle->enabled = false;
  m_series.erase(found);
  UpdateWorldState();
}

void OnionTrackingManager::MigrateOlder(const glm::vec3& voxelSize) {
  // Each converted series lands under its new key in the same write that
  // deletes its older one; one that does not read, or whose new key holds a
  // series already, keeps its older record.
  const bool written = m_db.ConvertSection(
      kOlderFamily,
      [&](std::string_view key,
          const std::string& value) -> std::optional<std::pair<std::string, std::string>> {
        OnionPointSeries series;
        try {
          QX::Deserialise(ProjectIO::detail::ViewOf(value.data(), value.size()), series);
        } catch (const std::exception& error) {
          // The key is a string view without a guaranteed terminating zero, so its length goes
          // along with it.
          LOG_WITH_POSITION(LOG_WARNING, "The onion series %.*s is unreadable (%s); it is kept as it is",
                            static_cast<int>(key.size()), key.data(), error.what());
          return std::nullopt;
        }
        // Older records hold project coordinates; this brings them to the voxel units that
        // LoadSeries expects.
        for (auto& entry : series.m_framePositions) entry.second /= voxelSize;
        // The series keeps its number: "onion_series::4" becomes "multiTracking::4" under the
        // current experiment.
        const auto newKey = Annotation::FullKey(m_db, kSeriesFamily + LastKeyPiece(key));
        if (!newKey) return std::nullopt;
        return std::pair{*newKey, EncodeSeries(series)};
      });
  if (!written && m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "The older onion series could not be converted; they stay as they are");
  }
}

void OnionTrackingManager::LoadSeries(const glm::vec3& voxelSize) {
  const std::string prefix = m_db.ExperimentKey(kSeriesFamily);
  for (ProjectIO::DBIterator it(m_db, prefix.c_str()); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    const std::string key = it.GetKey();
    int id = 0;
    if (!ParseLeadingInt(LastKeyPiece(key), id)) {
      LOG_WITH_POSITION(LOG_WARNING, "The onion series key %s names no series number; it is skipped", key.c_str());
      continue;
    }
    const std::string_view value = it.GetValueView();
    OnionPointSeries series;
    try {
      QX::Deserialise(ProjectIO::detail::ViewOf(value.data(), value.size()), series);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The onion series %s is unreadable (%s); it is skipped", key.c_str(),
                        error.what());
      continue;
    }
    // Made only after the record has been read, so a skipped record leaves no handle in the scene.
    auto handle = std::make_shared<InteractivePoint>();
    handle->SetRadius(0.0f);
    m_objectScene->AddObject(handle, kDefaultGroup);
    for (auto& entry : series.m_framePositions) entry.second *= voxelSize;
    series.m_grabHandle = handle;
    // The handle has no position yet because the current frame is not known here; the flag makes
    // Update place it.
    series.m_isGrabHandleDirty = true;
    m_series[id] = std::move(series);
  }
}

// Memory is cleared before the open check, so injecting a closed store leaves no series behind.
// MigrateOlder has to run before LoadSeries, or the converted series would be absent until the
// next injection.
void OnionTrackingManager::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  m_series.clear();
  if (!m_db.IsOpen()) return;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  MigrateOlder(voxelSize);
  LoadSeries(voxelSize);
}

std::string OnionTrackingManager::SeriesBlock(const std::map<int, OnionPointSeries>& series) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialise(file, series);
  return std::string(file.GetPointerConst(), file.GetSize());
}

// Hashes the very bytes of SeriesBlock. The map is ordered by id, so the order in which series
// were added makes no difference to it.
std::string OnionTrackingManager::SeriesDigest(const std::map<int, OnionPointSeries>& series) {
  return sha256(SeriesBlock(series));
}

// Leaves m_lastSeriesHash alone; that one records the shared set last taken, not the one last
// published.
void OnionTrackingManager::UpdateWorldState() {
  MultiplayerClient* client = Client();
  if (!client) return;
  client->UpdateMultiTrackingHash(SeriesDigest(m_series));
  client->UpdateMultiTrackingSeries(m_series);
}
