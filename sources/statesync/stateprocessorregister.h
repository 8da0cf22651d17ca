// StateProcessorRegister: the register of the change-record processors of
// the shared world state, and its processor hash.
//
// The registration table lists the 95 record types in registration order with
// their key names and scopes, and the processor of each type built so far.
// The processor hash is the SHA-256 (64 lower-case hexadecimal digits) of the
// key names concatenated in that order and followed by "11": a server or a
// relay answer with another hash was built with another set of records and
// cannot be joined.
//
// ProcessState applies one record (u32 type, then the payload) through the
// processor of its type, looked up in a flat table. A record whose type has
// no processor (or whose type is cut short) comes from a peer this program
// does not understand: it is dropped with a log line (at most one a second,
// with the count of those not reported) and false is returned. The record
// carries no length, so a reader of several records in one stream stops
// there.
//
// Threads: the table and the hash are built while the library loads and only
// read afterwards; ProcessState takes no lock (one thread per target).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "statesync/istateprocessor.h"

namespace StateSync {
class WorldState;
}

class StateProcessorRegister {
 public:
  // One row of the registration table; processor is null for a type whose
  // processor is not built yet (its records are dropped as unknown).
  struct Registration {
    IStateProcessor::Types type;
    const char* name;
    bool global;
    IStateProcessor* (*processor)();
  };

  // Builds the table (once per process) and resets the global default world
  // state; one instance is made while the library loads.
  StateProcessorRegister();

  static const std::string& GetProcessorHash();
  // The 95 rows in registration order.
  static const std::vector<Registration>& GetRegistrations();
  // The processor of a type; null when none is registered.
  static IStateProcessor* GetProcessor(uint32_t type);

  // Applies the record at the handle's position (the handle shares the
  // caller's stream, which stands after the record on return). With
  // divertGlobal a record of global scope goes to the global default world
  // state instead, and target stays untouched; otherwise target's dirty flag
  // is set once the record applied. False when the record was dropped (an
  // unknown type: nothing of its payload was read). A payload cut short throws
  // the serialiser's std::runtime_error and leaves the dirty flag as it was.
  static bool ProcessState(StateSync::WorldState* target, QX::FileHandle record, bool divertGlobal);

  // Forgets when an unknown type was last reported, so the next is logged.
  static void ResetUnknownTypeLog();
};
