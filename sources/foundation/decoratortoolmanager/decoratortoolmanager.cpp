/*
 * Keeps a project's arrows and boxes in two lists and carries changes to the metadata database and
 * the session. InjectDB fills the lists: it converts older records, moves unusual keys, scales
 * positions by the voxel size and lifts the identifier counters above the stored keys. A push
 * picks an identifier, appends the record, stores it when writes are allowed, then publishes; a
 * deletion acts on the marks the select methods set. Update takes over a changed shared state,
 * draws, and clears those marks at its end, so a selection must be acted on before then.
 */
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"

#include <algorithm>
#include <exception>
#include <glm/geometric.hpp>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

namespace {

constexpr const char* kArrowFamily = "arrowDecorations::";
constexpr const char* kBoxFamily = "boxDecorations::";
// Records under these two prefixes hold positions not yet divided by the voxel size; ConvertFamily
// divides them while moving them.
constexpr const char* kOlderArrows = "arrows::";
constexpr const char* kOlderBoxes = "boxes::";
const glm::ivec4 kSelectedColor(255, 255, 255, 255);

// Leaves w as it was, whereas Divided sets it to 1.
glm::vec4 Scaled(const glm::vec4& p, const glm::vec3& factor) {
  return glm::vec4(glm::vec3(p) * factor, p.w);
}
glm::vec4 Divided(const glm::vec4& p, const glm::vec3& voxelSize) {
  return glm::vec4(glm::vec3(p) / voxelSize, 1.0f);
}
// The identifier after id; the largest int32 is followed by the smallest.
int32_t Following(int32_t id) {
  // The wrap is written out because adding 1 to the largest int would be signed overflow, which is
  // undefined.
  return id == std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::min() : id + 1;
}
float Length(const glm::vec4& a, const glm::vec4& b) {
  return glm::distance(glm::vec3(a), glm::vec3(b));
}

// Removes the marked records in list order, keeping the order of the rest.
template <typename Record>
void RemoveMarked(std::vector<Record>& list, int& count, ProjectIO::DBAccessor& db, bool writes,
                  const char* family) {
  // Survivors are gathered in a second list, so the loop never erases from the vector it walks.
  // The count drops for each marked record even when writes are off; only the database deletion
  // depends on them.
  std::vector<Record> kept;
  kept.reserve(list.size());
  for (const Record& record : list) {
    if (!record.isSelected) {
      kept.push_back(record);
      continue;
    }
    --count;
    if (writes) db.Delete(Annotation::RecordKey(family, record.id).c_str());
  }
  list = std::move(kept);
}

// Corners of older records divided into voxel units.
void ToVoxelUnits(Annotation::Arrow& arrow, const glm::vec3& voxelSize) {
  // The arrow's length is not adjusted here; InjectDB computes it anew from the scaled end points
  // when it loads the record.
  arrow.a = Scaled(arrow.a, 1.0f / voxelSize);
  arrow.b = Scaled(arrow.b, 1.0f / voxelSize);
}
void ToVoxelUnits(Annotation::Box& box, const glm::vec3& voxelSize) {
  box.min = Scaled(box.min, 1.0f / voxelSize);
  box.max = Scaled(box.max, 1.0f / voxelSize);
}

// Moves an older family under the current one in one write; a record that
// cannot be converted keeps its older key.
template <typename Record>
void ConvertFamily(ProjectIO::DBAccessor& db, const char* oldFamily, const char* family,
                   const glm::vec3& voxelSize) {
  // The callback returns the new key with the converted record, or nullopt to leave that record
  // under its older key. The older identifier is kept, which is why the counters are lifted after
  // loading.
  const bool written = db.ConvertSection(
      oldFamily, [&](std::string_view, const Record& older) -> std::optional<std::pair<std::string, Record>> {
        const auto full = Annotation::FullKey(db, Annotation::RecordKey(family, older.id));
        if (!full) return std::nullopt;
        Record record = older;
        ToVoxelUnits(record, voxelSize);
        return std::pair{*full, record};
      });
  // A closed database also gives false here, but then there was nothing to convert and nothing is
  // logged.
  if (!written && db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "The older records under %s could not be converted; they stay as they are",
                      oldFamily);
  }
}

// next, or one above the largest identifier among the keys under prefix
// when that is higher (never past the largest int32).
int32_t NextAbove(const ProjectIO::DBAccessor& db, const std::string& prefix, int32_t next) {
  // With next 5 and the keys 3 and 7, the 3 changes nothing and the 7 gives 8. Keys without a
  // readable identifier are passed over.
  for (ProjectIO::DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    int32_t id = 0;
    if (!Annotation::ParseKeyId(it.GetKeyView(), prefix.size(), id)) continue;
    if (id >= next && id < std::numeric_limits<int32_t>::max()) next = id + 1;
  }
  return next;
}

