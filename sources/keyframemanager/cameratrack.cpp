/*
 * Keeps camera key frames sorted by start time, works out the pose for any time between them and
 * applies it to the view or draws it as glyphs. InjectDB loads the track from a project database;
 * from then on edits are written back through Save, and before that they stay in memory. Encode
 * and Decode must agree on the record's byte layout. Apply and Draw both take their poses from
 * Evaluate, so what is drawn matches what is played.
 */
#include "keyframemanager/cameratrack.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include <glm/gtc/type_ptr.hpp>

#include "core/core.h"
#include "core/screensaver.h"
#include "keyframemanager/cameraglyph.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/vrselector.h"

static_assert(std::endian::native == std::endian::little, "the record is stored as it lies in memory");

namespace {

// The 16 floats in stored order (quaternions x, y, z, w).
void ToFloats(const CameraKeyFrame& frame, float* f) {
  // Writes 8 floats and moves f on by 8, so the second call fills places 8 to 15. FromFloats
  // relies on the same order.
  const auto transform = [&f](const glm::vec3& position, const glm::quat& rotation, float scale) {
    f[0] = position.x, f[1] = position.y, f[2] = position.z;
    f[3] = rotation.x, f[4] = rotation.y, f[5] = rotation.z, f[6] = rotation.w;
    f[7] = scale;
    f += 8;
  };
  transform(frame.position, frame.rotation, frame.scale);
  transform(frame.position2, frame.rotation2, frame.scale2);
}

void FromFloats(const float* f, CameraKeyFrame& frame) {
  frame.position = glm::vec3(f[0], f[1], f[2]);
  // The glm constructor takes w first, while the record stores it last, hence f[6] before f[3].
  frame.rotation = glm::quat(f[6], f[3], f[4], f[5]);
  frame.scale = f[7];
  frame.position2 = glm::vec3(f[8], f[9], f[10]);
  frame.rotation2 = glm::quat(f[14], f[11], f[12], f[13]);
  frame.scale2 = f[15];
}

// Refuses rotations too short to be normalized: the squared length must exceed 1e-12, a length of
// about one millionth. NaN and overflow fail the finite test.
bool Usable(const glm::quat& q) {
  const float length2 = glm::dot(q, q);
  return std::isfinite(length2) && length2 > 1e-12f;
}

}  // namespace

CameraTrack::CameraTrack(Core* core) : m_core(core) {}

// The record is a 32-bit count followed by the entries in order of time. Within an entry the start
// lies at 0, the 16 floats at 4 and the hold at 68, so the fields end at byte 72. Changing this
// layout makes stored tracks unreadable.
std::string CameraTrack::Encode(const std::map<int32_t, CameraKeyFrame>& frames) {
  std::string bytes(4 + kEntryBytes * frames.size(), '\0');
  char* out = bytes.data();
  const int32_t count = static_cast<int32_t>(frames.size());
  std::memcpy(out, &count, 4);
  out += 4;
  for (const auto& [start, frame] : frames) {
    float floats[16];
    ToFloats(frame, floats);
    std::memcpy(out, &start, 4);
    std::memcpy(out + 4, floats, sizeof(floats));
    std::memcpy(out + 68, &frame.hold, 4);
    out += kEntryBytes;
  }
  return bytes;
}

