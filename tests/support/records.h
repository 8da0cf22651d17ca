// Change records in tests: the ones a session client queued, records built
// from values, and the per-user lists of a world state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "multiplayer/multiplayerclient.h"
#include "statesync/worldstate.h"

namespace vxtest {

// The type (the record's first four bytes) of every queued record, in order.
inline std::vector<uint32_t> QueuedRecordTypes(const MultiplayerClient& client) {
  std::vector<uint32_t> types;
  for (const std::string& record : client.GetQueuedRecords()) {
    uint32_t type = 0;
    if (record.size() >= 4) std::memcpy(&type, record.data(), 4);
    types.push_back(type);
  }
  return types;
}

// The payloads (after the four type bytes) of the queued records of one type.
inline std::vector<std::string> QueuedPayloads(const MultiplayerClient& client, uint32_t type) {
  std::vector<std::string> payloads;
  for (const std::string& record : client.GetQueuedRecords()) {
    uint32_t t = 0;
    if (record.size() >= 4) std::memcpy(&t, record.data(), 4);
    if (t == type) payloads.push_back(record.substr(4));
  }
  return payloads;
}

// The bytes of value, appended as they lie in memory (little-endian here).
template <typename T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A change record: its type, then the payload values.
template <typename... T>
std::string Record(uint32_t type, const T&... values) {
  std::string bytes;
  Append(bytes, type);
  (Append(bytes, values), ...);
  return bytes;
}

// n bytes of a pattern that differs per seed; the session client emulator
// (tests/oracles/session_client.py) makes the same bytes.
inline std::string PatternBytes(size_t n, int seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char((i * 31 + size_t(seed)) % 251);
  return bytes;
}

// Entry slot of a per-user string list of the world state; "<missing>" past
// its end.
inline std::string UserEntry(const StateSync::WorldState& world, int section, int slot) {
  std::vector<std::string> list;
  world.GetLargeRecordStore().ReadStringList(section, list);
  return slot < int(list.size()) ? list[size_t(slot)] : std::string("<missing>");
}

}  // namespace vxtest