// Moves each record whose key writes its identifier another way ("::03")
// to the key the identifier gives, since a record is deleted by that key;
// when it holds a record already, to a free identifier above the stored
// ones. The new key is written in the same write that deletes the old one.
void NormaliseKeys(ProjectIO::DBAccessor& db, const char* family) {
  // Works in two passes: the first sorts the keys into usual and odd ones, the second assigns new
  // keys in one batch. The batch is filled only after the iteration has ended, and nothing is
  // written when there is no odd key.
  const std::string prefix = db.ExperimentKey(family);
  std::set<int32_t> taken;
  std::vector<std::pair<std::string, std::string>> odd;  // key, value
  for (ProjectIO::DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    int32_t id = 0;
    if (!Annotation::ParseKeyId(key, prefix.size(), id)) continue;
    // The text is compared, not the number: "03" parses to 3 but 3 is written "3", so that key
    // counts as odd.
    if (key.substr(prefix.size()) == std::to_string(id)) {
      taken.insert(id);
    } else if (!it.IsValueEmpty()) {
      odd.emplace_back(key, it.GetValueView());
    }
  }
  if (odd.empty()) return;
  // This scan also counts the identifiers in odd keys, so a replacement starts above those as
  // well.
  int32_t next = NextAbove(db, prefix, 0);
  ProjectIO::DBWriteBatch batch(db);
  for (const auto& [key, value] : odd) {
    int32_t id = 0;
    Annotation::ParseKeyId(key, prefix.size(), id);
    // Suppose "3", "03" and "7" are stored: 3 is taken by the usual key, so the record under "03"
    // moves to 8 and next becomes 9. Without the "3", it would simply become 3.
    if (taken.count(id) > 0) {
      id = next;
      // Each step tests another identifier, so one more try than there are taken ones is enough to
      // meet a free one, even after wrapping round.
      for (size_t tries = taken.size() + 1; tries > 0 && taken.count(id) > 0; --tries) id = Following(id);
      if (taken.count(id) > 0) continue;
      next = Following(id);
    }
    const std::optional<std::string> full = Annotation::FullKey(db, Annotation::RecordKey(family, id));
    if (!full) continue;
    // Marked at once, so that a second odd key with the same number, such as "003" after "03", is
    // sent to a free identifier instead of overwriting this record within the batch.
    taken.insert(id);
    batch.Put(*full, value);
    batch.Delete(key);
  }
  if (batch.GetOperationCount() > 0 && !batch.Write()) {
    LOG_WITH_POSITION(LOG_ERROR, "The records under %s with unusual keys could not be given their usual ones",
                      prefix.c_str());
  }
}

// The identifier a new record gets: next, or the first one after it that no
// record in memory nor (when records are written) in the database has.
template <typename Record>
int32_t FreeId(const std::vector<Record>& list, const ProjectIO::DBAccessor& db, bool writes,
               const char* family, int32_t next) {
  // The list is searched first because it is in memory; the database is asked only when records
  // are written, since only then could a stored record be overwritten.
  const auto taken = [&](int32_t id) {
    for (const Record& record : list)
      if (record.id == id) return true;
    if (!writes || !db.IsOpen()) return false;
    const std::optional<std::string> key = Annotation::FullKey(db, Annotation::RecordKey(family, id));
    std::string value;
    return key && db.Get(key->c_str(), value);
  };
  int32_t id = next;
  // Bounded: a list and a family can only hold so many identifiers.
  for (size_t tries = list.size() + 1024; tries > 0 && taken(id); --tries) id = Following(id);
  return id;
}

// Both lists must be non-empty, because the specialisations call back() on them. Follow makes sure
// of it by comparing the sizes first.
template <typename Record>
bool SameLast(const std::vector<Record>& local, const std::vector<Record>& shared);

// Only the end points and the colour count. A selection mark set locally is therefore no
// difference and does not cause the list to be replaced.
template <>
bool SameLast(const std::vector<Annotation::Arrow>& local, const std::vector<Annotation::Arrow>& shared) {
  const Annotation::Arrow& l = local.back();
  const Annotation::Arrow& s = shared.back();
  return l.a == s.a && l.b == s.b && l.color == s.color;
}

