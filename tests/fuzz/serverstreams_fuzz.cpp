// The session server's stream door: a client in slot 1 is registered, then
// the input's parts arrive as chunks of slot 1's stream link (the first byte
// of a part picks one of two connections), and a tick follows. Lengths,
// keep-alives and records all come from the input.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzzing.h"
#include "multiplayer/multiplayerserver.h"
#include "network/packet.h"

VX_FUZZ_TARGET(serverstreams) {
  MultiplayerServer server;
  server.SetClock([] { return uint64_t{1000}; });
  std::string hello = "vx01";
  hello.append(28, '\0');
  hello[16] = 100;  // a keep-alive
  hello.append("\x01\x00", 2);  // groupSize 1
  Network::Packet first(hello.data(), static_cast<uint16_t>(hello.size()));
  first.SetDestination(5000, 0x7F000001u);
  server.HandlePacket(first);
  for (const std::string_view part : vxfuzz::SplitParts(data, size, 64)) {
    if (part.empty() || part.size() > 65535) continue;
    Network::Packet chunk(part.data() + 1, static_cast<uint16_t>(part.size() - 1));
    chunk.SetDestination(static_cast<uint16_t>(40000 + static_cast<uint8_t>(part[0]) % 2), 0x7F000001u);
    server.HandleStreamData(chunk, 1);
  }
  server.ServerLoop(0.02);
  if (server.GetAssemblyCount() > 1) std::abort();
  return 0;
}
