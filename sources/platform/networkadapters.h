// The machine's network adapters.
#pragma once

#include <string>

namespace Platform {

// The hardware address of the first adapter that has one (loopback has
// none), as "%02X:%02X:%02X:%02X:%02X:%02X"; empty when there is none or the
// list cannot be read. Any thread.
std::string GetFirstHardwareAddress();

}  // namespace Platform
