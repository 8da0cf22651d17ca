/*
 * Keeps a project's text labels: the offered texts, each with a texture, and the placed labels
 * beside an equally ordered list of their record names. A new accessor fills the texts first, then
 * converts older records, then loads the placed labels, because both later steps delete records
 * whose text is not in the texture cache. Edits change the lists, write to the database where
 * allowed, then publish the whole list to the session client and the key frame track. Each update
 * takes over changed shared labels and draws one billboard per label. Positions are multiplied by
 * the voxel size in memory and divided by it in records.
 */
#include "foundation/labelmanager/labelmanager.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/detail/binaryio.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"

namespace {

constexpr const char* kTextFamily = "labels::";
constexpr const char* kLabelFamily = "labelInstancesScaled::";
// Not a prefix of the current family's name, as the two differ right after "labelInstances", so a
// walk over the older records does not pick up current ones.
constexpr const char* kOlderFamily = "labelInstances::";
constexpr int kWrapWidth = 400;
const glm::ivec4 kWhite(255, 255, 255, 255);

// Line feeds become the text engine's line breaks; carriage returns go.
std::string Prepare(const std::string& text) {
  // "a\r\nb" and "a\nb" both become "a<n>b", so texts that differ only in line endings count as
  // one.
  std::string prepared;
  prepared.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      prepared += "<n>";
    } else if (c != '\r') {
      prepared += c;
    }
  }
  return prepared;
}

std::string Format(const char* format, float a, float b, float c, float d = 0.0f) {
  // Four "%f" of any float fit: at most 47 characters each.
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), format, double(a), double(b), double(c), double(d));
  return buffer;
}

// text + X_Y_Z_scale:S with no separator after the text.
std::string LabelName(const std::string& text, const glm::vec3& voxel, float scale) {
  // The text "Door" at (1, 2.5, 3) with scale 1 gives
  // "Door1.000000_2.500000_3.000000_scale:1.000000". Equal texts whose numbers agree to six
  // decimals get the same name and so share one record.
  return text + Format("%f_%f_%f_scale:%f", voxel.x, voxel.y, voxel.z, scale);
}

std::string EncodeLabel(const Annotation::PlacedLabelInfo& label) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialise(file, label);
  // The size is passed along because the record is binary and may hold zero bytes, at which a
  // plain C string would end.
  return std::string(file.GetPointerConst(), file.GetSize());
}

// The older record: position and text, no scale.
void ReadOlder(QX::Serialiser& s, Annotation::PlacedLabelInfo& label) {
  s.Read(label.position);
  s.Read(label.text);
  label.scale = LabelManager::kOlderLabelScale;
}

// Walks the records of a family, reading each value with read; a record it
// cannot read is skipped with a log line.
template <typename Read, typename Use>
void ForEachRecord(const ProjectIO::DBAccessor& db, const char* family, Read read, Use use) {
  const std::string prefix = db.ExperimentKey(family);
  // Length of the part before the family name. Cutting it off leaves names that start with the
  // family, the form this class keeps and hands to Delete, while Put takes the full key.
  const size_t experimentPrefix = prefix.size() - std::string(family).size();
  for (ProjectIO::DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    const std::string_view value = it.GetValueView();
    Annotation::PlacedLabelInfo label;
    // Only the reading is guarded: an exception thrown by use ends the walk and reaches the
    // caller.
    try {
      QX::Serialiser s(ProjectIO::detail::ViewOf(value.data(), value.size()), false, true);
      read(s, label);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The label record %s is unreadable (%s); it is skipped",
                        it.GetKey().c_str(), error.what());
      continue;
    }
    use(it.GetKey().substr(experimentPrefix), std::move(label));
  }
}

}  // namespace

MultiplayerClient* LabelManager::Client() const {
  return m_core ? m_core->GetMultiplayerClient() : nullptr;
}

// Expects text that has been through Prepare and is not offered yet, since it appends without
// looking for duplicates. The cache key is the unwrapped text, the one placed labels carry; the
// wrapped form serves only for measuring and drawing.
void LabelManager::AddText(const std::string& text, LabelTextureFactory* factory) {
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetDPI(72, 72);
  const int style = engine.GetStyleIndex("Large");
  const std::string wrapped = engine.GetWordWrappedString(text, kWrapWidth, style);
  LabelTexture entry;
  entry.size = engine.MeasureText(wrapped, kWhite, style);
  // Without a factory the entry has a size but no texture. It is cached all the same, so the text
  // counts as known when placed labels are loaded.
  if (factory) {
    entry.texture = factory->GetTexture(wrapped, glm::vec4(kWhite), glm::vec4(0.01f), style, entry.size, true);
  }
  m_labelTexts.push_back(text);
  m_textureCache[text] = std::move(entry);
}

