// ServerSecretaryRelay: client of the room relay, the web service that finds
// the server of a private room by its access code. The relay's base address
// is the setting "relayBaseAddress" (plain HTTP, no trailing slash); with no
// address set nothing is asked and no room is found.
//
// Threads: the calls block the calling thread until the HTTP layer answers;
// never call them from an HTTP completion handler.
#pragma once

#include <string>

#include "multiplayer/serverinfo.h"

class ServerSecretaryRelay {
 public:
  // The server of the private room with that access code; name "DNE" when
  // the relay does not know the code, does not answer 200 or is not set.
  static ServerInfo FindPrivateRoom(const std::string& accessCode);
};
