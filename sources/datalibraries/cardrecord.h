// CardRecord: a saved view of the scene: which project (and attached
// project) was open, the frame, the render settings, the poses and the
// pictures. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Json {
class Value;
}

struct CardRecord {
  glm::vec3 m_user_position{0.0f};
  glm::quat m_user_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 m_scene_position{0.0f};
  glm::quat m_scene_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 m_scene_scale{1.0f};
  glm::vec3 m_position_2{0.0f};
  glm::quat m_rotation_2{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 m_scale_2{1.0f};
  std::string m_title;
  std::string m_description;
  std::string m_projectName;
  std::string m_projectName_2;
  std::string m_shaderSettings;
  std::string m_shaderSettings_2;
  std::string m_imageFilename;
  std::string m_imageDataFull;
  std::string m_imageDataThumbnail;
  int32_t m_currentFrame = -1;
  bool m_hasPose = false;
  bool m_has_2 = false;

  // The front end's form: "title", "description", "pose", "scenePose",
  // "satelliteData" (the render settings as a document), "name", "frame".
  Json::Value ToJson() const;
  // Takes "title", "description", "name", "pose" (then "sceneSpec"),
  // "scenePose", "satelliteData" (a JSON text in a string) and "frame";
  // m_hasPose follows the pose read. A value that is not an object only
  // clears m_hasPose. Values of the wrong type throw the JSON library's error.
  void FromJson(Json::Value value);
  // The user pose from {"position", "rotation"} (or their JSON text); true
  // when either was there. Text that is not a JSON object reads no pose.
  bool PoseFromJson(Json::Value value);
  // The scene pose from {"position", "rotation", "scale"} (or their text).
  void ScenePoseFromJson(Json::Value value);
};
