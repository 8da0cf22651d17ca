// The test controls and the request log of our DVID server
// (tests/oracles/dvid_server.py, run as a PyServer with "serve").
#pragma once

#include <string>
#include <vector>

#include "support/pyserver.h"

namespace vxtest {

// Sets controls such as "delay=0.4", "fail=404" or "reset=1"; fails the test
// when the server does not answer.
void ControlDVIDServer(const PyServer& server, const std::string& query);
// The raw paths the server saw since the last clearing, as sent (still
// encoded); with clear the log is emptied after reading.
std::vector<std::string> DVIDServerLog(const PyServer& server, bool clear = false);

}  // namespace vxtest
