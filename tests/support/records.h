// The change records a session client queued, by type.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "multiplayer/multiplayerclient.h"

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

}  // namespace vxtest
