/*
 * Keeps shared pointers to the scene's objects in named groups and searches them linearly for the
 * best hit. Null pointers are turned away on entry, which is why the search and the clean-up
 * dereference entries unchecked. The mutex is not recursive: code that runs under it, such as an
 * object's HitTest or a destructor triggered by dropping the last pointer, must not call the scene
 * again.
 */
#include "interactiveobject/objectscene.h"

#include <algorithm>

#include <glm/geometric.hpp>

#include "qxframework/qxassert.h"

void ObjectScene::AddObject(InteractiveObjectPtr object, const std::string& group) {
  VXASSERT(object != nullptr, "ObjectScene: null object for group %s", group.c_str());
  if (!object) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_groups[group].push_back(std::move(object));
}

void ObjectScene::AddObjects(std::vector<InteractiveObjectPtr> objects, const std::string& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<InteractiveObjectPtr>& entries = m_groups[group];
  for (InteractiveObjectPtr& object : objects) {
    VXASSERT(object != nullptr, "ObjectScene: null object for group %s", group.c_str());
    if (object) entries.push_back(std::move(object));
  }
}

bool ObjectScene::RemoveObject(const InteractiveObjectPtr& object, const std::string& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_groups.find(group);
  if (found == m_groups.end()) return false;
  std::vector<InteractiveObjectPtr>& entries = found->second;
  const auto it = std::find(entries.begin(), entries.end(), object);
  if (it == entries.end()) return false;
  // Order within a group carries no promise, so filling the gap from the back avoids shifting the
  // later entries.
  if (it + 1 != entries.end()) *it = std::move(entries.back());
  entries.pop_back();
  return true;
}

void ObjectScene::RemoveUnused() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An object registered twice is held twice by the scene alone: count the
  // scene's entries of each object rather than assume one.
  m_entries.clear();
  for (const auto& [name, group] : m_groups) {
    for (const InteractiveObjectPtr& object : group) m_entries.push_back(object.get());
  }
  std::sort(m_entries.begin(), m_entries.end());
  const auto heldByScene = [this](const InteractiveObject* object) {
    const auto range = std::equal_range(m_entries.begin(), m_entries.end(), object);
    return static_cast<long>(range.second - range.first);
  };
  // Entries dropped here never belong to an object that someone else holds,
  // so the counts stay an upper bound of the scene's share for the rest.
  for (auto& [name, group] : m_groups) {
    for (size_t i = 0; i < group.size();) {
      // An object registered twice and held by one owner has use count 3 against 2 entries and
      // stays. Without the owner it is 2 against 2, so the first entry goes; the second then
      // compares 1 against 2 and goes too.
      if (group[i].use_count() > heldByScene(group[i].get())) {
        ++i;
        continue;
      }
      // The index stays where it is, because the entry moved into this slot has not been examined
      // yet.
      if (i + 1 != group.size()) group[i] = std::move(group.back());
      group.pop_back();
    }
  }
  // These are raw pointers, some to objects just destroyed, so none may remain after the pass.
  m_entries.clear();
}

InteractiveObjectPtr ObjectScene::FindClosestObject(const glm::vec3& position, float radius) {
  std::lock_guard<std::mutex> lock(m_mutex);
  InteractiveObjectPtr best;
  float bestDistance = 1000000.0f;
  int32_t bestPriority = 0;
  for (const auto& [name, group] : m_groups) {
    for (const InteractiveObjectPtr& object : group) {
      if (!object->enabled || !object->HitTest(position, radius)) continue;
      const float d = glm::distance(position, object->position);
      // A higher priority wins even from farther away, and bestDistance then grows: after a hit at
      // distance 1 with priority 0, one at 3 with priority 5 takes over, and the next must be
      // nearer than 3 or above priority 5.
      if (d < bestDistance || object->priority > bestPriority) {
        best = object;
        bestDistance = d;
        bestPriority = object->priority;
      }
    }
  }
  return best;
}

void ObjectScene::ClearGroup(const std::string& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_groups.find(group);
  if (found != m_groups.end()) found->second.clear();
}
