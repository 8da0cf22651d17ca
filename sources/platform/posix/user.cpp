/*
 * Looks up the login name of the effective user; empty when the lookup fails or finds no entry.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Platform {

std::string GetUserLoginName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
  // pw_name points into buffer, so it is copied out here.
  return found->pw_name;
}

}  // namespace Platform
