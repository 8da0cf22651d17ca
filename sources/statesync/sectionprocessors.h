// The processors of the change records whose value does not live in the
// fixed block: the large-record store's sections (types 500 to 527), one
// user's voice entry of the audio block (400) and the supplemental image
// (700). The drawing node (526) has its own file.
//
// Families: a replacing record sets a whole section; a per-user record
// replaces one entry (slot 0 to 31) of a 32-entry list; an appending record
// adds one stroke to a list; the mesh-transform record merges one entry into
// a map. A record with a slot above 31 is read whole and changes nothing.
//
// Payloads come from peers: every count and size is checked against the
// bytes left before anything is allocated for it, and a payload cut short
// throws the serialiser's std::runtime_error before the target changes. A
// voice record carries at most one entry's samples (2708 bytes): more bytes
// are consumed but not stored. Voice bytes are stored as received (in a
// session they arrive scrambled by the sender).
//
// The client's local writes (no session) apply their own payloads through
// the same processors with ApplyLocalRecord, so a value lands in the same
// form either way.
//
// Threads: those of StateProcessorRegister::ProcessState; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "statesync/istateprocessor.h"

namespace StateSync {

class LargeRecordStore;
class WorldState;

// The setting that bounds a received supplemental image, in MiB.
inline constexpr const char* kSupplementalImageMaxSetting = "supplementalImageMaxMiB";

// The register's processor of one section, voice or image record type
// (instantiated for those types only).
template <IStateProcessor::Types Type>
IStateProcessor* SectionProcessor();

// Applies a payload this program made to world through the processor of
// type, without the dirty flag a received record sets. False, with a log
// line, when the type has no processor or the payload does not apply.
bool ApplyLocalRecord(WorldState& world, IStateProcessor::Types type, const std::string& payload);

}  // namespace StateSync
