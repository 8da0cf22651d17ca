// The processors of the change records whose value lives in the fixed block
// of the world state, one stateless instance per record type. Each family is
// one class parameterised by the field's offset (and value type); the
// register's table names the instance of each type.
//
// Threads: those of StateProcessorRegister::ProcessState.
#pragma once

#include <cstddef>

#include "statesync/istateprocessor.h"

namespace StateSync {

// A transform that an all-zero matrix never overwrites (payload: mat4).
class ZeroGuardedTransformProcessor final : public IStateProcessorGlobal {
 public:
  explicit constexpr ZeroGuardedTransformProcessor(size_t offset) : m_offset(offset) {}
  void UpdateState(WorldState* target, QX::FileHandle payload) override;

 private:
  size_t m_offset;
};

// One user slot's entry of a per-user array of 32 (payload: u32 slot, then
// the value). A slot of 32 or more changes nothing, but its value is still
// consumed so that a following record is read from its start.
template <typename T>
class UserEntryProcessor final : public IStateProcessorUser {
 public:
  explicit constexpr UserEntryProcessor(size_t offset) : m_offset(offset) {}
  void UpdateState(WorldState* target, QX::FileHandle payload) override;

 private:
  size_t m_offset;
};

namespace FixedBlockProcessors {
IStateProcessor* ProjectTransformation();
IStateProcessor* HeadTransform();
}  // namespace FixedBlockProcessors

}  // namespace StateSync