// Indices follow the order of this walk, whereas OfferText appends at the end, so a text's index
// need not be the same after a reload.
void LabelManager::LoadTexts(LabelTextureFactory* factory) {
  const std::string prefix = m_db.ExperimentKey(kTextFamily);
  for (ProjectIO::DBIterator it(m_db, prefix.c_str()); it.IsValid(); it.Next()) {
    const std::string_view value = it.GetValueView();
    std::string text;
    try {
      QX::Deserialise(ProjectIO::detail::ViewOf(value.data(), value.size()), text);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The label text %s is unreadable (%s); it is skipped", it.GetKey().c_str(),
                        error.what());
      continue;
    }
    AddText(Prepare(text), factory);
  }
}

// Works in two passes over the older family: the first deletes labels with unknown texts, the
// second rewrites the rest. The texture cache must be filled before the call.
void LabelManager::ConvertOlder() {
  // Older labels whose text the project no longer offers go, as current ones
  // do on loading.
  ForEachRecord(m_db, kOlderFamily, ReadOlder, [&](const std::string& oldName, const PlacedLabelInfo& label) {
    if (!m_textureCache.count(label.text)) m_db.Delete(oldName.c_str());
  });
  // The rest land under their new keys in the same write that deletes the
  // older ones; a label that cannot be stored in the new form, or whose new
  // key holds a label already, keeps its older record.
  const bool written = m_db.ConvertSection(
      kOlderFamily,
      [&](std::string_view, const std::string& value) -> std::optional<std::pair<std::string, std::string>> {
        PlacedLabelInfo label;
        try {
          QX::Serialiser s(ProjectIO::detail::ViewOf(value.data(), value.size()), false, true);
          ReadOlder(s, label);
        } catch (const std::exception&) {
          return std::nullopt;  // logged when walked above
        }
        if (!m_textureCache.count(label.text)) return std::nullopt;
        // The position goes over unchanged, as older records hold it in the same units as current
        // ones; LoadPlaced applies the voxel size afterwards.
        const auto key =
            Annotation::FullKey(m_db, kLabelFamily + LabelName(label.text, label.position, label.scale));
        if (!key) return std::nullopt;
        return std::pair{*key, EncodeLabel(label)};
      });
  if (!written && m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "The older labels could not be converted; they stay as they are");
  }
}

void LabelManager::LoadPlaced() {
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  ForEachRecord(
      m_db, kLabelFamily, [](QX::Serialiser& s, PlacedLabelInfo& label) { ReadRecord(s, label); },
      [&](const std::string& name, PlacedLabelInfo label) {
        if (!m_textureCache.count(label.text)) {
          m_db.Delete(name.c_str());
          return;
        }
        // From stored units to project coordinates: (10, 20, 30) with a voxel size of 0.5 on each
        // axis becomes (5, 10, 15). AddLabel divides by the same size when storing.
        label.position *= voxelSize;
        m_placedLabels.push_back(std::move(label));
        // Pushed together with the label, so that one index addresses both lists.
        m_placedNames.push_back(name);
      });
}

void LabelManager::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  // Emptied before the check for an open database, so a closed accessor leaves no labels of the
  // previous project behind.
  m_labelTexts.clear();
  m_textureCache.clear();
  m_placedLabels.clear();
  m_placedNames.clear();
  if (!m_db.IsOpen()) return;
  // Has to come first: with an empty texture cache the next two steps would take every readable
  // label record for one with an unknown text and delete it.
  LoadTexts(m_core ? m_core->GetLabelTextureFactory() : nullptr);
  ConvertOlder();
  LoadPlaced();
}

// Call this after both lists are up to date, as the client is given the full list of placed labels
// and not a single change.
void LabelManager::Publish() {
  if (MultiplayerClient* client = Client()) client->UpdateLabels(m_placedLabels);
  UpdateKeyFrame();
}

