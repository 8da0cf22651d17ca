#include "statesync/worldstate.h"

#include <exception>

#include <glm/mat4x4.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/memoryfile.h"

namespace StateSync {

WorldState::WorldState() = default;

void WorldState::Reset() {
  // A new file: copies that share the old block keep it.
  m_fixedBlock = QX::FileHandle(new MemoryFileAppenable(), std::string());
  const std::vector<char> zeros(kFixedBlockSize, 0);
  m_fixedBlock.Write(zeros.data(), zeros.size());

  glm::mat4 project(1.0f);
  project[3][3] = 1.2f;
  Write(PROJECT_TRANSFORMATION, project);
  Write(ATTACHED_PROJECT_TRANSFORMATION, project);
  for (size_t offset = SHADER_VARIANT; offset < COUNTING_POINT_UNIQUE_ID; offset += 4) Write<int32_t>(offset, -1);
  Write<int32_t>(VERSION, kFixedBlockVersion);
  Write<uint32_t>(USER_COLORS, 0xFFDDDDDDu);
  Write<uint8_t>(IS_ROOM_ON, 1);
  Write<int32_t>(SKYBOX_ID, -1);
  Write<float>(ROOM_BRIGHTNESS, 1.0f);
  Write<uint8_t>(USE_AUTO_BRIGHTNESS, 1);
  Write<int32_t>(IS_SHOWING_MASKS, 1);
  Write(DRONE_CAMERA_TRANSFORM, glm::mat4(1.0f));
  for (size_t slot = 0; slot < kUserSlots; ++slot) Write<uint8_t>(HARDWARE_TYPE + slot, 6);

  m_largeRecords = LargeRecordStore();
  m_userGeometry.assign(kUserSlots, std::string());
  SetSupplementalImage(std::string(), QX::FileHandle());
  m_dirty = false;
}

const uint8_t* WorldState::GetFixedBlock() const {
  return m_fixedBlock.Valid() ? reinterpret_cast<const uint8_t*>(m_fixedBlock.GetPointerConst()) : nullptr;
}

uint8_t* WorldState::GetFixedBlock() {
  return m_fixedBlock.Valid() ? reinterpret_cast<uint8_t*>(m_fixedBlock.GetPointer()) : nullptr;
}

const uint8_t* WorldState::CheckedField(size_t offset, size_t width) const {
  const uint8_t* block = GetFixedBlock();
  VXASSERT(block && offset <= kFixedBlockSize && width <= kFixedBlockSize - offset,
           "World state field %zu (%zu bytes) is outside the fixed block.", offset, width);
  if (!block || offset > kFixedBlockSize || width > kFixedBlockSize - offset) return nullptr;
  return block;
}

void WorldState::SetLocalUserGeometry(const std::string& text) {
  m_userGeometry.assign(kUserSlots, std::string());
  m_userGeometry[0] = text;
}

void WorldState::SetUserGeometry(int slot, const std::string& text) {
  if (slot < 0 || slot >= kUserSlots) {
    LOG_WITH_POSITION(LOG_WARNING, "User geometry for slot %d is outside the %d user slots; ignored.", slot,
                      kUserSlots);
    return;
  }
  if (m_userGeometry.size() != kUserSlots) m_userGeometry.assign(kUserSlots, std::string());
  m_userGeometry[static_cast<size_t>(slot)] = text;
}

glm::mat4 WorldState::GetHandTransform(int slot, bool right) const {
  if (slot < 0 || slot >= kUserSlots) return glm::mat4(1.0f);
  return Read<glm::mat4>((right ? RIGHT_HAND_TRANSFORMS : LEFT_HAND_TRANSFORMS) + 64 * static_cast<size_t>(slot));
}

uint8_t WorldState::GetRadialSelection(int slot, bool right) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return Read<uint8_t>((right ? RIGHT_RADIAL_MENU_SELECTION : LEFT_RADIAL_MENU_SELECTION) + static_cast<size_t>(slot));
}

uint8_t WorldState::GetUserAvatarVersion(int slot) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return Read<uint8_t>(USER_AVATAR_VERSIONS + static_cast<size_t>(slot));
}

std::vector<std::string> WorldState::GetUserAvatarURLs() const {
  std::vector<std::string> urls;
  try {
    m_largeRecords.ReadStringList(LargeRecordStore::USER_AVATAR_URLS, urls);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The avatar URL list is damaged: %s", error.what());
    urls.clear();
  }
  // A peer's list of another length names no slot beyond the 32.
  urls.resize(kUserSlots);
  return urls;
}

}  // namespace StateSync
