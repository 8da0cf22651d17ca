#include "usagereporter/usagereporter.h"

#include <cstdlib>

UsageReporter::UsageReporter(const std::string& build, const std::string& accountId)
    : m_licenseID(accountId), m_buildNumber(build == "local" ? -1 : std::atoi(build.c_str())) {}
