#include "statesync/fixedblockprocessors.h"

#include <cstring>
#include <utility>

#include <glm/mat4x4.hpp>

#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace StateSync {

namespace {

// Reads one value as its little-endian bytes in one transfer; when the
// stream runs short, again through the typed reader, whose error names the
// field type that ran short.
template <typename T>
T ReadValue(QX::Serialiser& in) {
  T value{};
  size_t done = 0;
  QX::FileHandle& file = in.GetFile();
  if (!file.Read(reinterpret_cast<char*>(&value), sizeof(T), &done)) {
    file.Seek(file.Tell() - done);
    in.Read(value);
  }
  return value;
}

bool IsZero(const glm::mat4& matrix) {
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      if (matrix[column][row] != 0.0f) return false;
    }
  }
  return true;
}

}  // namespace

void ZeroGuardedTransformProcessor::UpdateState(WorldState* target, QX::FileHandle payload) {
  QX::Serialiser in(std::move(payload), false, true);
  const glm::mat4 transform = ReadValue<glm::mat4>(in);
  if (!IsZero(transform)) target->Write(m_offset, transform);
}

template <typename T>
void UserEntryProcessor<T>::UpdateState(WorldState* target, QX::FileHandle payload) {
  QX::Serialiser in(std::move(payload), false, true);
  // Slot and value in one transfer (these records arrive every frame from
  // every user); a payload cut short is read again field by field for the
  // typed reader's error.
  uint32_t slot = 0;
  T value{};
  char bytes[sizeof(slot) + sizeof(T)];
  size_t done = 0;
  QX::FileHandle& file = in.GetFile();
  if (file.Read(bytes, sizeof(bytes), &done)) {
    std::memcpy(&slot, bytes, sizeof(slot));
    std::memcpy(static_cast<void*>(&value), bytes + sizeof(slot), sizeof(T));
  } else {
    file.Seek(file.Tell() - done);
    in.Read(slot);
    in.Read(value);
  }
  if (slot < static_cast<uint32_t>(WorldState::kUserSlots)) target->Write(m_offset + sizeof(T) * slot, value);
}

namespace FixedBlockProcessors {

IStateProcessor* ProjectTransformation() {
  static ZeroGuardedTransformProcessor processor(WorldState::PROJECT_TRANSFORMATION);
  return &processor;
}

IStateProcessor* HeadTransform() {
  static UserEntryProcessor<glm::mat4> processor(WorldState::HEAD_TRANSFORM);
  return &processor;
}

}  // namespace FixedBlockProcessors

}  // namespace StateSync
