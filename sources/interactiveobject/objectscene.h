// The session's registry of interactive objects, in named groups (usually
// "Default"). The tools ask it for the object nearest to a controller's tip;
// it forgets an object once nobody but itself holds it.
//
// Threads: every operation takes the scene's mutex for its whole duration,
// so objects may be registered from any thread. FindClosestObject calls the
// objects' HitTest under that mutex.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "interactiveobject/interactiveobject.h"

class ObjectScene {
 public:
  // Appends to the group, which is created when absent. Null is ignored.
  void AddObject(InteractiveObjectPtr object, const std::string& group);
  // Appends all, in order.
  void AddObjects(std::vector<InteractiveObjectPtr> objects, const std::string& group);
  // Removes one entry of the object from the group (the group's last entry
  // takes its place); false when the group does not hold it.
  bool RemoveObject(const InteractiveObjectPtr& object, const std::string& group);
  // Drops every object that nobody but the scene holds; the last entry of a
  // group takes the place of a dropped one, so order is not kept.
  void RemoveUnused();
  // The enabled object hit by the sphere (position, radius) that wins the
  // ranking: nearer than the best so far, or of a higher priority than it,
  // visiting groups in the map's order and objects in group order (so the
  // result can depend on that order). Empty when nothing is hit.
  InteractiveObjectPtr FindClosestObject(const glm::vec3& position, float radius);
  // Empties the group and keeps its name; an unknown name does nothing.
  void ClearGroup(const std::string& group);

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, std::vector<InteractiveObjectPtr>> m_groups;  // guarded by m_mutex
  std::vector<const InteractiveObject*> m_entries;  // scratch of RemoveUnused, guarded by m_mutex
};