// Returns the index of the text, the existing one if it is already offered, or -1 if nothing
// remains after Prepare, as with a lone carriage return.
int LabelManager::OfferText(const std::string& text) {
  const std::string prepared = Prepare(text);
  if (prepared.empty()) return -1;
  const auto found = std::find(m_labelTexts.begin(), m_labelTexts.end(), prepared);
  if (found != m_labelTexts.end()) return static_cast<int>(found - m_labelTexts.begin());
  if (Annotation::WritesAllowed(Client()) && m_db.IsOpen()) {
    // The text is stored as given, line feeds included, and LoadTexts prepares it again. If
    // storing fails or is not allowed, the text is still offered until the next InjectDB.
    if (const auto key = Annotation::FullKey(m_db, std::string(kTextFamily) + " " + text)) {
      if (!m_db.PutString(*key, text))
        LOG_WITH_POSITION(LOG_WARNING, "The label text %s could not be stored", key->c_str());
    }
  }
  AddText(prepared, m_core ? m_core->GetLabelTextureFactory() : nullptr);
  return static_cast<int>(m_labelTexts.size()) - 1;
}

void LabelManager::AddLabel(int index, const glm::vec3& position, float scale) {
  if (m_labelTexts.empty()) return;
  if (index < 0 || static_cast<size_t>(index) >= m_labelTexts.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "There is no label text %d (of %zu); no label is placed", index,
                      m_labelTexts.size());
    return;
  }
  const PlacedLabelInfo label{position, m_labelTexts[static_cast<size_t>(index)], scale};
  // Stays empty unless the record is really written; an empty name marks a placed label that has
  // no record to delete.
  std::string name;
  if (Annotation::WritesAllowed(Client()) && m_db.IsOpen()) {
    PlacedLabelInfo stored = label;
    // The record name is built from this divided position, not from the one in project
    // coordinates.
    stored.position = position / Annotation::ReadVoxelSize(m_db);
    const std::string recordName = kLabelFamily + LabelName(stored.text, stored.position, scale);
    if (const auto key = Annotation::FullKey(m_db, recordName)) {
      if (m_db.Put(key->c_str(), EncodeLabel(stored))) name = recordName;
    }
  }
  m_placedLabels.push_back(label);
  m_placedNames.push_back(std::move(name));
  Publish();
}

// Finds the label by position alone, compared exactly, so the caller should pass a position taken
// from the placed list, such as a result of FindNearestLabel. The first match goes; without a
// match nothing is published.
void LabelManager::RemoveLabel(const PlacedLabelInfo& label) {
  auto found = m_placedLabels.begin();
  while (found != m_placedLabels.end() && found->position != label.position) ++found;
  if (found == m_placedLabels.end()) return;
  const size_t at = static_cast<size_t>(found - m_placedLabels.begin());
  // Copied before the erasing below, which shifts the later names down to this index.
  const std::string name = at < m_placedNames.size() ? m_placedNames[at] : std::string();
  m_placedLabels.erase(found);
  if (at < m_placedNames.size()) m_placedNames.erase(m_placedNames.begin() + static_cast<std::ptrdiff_t>(at));
  // The key the label was loaded from or stored under, exactly: a key rebuilt
  // from the position in project coordinates need not match it (the voxel
  // size does not divide back to the stored digits), and a text may begin
  // with another label's whole name. A record that another placed label
  // still stands for (the same text, position and size) stays.
  const bool shared =
      !name.empty() && std::find(m_placedNames.begin(), m_placedNames.end(), name) != m_placedNames.end();
  // Two identical labels share one record: removing the first keeps it, removing the second
  // deletes it.
  if (!name.empty() && !shared && Annotation::WritesAllowed(Client()) && m_db.IsOpen())
    m_db.Delete(name.c_str());
  Publish();
}

void LabelManager::ClearLabels() {
  m_placedLabels.clear();
  m_placedNames.clear();
  // Only the placed labels' section goes; the offered texts stay, both in the list and in the
  // database.
  if (Annotation::WritesAllowed(Client()) && m_db.IsOpen()) m_db.DeleteSection(kLabelFamily);
  Publish();
}

LabelManager::PlacedLabelInfo LabelManager::FindNearestLabel(const glm::vec3& point,
                                                             const ITransformation* transformation) const {
  // Returned when no label is near enough; the caller can tell by the empty text.
  PlacedLabelInfo result{glm::vec3(0.0f), std::string(), 1.0f};
  float best = std::numeric_limits<float>::max();
  for (const PlacedLabelInfo& label : m_placedLabels) {
    const glm::vec3 scene = transformation ? transformation->LocalToWorld(label.position) : label.position;
    const float d = glm::distance(point, scene);
    // Distances are measured in scene coordinates, so the pick radius does not grow or shrink with
    // the project's scale. Of equally near labels the first placed wins.
    if (d < best && d < kPickDistance) {
      result = label;
      best = d;
    }
  }
  return result;
}