// Checks the record completely and fills frames only on success; on failure error says why and
// frames keeps its old content.
bool CameraTrack::Decode(const std::string& bytes, std::map<int32_t, CameraKeyFrame>& frames, std::string& error) {
  int32_t count = 0;
  if (bytes.size() < 4) {
    error = "it is cut short";
    return false;
  }
  std::memcpy(&count, bytes.data(), 4);
  // Divides the available bytes instead of multiplying the count, so a huge count cannot overflow.
  // A negative count is refused before it is cast to an unsigned type.
  if (count < 0 || (bytes.size() - 4) / kEntryBytes < static_cast<size_t>(count)) {
    error = "its count " + std::to_string(count) + " does not fit its " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  if (bytes.size() != 4 + kEntryBytes * static_cast<size_t>(count)) {
    error = "it holds " + std::to_string(bytes.size() - 4 - kEntryBytes * static_cast<size_t>(count)) +
            " bytes beyond its key frames";
    return false;
  }
  std::map<int32_t, CameraKeyFrame> read;
  const char* in = bytes.data() + 4;
  for (int32_t i = 0; i < count; ++i, in += kEntryBytes) {
    int32_t start = 0;
    float floats[16];
    CameraKeyFrame frame;
    std::memcpy(&start, in, 4);
    std::memcpy(floats, in + 4, sizeof(floats));
    std::memcpy(&frame.hold, in + 68, 4);
    for (float f : floats) {
      if (!std::isfinite(f)) {
        error = "key frame " + std::to_string(start) + " holds a value that is no number";
        return false;
      }
    }
    FromFloats(floats, frame);
    if (!Usable(frame.rotation) || !Usable(frame.rotation2) || frame.hold < 0) {
      error = "key frame " + std::to_string(start) + " has a zero rotation or a negative hold";
      return false;
    }
    read[start] = frame;  // a repeated start overwrites the earlier entry
  }
  frames = std::move(read);
  return true;
}

void CameraTrack::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  m_db.Delete(kOldRecord);
  std::map<int32_t, CameraKeyFrame> frames;
  std::string bytes;
  if (m_db.Get(m_db.ExperimentKey(kRecord).c_str(), bytes)) {
    std::string error;
    if (!Decode(bytes, frames, error)) {
      LOG_WITH_POSITION(LOG_ERROR, "The camera key frames of this project cannot be read (%s); the track starts empty.",
                        error.c_str());
      frames.clear();
    }
  }
  // The track is replaced even if no record was found, so key frames of a previously injected
  // database do not carry over. An unreadable record is left in place until the next Save
  // overwrites it.
  m_frames = std::move(frames);
  m_hasDatabase = true;
}

void CameraTrack::Save() {
  if (!m_hasDatabase) return;
  if (!m_db.Put(m_db.ExperimentKey(kRecord).c_str(), Encode(m_frames))) {
    LOG_WITH_POSITION(LOG_ERROR, "The camera key frames could not be saved.");
  }
}

// Both checks come before any change, so a refused key frame leaves the track and its record as
// they were. Decode would reject such values and with them the whole track.
void CameraTrack::AddKeyFrame(int time, int hold, const glm::mat4& camera) {
  const float* values = glm::value_ptr(camera);
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(values[i])) {
      LOG_WITH_POSITION(LOG_ERROR, "A camera key frame at %d ms was refused: its matrix holds no numbers.", time);
      return;
    }
  }
  if (hold < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "A camera key frame at %d ms was refused: its hold %d is negative.", time, hold);
    return;
  }
  CameraKeyFrame frame;
  frame.position = glm::vec3(camera[3]);
  frame.rotation = glm::quat_cast(glm::mat3(camera));
  // A matrix that yields no usable rotation gets the identity, because normalizing a zero
  // quaternion would store NaN.
  frame.rotation = Usable(frame.rotation) ? glm::normalize(frame.rotation) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  frame.hold = hold;
  if (const auto it = FindReplaced(m_frames, time, hold); it != m_frames.end()) {
    // A replaced key frame keeps its start and its hold; just the pose is new, and the hold passed
    // in is dropped.
    frame.hold = it->second.hold;
    it->second = frame;
  } else {
    m_frames.emplace(time, frame);
  }
  Save();
}

bool CameraTrack::MoveKeyFrame(int oldTime, int newTime, int hold) {
  const auto it = FindMovable(m_frames, oldTime, newTime, hold);
  if (it == m_frames.end()) return false;
  MoveTo(m_frames, it, newTime, hold);
  Save();
  return true;
}

void CameraTrack::DeleteAllKeyFrames() {
  m_frames.clear();
  if (m_hasDatabase) m_db.Delete(kRecord);
}

