// The session server's datagram door: the input's parts (split at the part
// separator) arrive as datagrams from three senders on 127.0.0.1, the first
// byte of a part picking the sender; a tick then sends the world state (no
// sockets are open, nothing leaves). The server must stay within its caps.
#include <cstdlib>
#include <string_view>

#include "fuzzing.h"
#include "multiplayer/multiplayerserver.h"
#include "network/packet.h"

VX_FUZZ_TARGET(serverdatagrams) {
  MultiplayerServer server;
  server.SetClock([] { return uint64_t{1000}; });
  for (const std::string_view part : vxfuzz::SplitParts(data, size, 64)) {
    if (part.empty() || part.size() > 65535) continue;
    Network::Packet packet(part.data() + 1, static_cast<uint16_t>(part.size() - 1));
    packet.SetDestination(static_cast<uint16_t>(5000 + static_cast<uint8_t>(part[0]) % 3), 0x7F000001u);
    server.HandlePacket(packet);
  }
  server.ServerLoop(0.02);
  if (server.GetClients().size() > 31 || (server.GetOccupiedSlots() & 1u) != 0) std::abort();
  return 0;
}
