/*
 * Converts a card to and from the front end's JSON form. Vectors and quaternions become objects
 * with the members X, Y, Z and, for quaternions, W. Reading overwrites just the fields it finds,
 * so a card that is filled again keeps its earlier values for the rest. Poses pass through
 * CardPoseDocument first, which lets them arrive either as objects or as JSON text.
 */
#include "datalibraries/cardrecord.h"

#include <json/json.h>

#include <string>

#include "qxframework/qxcommon/jsonparse.h"

namespace {

Json::Value CardVec3ToJson(const glm::vec3& v) {
  Json::Value out(Json::objectValue);
  out["X"] = v.x;
  out["Y"] = v.y;
  out["Z"] = v.z;
  return out;
}

Json::Value CardQuatToJson(const glm::quat& q) {
  Json::Value out = CardVec3ToJson(glm::vec3(q.x, q.y, q.z));
  out["W"] = q.w;
  return out;
}

// A missing coordinate reads as 0.
glm::vec3 CardVec3FromJson(const Json::Value& v) {
  return {v["X"].asFloat(), v["Y"].asFloat(), v["Z"].asFloat()};
}

glm::quat CardQuatFromJson(const Json::Value& v) {
  // This constructor takes w first, unlike the X, Y, Z, W order in which CardQuatToJson fills the
  // object.
  return glm::quat(v["W"].asFloat(), v["X"].asFloat(), v["Y"].asFloat(), v["Z"].asFloat());
}

// A pose given as its JSON text: text that is no JSON object gives null, so
// that a damaged pose reads as none rather than throwing.
Json::Value CardPoseDocument(const Json::Value& value) {
  if (!value.isString()) return value;
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  if (!QX::ParseJson(builder, value.asString(), parsed) || !parsed.isObject()) return Json::Value();
  return parsed;
}

}  // namespace

Json::Value CardRecord::ToJson() const {
  Json::Value out(Json::objectValue);
  out["title"] = m_title;
  out["description"] = m_description;
  out["pose"]["position"] = CardVec3ToJson(m_user_position);
  out["pose"]["rotation"] = CardQuatToJson(m_user_rotation);
  out["scenePose"]["position"] = CardVec3ToJson(m_scene_position);
  out["scenePose"]["rotation"] = CardQuatToJson(m_scene_rotation);
  out["scenePose"]["scale"] = CardVec3ToJson(m_scene_scale);
  // Starts as the plain text, so empty settings go out as an empty string and not as null.
  Json::Value settings(m_shaderSettings);
  if (!m_shaderSettings.empty()) {
    Json::CharReaderBuilder builder;
    Json::Value document;
    // Text that does not parse is passed on as it stands.
    if (QX::ParseJson(builder, m_shaderSettings, document)) settings = document;
  }
  out["satelliteData"] = settings;
  out["name"] = m_projectName;
  out["frame"] = m_currentFrame;
  return out;
}

void CardRecord::FromJson(Json::Value value) {
  bool pose = false;
  if (value.isObject()) {
    if (value["title"].isString()) m_title = value["title"].asString();
    if (value["description"].isString()) m_description = value["description"].asString();
    if (value["name"].isString()) m_projectName = value["name"].asString();
    if (!value["pose"].isNull()) pose = PoseFromJson(value["pose"]);
    // Read after "pose", so it wins where both give a field: with only a position here, the
    // rotation from "pose" stays. The flag is then the result of this second call.
    if (!value["sceneSpec"].isNull()) pose = PoseFromJson(value["sceneSpec"]);
    if (!value["scenePose"].isNull()) ScenePoseFromJson(value["scenePose"]);
    if (!value["satelliteData"].isNull()) m_shaderSettings = value["satelliteData"].asString();
    if (!value["frame"].isNull()) m_currentFrame = value["frame"].asInt();
  }
  // Assigned even when nothing was read: a value without a pose clears the flag while the old
  // coordinates stay.
  m_hasPose = pose;
}

bool CardRecord::PoseFromJson(Json::Value value) {
  // Unreadable text comes back as null, which has no members, so both lookups below find nothing
  // and the pose stays unchanged.
  value = CardPoseDocument(value);
  bool found = false;
  if (!value["position"].isNull()) {
    m_user_position = CardVec3FromJson(value["position"]);
    found = true;
  }
  if (!value["rotation"].isNull()) {
    m_user_rotation = CardQuatFromJson(value["rotation"]);
    found = true;
  }
  return found;
}

void CardRecord::ScenePoseFromJson(Json::Value value) {
  value = CardPoseDocument(value);
  if (!value["position"].isNull()) m_scene_position = CardVec3FromJson(value["position"]);
  if (!value["rotation"].isNull()) m_scene_rotation = CardQuatFromJson(value["rotation"]);
  if (!value["scale"].isNull()) m_scene_scale = CardVec3FromJson(value["scale"]);
}
