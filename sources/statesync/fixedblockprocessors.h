// The processors of the change records whose value lives in the fixed block
// of the world state (types 201 to 265). One table gives each type its field
// (a WorldState offset), the kind of value and the family of processor; each
// family is one class, and the register's rows name FixedBlock<type> as the
// processor of their type.
//
// Every processor reads its whole payload into locals before it writes a byte
// of the block: a payload cut short throws the serialiser's error (naming the
// field type that ran short) and leaves the block as it was. A record for a
// user slot above 31 changes nothing but still consumes its whole payload,
// so a following record is read from its start.
//
// Threads: those of StateProcessorRegister::ProcessState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "statesync/istateprocessor.h"

namespace StateSync {

struct FixedBlockField {
  enum class Family : uint8_t {
    Value,          // one value stored at the offset
    GuardedMatrix,  // a mat4 that never stores the all-zero matrix
    CutPlanes,      // int32 count, then that many vec4; the first ten stored
    UserEntry,      // slot, then the value of entry [slot] of a 32-entry array
    UserBit,        // slot and a bool: bit (slot mod 32) of a u32 mask
  };
  enum class Kind : uint8_t {
    Bool,
    UInt8,
    UInt16,
    Int32,
    UInt32,
    Float,
    Double,
    Vec3,
    Vec3Pair,
    Vec4,
    IVec4,
    Mat4,
    Mat4Pair,  // two mat4, the second to its own array (second)
    Confetti,  // f64 and bool in an entry of 16 bytes
    Text65,    // 64 characters and a terminating zero
  };

  IStateProcessor::Types type;
  bool global;
  Family family;
  Kind kind;
  size_t offset;
  // UserEntry and UserBit: the slot is an int32 on the wire (else a u32);
  // both are taken as unsigned.
  bool signedSlot = false;
  size_t second = 0;
};

// The 65 rows in type order.
std::span<const FixedBlockField> FixedBlockFields();
// The bytes a value of the kind takes in a payload.
size_t PayloadBytes(FixedBlockField::Kind kind);

// The processor of a fixed-block type, built once per process and never
// destroyed; null for any other type.
IStateProcessor* FixedBlockProcessor(uint32_t type);
template <IStateProcessor::Types T>
IStateProcessor* FixedBlock() {
  return FixedBlockProcessor(T);
}

}  // namespace StateSync