void CameraTrack::DeleteKeyFrame(int time) {
  // The time may lie inside a key frame's span, so the start returned here is the key to erase. A
  // negative hold means that there is none at this time.
  const auto [start, hold] = GetKeyFrameAt(time);
  if (hold < 0) return;
  m_frames.erase(start);
  Save();
}

// Before the first key frame its pose holds, and after the last one that pose stays; an empty
// track gives a default pose. In between, the pose stands still for the hold and then blends
// towards the next.
CameraKeyFrame CameraTrack::Evaluate(int time) const {
  if (m_frames.empty()) return CameraKeyFrame();
  const auto next = m_frames.upper_bound(time);
  if (next == m_frames.begin()) return next->second;
  if (next == m_frames.end()) return m_frames.rbegin()->second;
  const auto& [start, frame] = *std::prev(next);
  // Summed in 64 bits, as a late start plus a long hold could overflow an int.
  const int64_t holdEnd = int64_t{start} + frame.hold;
  const int64_t nextStart = next->first;
  // A next key frame that starts within kCutGap of the hold's end is a cut: the old pose stays
  // until then, without a blend.
  if (holdEnd == nextStart || time < holdEnd || holdEnd + kCutGap >= nextStart) return frame;
  // With a start of 1000, a hold of 500 and the next start at 3000, time 2250 gives 750 / 1500 =
  // 0.5.
  const float u = static_cast<float>(time - holdEnd) / static_cast<float>(nextStart - holdEnd);
  const CameraKeyFrame& to = next->second;
  CameraKeyFrame result;
  result.position = glm::mix(frame.position, to.position, u);
  result.rotation = glm::slerp(frame.rotation, to.rotation, u);
  result.scale = glm::mix(frame.scale, to.scale, u);
  result.position2 = glm::mix(frame.position2, to.position2, u);
  result.rotation2 = glm::slerp(frame.rotation2, to.rotation2, u);
  result.scale2 = glm::mix(frame.scale2, to.scale2, u);
  return result;
}

void CameraTrack::Apply(int time) {
  if (!m_core) return;
  const CameraKeyFrame pose = Evaluate(time);
  const VRSelector* selector = m_core->GetVRSelector();
  const ScreenSaver* saver = m_core->GetScreenSaver();
  const bool screenSaverOn = saver && saver->GetIsScreenSaverOn();
  QX::Camera* camera = m_core->GetCamera();
  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  // While the virtual display is in use and the screen saver is off, camera and world are left
  // alone; the head position below is still set.
  if ((!selector || !selector->ShouldUseVirtualDisplay() || screenSaverOn) && camera && world) {
    // The camera looks along -z. The rotation is normalized because Decode accepts quaternions of
    // other lengths.
    const glm::vec3 d = glm::normalize(pose.rotation) * glm::vec3(0.0f, 0.0f, -1.0f);
    camera->SetDirection(d);
    // Looking straight up or down gives no heading: the world keeps its turn.
    if (d.x != 0.0f || d.y != 0.0f) world->SetRotation(std::atan2(d.y, d.x));
    if (screenSaverOn) {
      camera->SetPosition(pose.position);
    } else {
      world->SetPosition(pose.position);
    }
  }
  if (VoxelProject* project = m_core->GetCurrentProject()) project->GetOctree()->SetFakeHeadPosition(pose.position);
}

void CameraTrack::Draw(int time) {
  if (!m_core || m_frames.empty()) return;
  int n = 0;
  for (const auto& [start, frame] : m_frames) {
    // At its own start a key frame yields its own pose, even with no hold, since the blend then
    // begins at 0.
    const CameraKeyFrame pose = Evaluate(start);
    DrawCameraGlyph(m_core, pose.position, pose.rotation, glm::ivec3(255), " " + std::to_string(++n) + " ");
  }
  // Drawn in red and without a number, to tell the pose at the current time from the white key
  // frames.
  const CameraKeyFrame pose = Evaluate(time);
  DrawCameraGlyph(m_core, pose.position, pose.rotation, glm::ivec3(200, 0, 0), std::string());
}
