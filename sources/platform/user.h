// The user the process runs as.
// Thread-safe.
#pragma once

#include <string>

namespace Platform {

// The login name from the password database (the effective user's entry);
// empty when the database has no entry for the user.
std::string GetUserLoginName();

}  // namespace Platform