template <>
bool SameLast(const std::vector<Annotation::Box>& local, const std::vector<Annotation::Box>& shared) {
  const Annotation::Box& l = local.back();
  const Annotation::Box& s = shared.back();
  return l.min == s.min && l.max == s.max && l.color == s.color;
}

// Reads a shared list whole; a damaged one is logged and changes nothing.
template <typename Record>
void Follow(const StateSync::LargeRecordStore& store, int section, const char* what,
            std::vector<Record>& local) {
  // Read into a list of its own, so that an exception halfway leaves the local one untouched.
  std::vector<Record> shared;
  try {
    store.Read(section, shared);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared %s are unreadable (%s); they are ignored", what, error.what());
    return;
  }
  // An empty shared list still replaces a non-empty local one, because the sizes differ. SameLast
  // is reached only when both sizes are equal and above zero.
  if (shared.size() != local.size() || (!shared.empty() && !SameLast(local, shared)))
    local = std::move(shared);
}

}  // namespace

// Gives null until a core is injected; the callers test for it before sending.
MultiplayerClient* DecoratorToolManager::Client() const {
  return m_core ? m_core->GetMultiplayerClient() : nullptr;
}

// The counters go to the database only when writes are allowed, but the list goes to the session
// client whenever there is one. Callers change the list and the counters first, since this sends
// them as they stand.
void DecoratorToolManager::PublishArrows() {
  MultiplayerClient* client = Client();
  if (Annotation::WritesAllowed(client)) {
    m_db.PutExperimentInt("m_arrow_count", m_arrow_count);
    m_db.PutExperimentInt("m_next_arrow_id", m_next_arrow_id);
  }
  if (client) client->UpdateArrowDecorations(m_arrows);
}

void DecoratorToolManager::PublishBoxes() {
  MultiplayerClient* client = Client();
  if (Annotation::WritesAllowed(client)) {
    m_db.PutExperimentInt("m_box_count", m_box_count);
    m_db.PutExperimentInt("m_next_box_id", m_next_box_id);
  }
  if (client) client->UpdateBoxDecorations(m_boxes);
}

// Undoes the scaling of InjectDB on a copy, so the listed arrow keeps its scaled positions: with a
// voxel size of 0.5, an x of 2 is stored as 4. The length is taken again from the divided points,
// as an uneven voxel size changes it by direction.
void DecoratorToolManager::StoreArrow(const Arrow& arrow) {
  const std::optional<std::string> key =
      Annotation::FullKey(m_db, Annotation::RecordKey(kArrowFamily, arrow.id));
  if (!key) return;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  Arrow stored = arrow;
  stored.a = Divided(arrow.a, voxelSize);
  stored.b = Divided(arrow.b, voxelSize);
  stored.length = Length(stored.a, stored.b);
  m_db.PutArrowDecoration(*key, stored);
}

// Only the two corners are divided; the edge radius is stored as it is in memory.
void DecoratorToolManager::StoreBox(const Box& box) {
  const std::optional<std::string> key = Annotation::FullKey(m_db, Annotation::RecordKey(kBoxFamily, box.id));
  if (!key) return;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  Box stored = box;
  stored.min = Divided(box.min, voxelSize);
  stored.max = Divided(box.max, voxelSize);
  m_db.PutBoxDecoration(*key, stored);
}

void DecoratorToolManager::PushArrow(const glm::vec4& a, const glm::vec4& b, float radius,
                                     const glm::ivec4& colour) {
  const bool writes = Annotation::WritesAllowed(Client());
  Arrow arrow;
  // Must come before the push and the store, because it searches the list and the database for the
  // identifiers in use.
  arrow.id = FreeId(m_arrows, m_db, writes, kArrowFamily, m_next_arrow_id);
  m_next_arrow_id = Following(arrow.id);
  ++m_arrow_count;
  arrow.a = a;
  arrow.b = b;
  // Bounds for the position along the arrow in SelectArrow, 0 at a and 1 at b, so the whole shaft
  // can be picked.
  arrow.threshold_along = glm::vec2(0.0f, 1.0f);
  arrow.color = colour;
  arrow.alternativeColor = kSelectedColor;
  arrow.length = Length(a, b);
  arrow.aRadius = 0.001f;
  arrow.bRadius = radius;
  m_arrows.push_back(arrow);
  if (writes) StoreArrow(arrow);
  PublishArrows();
}