LabelManager::LabelTexture LabelManager::GetLabelTexture(int index) {
  if (m_textureCache.empty() || index < 0 || static_cast<size_t>(index) >= m_labelTexts.size()) return {};
  // The range check matters here, and the lookup finds an entry because AddText fills the list and
  // the cache together. A copy is returned.
  return m_textureCache[m_labelTexts[static_cast<size_t>(index)]];
}

int LabelManager::GetNextLabelIndex(int index) const {
  const int count = static_cast<int>(m_labelTexts.size());
  // With 3 texts, index 2 leads back to 0. The check for zero avoids a division by zero.
  return count == 0 ? 0 : (index + 1) % count;
}

int LabelManager::GetPreviousLabelIndex(int index) const {
  const int count = static_cast<int>(m_labelTexts.size());
  // The count is added first because the remainder of a negative number is negative in C++: with 3
  // texts, index 0 gives 2 % 3 = 2 instead of -1.
  return count == 0 ? 0 : (index + count - 1) % count;
}

void LabelManager::FollowSharedState() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world || !world->IsDirty()) return;
  // Read into a local list, so that an unreadable record leaves the placed labels and their names
  // untouched.
  std::vector<PlacedLabelInfo> shared;
  try {
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::LABELS, shared);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared labels are unreadable (%s); they are ignored", error.what());
    return;
  }
  // A received label that matches a placed one (text, position and size,
  // bit for bit) keeps the key of its record; the others have none here.
  std::vector<std::string> names(shared.size());
  // Each identity maps to a list of indices, as the same label may be placed more than once.
  // Comparing bits also gives the map a proper order when a value is NaN, which float comparison
  // would not.
  std::map<std::pair<std::string, std::array<uint32_t, 4>>, std::vector<size_t>> named;
  const auto identity = [](const PlacedLabelInfo& label) {
    std::array<uint32_t, 4> bits{};
    const float values[4] = {label.position.x, label.position.y, label.position.z, label.scale};
    std::memcpy(bits.data(), values, sizeof values);
    return std::pair{label.text, bits};
  };
  // Runs backwards so that the lowest index ends up last in each list and is taken first: equal
  // labels at 0 and 2 give {2, 0}, and 0 is matched before 2.
  for (size_t j = m_placedNames.size(); j-- > 0;) {
    if (!m_placedNames[j].empty() && j < m_placedLabels.size())
      named[identity(m_placedLabels[j])].push_back(j);
  }
  if (!named.empty()) {
    for (size_t i = 0; i < shared.size(); ++i) {
      const auto match = named.find(identity(shared[i]));
      if (match == named.end() || match->second.empty()) continue;
      names[i] = std::move(m_placedNames[match->second.back()]);
      // Each name is handed out once; further equal labels in the shared list remain without one.
      match->second.pop_back();
    }
  }
  m_placedLabels = std::move(shared);
  m_placedNames = std::move(names);
}

void LabelManager::Update(BaseProject* project, GeometryRenderer* renderer, LabelTextureFactory* factory) {
  // Done before the visibility check, so hidden labels keep up with the session too.
  FollowSharedState();
  if (!renderer || !ConfigManager::GetVariable<bool>("showLabels")) return;
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  // Size relative to the fitted view: a scale of 3 with a fit scale of 1.5 doubles the labels, and
  // a label scale of 0.5 brings that back to 1.
  const float size = transformation ? transformation->GetScale() / transformation->GetFitScale() : 1.0f;
  for (PlacedLabelInfo& label : m_placedLabels) {
    if (!m_textureCache.count(label.text)) {
      // Shared labels can carry texts not offered here, possibly with raw line feeds. The prepared
      // form is tried before a new text is added, which then also becomes available for placing.
      label.text = Prepare(label.text);
      if (!m_textureCache.count(label.text)) AddText(label.text, factory);
    }
    const LabelTexture& entry = m_textureCache[label.text];
    renderer->SetTexture(entry.texture, glm::ivec2(0), entry.size);
    renderer->AddVertex(label.position, size * label.scale, kWhite);
    // Committed per label, since each one sets its own texture.
    renderer->CommitBillboards();
  }
}

void LabelManager::UpdateKeyFrame() {
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // This pair stands for no key frame time, so there is nothing to update.
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}
