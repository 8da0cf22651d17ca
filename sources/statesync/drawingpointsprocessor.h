// The receiving side of the shared drawing nodes (change record 526): the
// node a peer sent lands in its slot of the drawing section (27) of the
// large-record store, which always holds one node per user slot.
//
// Threads: the main thread, like the world state.
#pragma once

#include <string_view>

#include "statesync/istateprocessor.h"

namespace StateSync {

class WorldState;

// Applies one record payload (after the type): int32 user slot, then the
// 50-byte node. The slot comes from a peer: anything outside 0 to 31, a
// short payload, and a node with non-finite fields or an unknown action are
// consumed with a log line and change nothing. True when the node was stored.
bool ProcessDrawingPoints(WorldState& world, std::string_view payload);

// The register's processor of record 526: reads the 54 payload bytes (a
// record cut short throws the serialiser's error) and applies them as above.
IStateProcessor* DrawingPointsProcessor();

}  // namespace StateSync