void DecoratorToolManager::PushBox(const glm::vec4& p, const glm::vec4& q, float edgeRadius,
                                   const glm::ivec4& colour) {
  const bool writes = Annotation::WritesAllowed(Client());
  Box box;
  box.id = FreeId(m_boxes, m_db, writes, kBoxFamily, m_next_box_id);
  m_next_box_id = Following(box.id);
  ++m_box_count;
  // Sorted per component, so the corners may come in either order: (2,0,5) and (1,3,4) give min
  // (1,0,4) and max (2,3,5). SelectBox relies on min not exceeding max.
  box.min = glm::vec4(glm::min(glm::vec3(p), glm::vec3(q)), 1.0f);
  box.max = glm::vec4(glm::max(glm::vec3(p), glm::vec3(q)), 1.0f);
  box.color = colour;
  box.alternativeColor = kSelectedColor;
  box.edgeRadius = edgeRadius;
  m_boxes.push_back(box);
  if (writes) StoreBox(box);
  PublishBoxes();
}

// Projects the point on the line from a to b, then measures its distance from that line. For a at
// the origin, b at (4,0,0) and the point (1,0.1,0), t is 4/16 = 0.25 and the distance 0.4/4 = 0.1.
// The stored length must match the end points, as both divisions use it.
void DecoratorToolManager::SelectArrow(const glm::vec4& point) {
  const glm::vec3 p(point);
  for (Arrow& arrow : m_arrows) {
    const glm::vec3 a(arrow.a);
    const glm::vec3 b(arrow.b);
    // A zero length gives NaN here, which fails both bounds.
    const float t = glm::dot(a - b, a - p) / (arrow.length * arrow.length);
    if (!(arrow.threshold_along.x <= t && t <= arrow.threshold_along.y)) continue;
    const float distance = glm::length(glm::cross(b - a, p - a)) / arrow.length;
    if (distance <= arrow.bRadius) arrow.isSelected = true;
  }
}

void DecoratorToolManager::SelectBox(const glm::vec3& point) {
  for (Box& box : m_boxes) {
    const glm::vec3 min(box.min);
    const glm::vec3 max(box.max);
    if (glm::all(glm::lessThanEqual(min, point)) && glm::all(glm::lessThanEqual(point, max)))
      box.isSelected = true;
  }
}

// Runs at the end of every Update, so marks do not add up over frames.
void DecoratorToolManager::UnselectAll() {
  for (Arrow& arrow : m_arrows) arrow.isSelected = false;
  for (Box& box : m_boxes) box.isSelected = false;
}

void DecoratorToolManager::DeleteSelectedArrows() {
  RemoveMarked(m_arrows, m_arrow_count, m_db, Annotation::WritesAllowed(Client()), kArrowFamily);
  PublishArrows();
}

void DecoratorToolManager::DeleteSelectedBoxes() {
  RemoveMarked(m_boxes, m_box_count, m_db, Annotation::WritesAllowed(Client()), kBoxFamily);
  PublishBoxes();
}

// The empty list and zero counters are published before the stored family is deleted. When writes
// are not allowed, the stored records and counters stay and only memory and the session are
// cleared.
void DecoratorToolManager::ClearArrows() {
  m_arrows.clear();
  m_arrow_count = 0;
  m_next_arrow_id = 0;
  PublishArrows();
  if (Annotation::WritesAllowed(Client())) m_db.DeleteSection(kArrowFamily);
}

void DecoratorToolManager::ClearBoxes() {
  m_boxes.clear();
  m_box_count = 0;
  m_next_box_id = 0;
  PublishBoxes();
  if (Annotation::WritesAllowed(Client())) m_db.DeleteSection(kBoxFamily);
}

void DecoratorToolManager::ConvertOlder(const glm::vec3& voxelSize) {
  ConvertFamily<Arrow>(m_db, kOlderArrows, kArrowFamily, voxelSize);
  ConvertFamily<Box>(m_db, kOlderBoxes, kBoxFamily, voxelSize);
}

