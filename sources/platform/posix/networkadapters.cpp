/*
 * Formats the first six-byte hardware address of a non-loopback interface, or returns an empty
 * string if there is none.
 */
#include "platform/networkadapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>

namespace Platform {

std::string GetFirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string();
  std::string result;
  for (const ifaddrs* entry = list; entry && result.empty(); entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so null is tested first; AF_PACKET
    // entries carry the hardware address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0], link->sll_addr[1],
                  link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    result = text;
  }
  freeifaddrs(list);
  return result;
}

}  // namespace Platform