// The order matters: conversion and key moves come before the lists are read, so that each record
// is loaded under the key it will later be deleted by, and the counters are lifted last, when all
// keys are final.
void DecoratorToolManager::InjectDB(const ProjectIO::DBAccessor& db) {
  m_arrows.clear();
  m_boxes.clear();
  m_db = db;
  // The two arrays are matched by position, so an entry added to one needs its partner in the
  // other and a new loop bound.
  int32_t* counters[] = {&m_arrow_count, &m_box_count, &m_next_arrow_id, &m_next_box_id};
  const char* names[] = {"m_arrow_count", "m_box_count", "m_next_arrow_id", "m_next_box_id"};
  for (int i = 0; i < 4; ++i) {
    try {
      *counters[i] = m_db.GetExperimentInt(names[i], 0);
    } catch (const std::exception& error) {
      *counters[i] = 0;
      LOG_WITH_POSITION(LOG_WARNING, "The stored %s is unreadable (%s); 0 is used", names[i], error.what());
    }
  }
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  ConvertOlder(voxelSize);
  NormaliseKeys(m_db, kArrowFamily);
  NormaliseKeys(m_db, kBoxFamily);

  const std::string arrowPrefix = m_db.ExperimentKey(kArrowFamily);
  std::vector<std::pair<std::string, Arrow>> arrows;
  m_db.GetArrowDecorationsWithPrefix(arrowPrefix, arrows);
  for (auto& [key, arrow] : arrows) {
    // The key names the record: a body whose id differs from its key is
    // still deleted by the key it was loaded from.
    Annotation::ParseKeyId(key, arrowPrefix.size(), arrow.id);
    arrow.isSelected = false;
    // The reverse of StoreArrow: a stored 4 with a voxel size of 0.5 becomes 2 again.
    arrow.a = Scaled(arrow.a, voxelSize);
    arrow.b = Scaled(arrow.b, voxelSize);
    // The stored length is in voxel units and would spoil the divisions in SelectArrow.
    arrow.length = Length(arrow.a, arrow.b);
    m_arrows.push_back(arrow);
  }
  const std::string boxPrefix = m_db.ExperimentKey(kBoxFamily);
  std::vector<std::pair<std::string, Box>> boxes;
  m_db.GetBoxDecorationsWithPrefix(boxPrefix, boxes);
  for (auto& [key, box] : boxes) {
    Annotation::ParseKeyId(key, boxPrefix.size(), box.id);
    box.isSelected = false;
    box.min = Scaled(box.min, voxelSize);
    box.max = Scaled(box.max, voxelSize);
    m_boxes.push_back(box);
  }
  // A counter behind a stored identifier (an older project has none, a
  // converted family brings its own identifiers) would give a new
  // decoration the key of a stored one: the next identifiers go above every
  // stored key, also of records that could not be read.
  m_next_arrow_id = NextAbove(m_db, arrowPrefix, m_next_arrow_id);
  m_next_box_id = NextAbove(m_db, boxPrefix, m_next_box_id);
}

void DecoratorToolManager::MirrorSharedState() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  // An unchanged state is not read, which spares both list copies on quiet frames.
  if (!world || !world->IsDirty()) return;
  const StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
  Follow(store, StateSync::LargeRecordStore::ARROW_DECORATIONS, "arrows", m_arrows);
  Follow(store, StateSync::LargeRecordStore::BOX_DECORATIONS, "boxes", m_boxes);
}

void DecoratorToolManager::Update(GeometryRenderer* renderer, BaseProject* project, float /*dt*/) {
  MirrorSharedState();
  if (m_isShowing && renderer) {
    const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
    // Applied to the radii only; the positions are handed over as they are in the list.
    const float s = transformation ? transformation->GetScale() : 1.0f;
    for (const Arrow& arrow : m_arrows) {
      const glm::ivec4 colour = arrow.isSelected ? arrow.alternativeColor : arrow.color;
      const glm::vec3 a(arrow.a);
      const glm::vec3 b(arrow.b);
      // The arrow head covers the first 33 percent from the tip. The two vertices at m share a
      // place but not a radius, which gives the step from head to shaft: with tip x 0, tail x 3
      // and bRadius 0.1, the strip widens to 0.175 at 0.99 and goes on at 0.1. The order of the
      // four calls makes the shape.
      const glm::vec3 m = a + 0.33f * (b - a);
      renderer->AddVertex(a, s * arrow.aRadius, colour);
      renderer->AddVertex(m, s * arrow.bRadius * 1.75f, colour);
      renderer->AddVertex(m, s * arrow.bRadius, colour);
      renderer->AddVertex(b, s * arrow.bRadius, colour);
      renderer->CommitCylinderStrip();
    }
    for (const Box& box : m_boxes) {
      const glm::ivec4 colour = box.isSelected ? box.alternativeColor : box.color;
      UserGeometrySync discarded;
      renderer->AddWireBox(&discarded, glm::vec3(box.min), glm::vec3(box.max), glm::mat4(1.0f), -1.0f,
                           s * box.edgeRadius * 0.5f, colour);
    }
  }
  // Comes after drawing, so marked records are shown in their alternative colour for this frame.
  // It also runs when the decorations are hidden.
  UnselectAll();
}
